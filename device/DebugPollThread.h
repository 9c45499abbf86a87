#pragma once

#include "device/DebugFrameInfo.h"

#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class DeviceProtocolClient;

// Keeps live debug frames flowing: while enabled and while the client's port is open it fetches
// one frame after another, either by asking for each (request mode, one every 80 ms) or by reading
// a running debug stream (stream mode, back to back), and emits them. Five failed polls in a row
// switch polling off. A result that arrives after polling was switched off is dropped, so
// setEnabled(false) followed by waitIdle() guarantees that no stale frame or failure is emitted.
class DebugPollThread : public QThread
{
    Q_OBJECT
public:
    enum Mode { RequestMode = 0, StreamMode = 1 };

    DebugPollThread(DeviceProtocolClient *client, QObject *parent = nullptr);
    // Asks the loop to end and waits for it: a poll at a low baud rate can outlast any bounded wait
    // of the owner, and a QThread destroyed while running takes the process down.
    ~DebugPollThread() override;

    void setEnabled(bool enabled);
    // streamTimeoutMs is kept unless it is positive.
    void setMode(int mode, int streamTimeoutMs);
    void requestStop();
    // Each request-mode poll waits for its frame at least this long (0: as long as the line's
    // rate calls for).
    void setLeastReplyLimitMs(int ms) { leastReplyLimitMs = ms; }
    int leastReplyLimit() const { return leastReplyLimitMs.load(); }
    // True once no poll is in progress; callers disable polling first.
    bool waitIdle(unsigned long timeoutMs);

    bool isPollingEnabled() const { return enabled.load(); }
    int consecutiveFailureCount() const { return consecutiveFailures.load(); }

signals:
    void frameReceived(DebugFrameInfo frame);
    void communicationStateChanged(bool ok, QString reason);
    void pollingAutoDisabled(QString reason);

protected:
    void run() override;

private:
    void markIdle();
    bool pollAllowed() const;
    // Counts and reports one poll's result; returns the pause before the next poll in ms.
    int report(bool ok, const DebugFrameInfo &frame, const QString &error, bool streamMode);

    DeviceProtocolClient *client;
    std::atomic<bool> stop{false};
    std::atomic<bool> enabled{false};
    // Counts the switches to disabled, so that a poll can tell it was switched off while it ran
    // even when polling was switched on again before it ended.
    std::atomic<quint32> disableSerial{0};
    std::atomic<int> mode{RequestMode};
    std::atomic<int> streamTimeoutMs{1000};
    std::atomic<int> leastReplyLimitMs{0};
    std::atomic<bool> failing{false};
    std::atomic<int> consecutiveFailures{0};
    bool idle = true;
    QMutex mutex;
    QWaitCondition idleChanged;
    // Held while a poll's result is judged and emitted; switching polling off takes it too, so
    // once setEnabled(false) has returned no result of an earlier poll can still be emitted.
    // Recursive so that a directly connected receiver may switch polling off.
    QRecursiveMutex emitGate;
};
