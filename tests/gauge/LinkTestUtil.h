#pragma once

// Shared by the thickness link tests: a link that lets a test run code on its thread, and a
// recorder of the readings and status texts a link hands out.

#include "gauge/ThicknessSensorLink.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <functional>

class LinkProbe : public ThicknessSensorLink
{
public:
    explicit LinkProbe(const QString &name = QStringLiteral("传感器A")) : ThicknessSensorLink(name) {}

    // Runs `body` on the link thread and waits for it.
    BoolResult onLinkThread(std::function<BoolResult()> body) { return waitResult(postTask(std::move(body))); }

    // Hands bytes to the receive parser as if they had been read, in the given mode.
    void feed(const QByteArray &bytes, Mode mode, quint8 format = 3)
    {
        onLinkThread([=] {
            currentMode = mode;
            pushFormat = format;
            rxBuffer.append(bytes);
            processRx();
            return BoolResult::success();
        });
    }
    int buffered()
    {
        int n = 0;
        onLinkThread([&] {
            n = rxBuffer.size();
            return BoolResult::success();
        });
        return n;
    }
    void awaitEcho(qint64 echo)
    {
        onLinkThread([=] {
            echoSeen = false;
            expectedEcho = echo;
            return BoolResult::success();
        });
    }
    void awaitRegister()
    {
        onLinkThread([=] {
            registerSeen = false;
            registerValue = -1;
            registerWaiting = true;
            return BoolResult::success();
        });
    }
    bool sawEcho() const { return echoSeen.load(); }
    bool sawRegister() const { return registerSeen.load(); }
    int registerRead() const { return registerValue.load(); }
    bool sawStopAck() const { return stopAckSeen.load(); }
    bool isPollPending() const { return pollPending.load(); }
    void setPollPending(bool on) { pollPending = on; }

    int queuedTasks()
    {
        QMutexLocker lock(&taskMutex);
        return tasks.size();
    }
    // Asks the loop to end as the destructor does, but keeps the object.
    void requestStop()
    {
        QMutexLocker lock(&taskMutex);
        stopRequested = true;
        taskCondition.wakeAll();
    }
    void stopLoop()
    {
        requestStop();
        wait(5000);
    }
    // Queues a task without a result (as requestSnapshotPoll does).
    void postRaw(std::function<void()> task) { post(std::move(task)); }
};

// Collects what a link hands out; safe to read while the link runs.
class LinkRecorder
{
public:
    explicit LinkRecorder(ThicknessSensorLink *link) : link(link)
    {
        link->setReadingCallback([this](ThicknessSensorLink *, const TgReading &r) {
            QMutexLocker lock(&mutex);
            readingList.append(r);
        });
        QObject::connect(link, &ThicknessSensorLink::statusChanged, link, [this](const QString &text) {
            QMutexLocker lock(&mutex);
            statusList.append(text);
        }, Qt::DirectConnection);
    }
    ~LinkRecorder()
    {
        if (link) {
            link->setReadingCallback(ThicknessSensorLink::ReadingCallback());
            QObject::disconnect(link, &ThicknessSensorLink::statusChanged, link, nullptr);
        }
    }
    LinkRecorder(const LinkRecorder &) = delete;
    LinkRecorder &operator=(const LinkRecorder &) = delete;

    QVector<TgReading> readings() const
    {
        QMutexLocker lock(&mutex);
        return readingList;
    }
    QStringList statuses() const
    {
        QMutexLocker lock(&mutex);
        return statusList;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        readingList.clear();
        statusList.clear();
    }
    bool hasStatus(const QString &text) const { return statuses().contains(text); }
    // Bounded waits.
    bool waitForReadings(int count, int timeoutMs) const
    {
        return waitUntil([&] { return readings().size() >= count; }, timeoutMs);
    }
    bool waitForStatus(const QString &text, int timeoutMs) const
    {
        return waitUntil([&] { return hasStatus(text); }, timeoutMs);
    }
    static bool waitUntil(const std::function<bool()> &done, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > timeoutMs)
                return false;
            QThread::msleep(5);
        }
        return true;
    }

private:
    QPointer<ThicknessSensorLink> link;
    mutable QMutex mutex;
    QVector<TgReading> readingList;
    QStringList statusList;
};
