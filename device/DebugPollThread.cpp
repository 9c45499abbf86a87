/*
 * Runs the polling loop on its own thread and turns each poll's outcome into signals. Other
 * threads steer it through atomic flags: enabled, stop, mode and the two limits. On each pass,
 * run() fetches one frame through the DeviceProtocolClient and marks itself idle under mutex so
 * that waitIdle can return. It then judges the result under emitGate, where report() counts
 * failures, emits signals and picks the pause before the next pass. disableSerial is read before
 * each call and compared after it, so a result fetched across a switch-off is dropped.
 */
#include "device/DebugPollThread.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

namespace {
constexpr int kMaxConsecutiveFailures = 5;
constexpr int kRequestPacingMs = 80;
// The nap while polling is not allowed keeps the loop from spinning.
constexpr int kIdleNapMs = 10;
} // namespace

DebugPollThread::DebugPollThread(DeviceProtocolClient *client, QObject *parent)
    : QThread(parent), client(client)
{
    // Registration is needed before frameReceived can be delivered through a queued connection.
    qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
}

DebugPollThread::~DebugPollThread()
{
    // wait() blocks until run() returns, which happens only after a poll in progress has finished.
    requestStop();
    wait();
}

void DebugPollThread::setEnabled(bool on)
{
    if (on) {
        // The count is reset before enabling, so failures from an earlier run do not count toward
        // switching polling off again.
        consecutiveFailures = 0;
        enabled = true;
        return;
    }
    // Taking the gate waits out any result that is being judged and emitted right now.
    QMutexLocker gate(&emitGate);
    ++disableSerial;
    enabled = false;
    failing = false;
}

void DebugPollThread::setMode(int newMode, int timeoutMs)
{
    mode = newMode;
    if (timeoutMs > 0)
        streamTimeoutMs = timeoutMs;
}

void DebugPollThread::requestStop()
{
    QMutexLocker gate(&emitGate);
    ++disableSerial;
    enabled = false;
    stop = true;
}

bool DebugPollThread::waitIdle(unsigned long timeoutMs)
{
    QMutexLocker lock(&mutex);
    if (idle)
        return true;
    return idleChanged.wait(&mutex, timeoutMs);
}

void DebugPollThread::markIdle()
{
    QMutexLocker lock(&mutex);
    idle = true;
    idleChanged.wakeAll();
}

bool DebugPollThread::pollAllowed() const
{
    return enabled && client && client->isOpen();
}

void DebugPollThread::run()
{
    while (!stop) {
        if (!pollAllowed()) {
            // Cleared while idle, so polling that is switched on again starts without an earlier
            // failure state.
            failing = false;
            consecutiveFailures = 0;
            markIdle();
            msleep(kIdleNapMs);
            continue;
        }

        {
            // idle is cleared before pollAllowed is checked again. A caller that switched polling
            // off and then saw idle true therefore never has a poll started behind its back.
            QMutexLocker lock(&mutex);
            idle = false;
        }
        // The serial is read before the recheck, so any switch-off after this point shows up as a
        // changed serial.
        const quint32 serialAtStart = disableSerial;
        if (!pollAllowed()) {
            markIdle();
            continue;
        }

        const bool streamMode = mode == StreamMode;
        DebugFrameInfo frame;
        QString error;
        const bool ok = streamMode ? client->readStreamDebugFrame(&frame, &error, streamTimeoutMs)
                                   : client->requestDebugFrame(&frame, &error, leastReplyLimitMs);
        // Idle is marked before the result is judged. A waitIdle that returns now is still
        // protected, because the gate drops the result.
        markIdle();

        int pauseMs = 0;
        {
            QMutexLocker gate(&emitGate);
            // Checked under the gate, so no signal is emitted once requestStop has returned.
            if (stop)
                break;
            // Switched off while the call ran (even if switched on again since): drop the result.
            if (!enabled || disableSerial != serialAtStart)
                continue;
            pauseMs = report(ok, frame, error, streamMode);
        }
        if (pauseMs > 0)
            msleep(pauseMs);
    }
    markIdle();
}

int DebugPollThread::report(bool ok, const DebugFrameInfo &frame, const QString &error, bool streamMode)
{
    if (ok) {
        const bool wasFailing = failing;
        if (wasFailing) {
            Logger::instance().log(LogLevel::Info, QStringLiteral("debug 轮询恢复 (此前连续失败 %1 次)")
                                                       .arg(consecutiveFailures.load()));
        }
        consecutiveFailures = 0;
        if (wasFailing) {
            failing = false;
            emit communicationStateChanged(true, QString());
        }
        emit frameReceived(frame);
        // Stream frames come back to back; request mode waits 80 ms between requests.
        return streamMode ? 0 : kRequestPacingMs;
    }

    failing = true;
    // The fifth failure in a row yields count 5, which fails the test below and switches polling
    // off.
    const int count = ++consecutiveFailures;
    const QString reason = error.isEmpty() ? QStringLiteral("debug数据获取失败") : error;
    Logger::instance().log(LogLevel::Warning, QStringLiteral("debug 轮询失败 #%1: %2").arg(QString::number(count), reason));
    if (count < kMaxConsecutiveFailures) {
        emit communicationStateChanged(false, reason);
        return kRequestPacingMs;
    }
    // disableSerial is not raised here; the next pass sees enabled false and idles.
    enabled = false;
    const QString text = QStringLiteral("debug轮询连续失败已自动停止：%1").arg(reason);
    Logger::instance().log(LogLevel::Error, text);
    emit communicationStateChanged(false, text);
    emit pollingAutoDisabled(text);
    return 0;
}
