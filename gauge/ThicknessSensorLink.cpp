/*
 * Runs one serial link on its own thread, which performs each port operation in turn. Callers
 * queue closures under taskMutex; run takes them in order and, between tasks, reads incoming bytes
 * and, in polling mode, issues a poll at the set interval. Blocking calls such as connectPort
 * queue a task that fills a shared Op, then wait on the Op's condition. queryConfig and
 * stopAcquisition return the Op so the caller can wait later with waitResult. Readings leave
 * through a callback fetched under configMutex and status text through statusChanged; on shutdown
 * the loop closes the port, then runs whatever tasks are still queued.
 */
#include "gauge/ThicknessSensorLink.h"

#include "common/Logger.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QSerialPort>

namespace {
// post refuses a task once more than this many are queued. postTask has no limit.
constexpr int kMaxQueuedPolls = 16;
// Applies only while there are no tasks and the port is closed. With the port open, the loop never
// sleeps and instead pumps the receiver for kPumpMs.
constexpr int kIdleWaitMs = 20;
constexpr int kPumpMs = 2;
constexpr unsigned long kJoinMs = 4000;
constexpr unsigned long kTerminateWaitMs = 500;
} // namespace

ThicknessSensorLink::ThicknessSensorLink(const QString &name, QObject *parent)
    : QThread(parent), linkName(name)
{
    // Registering TgReading lets it travel through queued signal connections. The thread starts at
    // construction, so tasks can be posted at once.
    qRegisterMetaType<TgReading>("TgReading");
    start();
}

ThicknessSensorLink::~ThicknessSensorLink()
{
    {
        // stopRequested is set under the mutex and the wake is sent. A loop blocked in
        // taskCondition.wait then returns at once instead of waiting out its timeout.
        QMutexLocker lock(&taskMutex);
        stopRequested = true;
        taskCondition.wakeAll();
    }
    // If the loop has not left within 4 s, the thread is terminated. It is then awaited again,
    // without limit if the short wait fails.
    if (!wait(kJoinMs)) {
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("thickness link %1 未在 4s 内退出, 强制终止").arg(linkName));
        terminate();
        if (!wait(kTerminateWaitMs))
            wait(); // a QThread destroyed while it runs takes the whole process down
    }
}

// ---- queueing ----

ThicknessSensorLink::OpHandle ThicknessSensorLink::postTask(std::function<BoolResult()> body)
{
    // The Op is shared between the caller and the queued closure, so it outlives whichever side
    // finishes first.
    OpHandle op = std::make_shared<Op>();
    {
        QMutexLocker lock(&taskMutex);
        // Before the thread runs, or after run has returned, a queued task would never execute. In
        // those cases the Op is failed immediately, so waitResult does not block.
        if (!stopRequested && isRunning()) {
            tasks.append([op, body] { completeOp(op, body()); });
            taskCondition.wakeAll();
            return op;
        }
    }
    completeOp(op, BoolResult::failure(QStringLiteral("串口链路已停止")));
    return op;
}

void ThicknessSensorLink::post(std::function<void()> task)
{
    QMutexLocker lock(&taskMutex);
    // Unlike postTask, a refused task is dropped silently, with nothing to wait on.
    if (stopRequested || tasks.size() > kMaxQueuedPolls)
        return;
    tasks.append(std::move(task));
    taskCondition.wakeAll();
}

void ThicknessSensorLink::completeOp(const OpHandle &op, const BoolResult &result)
{
    // done is set under the Op's mutex before the wake, so the waiter's loop in waitResult cannot
    // miss it.
    QMutexLocker lock(&op->mutex);
    op->ok = result.ok;
    op->message = result.message;
    op->done = true;
    op->cond.wakeAll();
}

BoolResult ThicknessSensorLink::waitResult(const OpHandle &handle)
{
    if (!handle)
        return BoolResult::failure(QStringLiteral("内部错误：空任务句柄"));
    QMutexLocker lock(&handle->mutex);
    // The loop guards against spurious wake-ups and against waiting on an Op that already
    // completed.
    while (!handle->done)
        handle->cond.wait(&handle->mutex);
    return BoolResult{handle->ok, handle->message};
}

// ---- the loop ----

void ThicknessSensorLink::run()
{
    for (;;) {
        std::function<void()> task;
        {
            QMutexLocker lock(&taskMutex);
            if (stopRequested)
                break;
            if (tasks.isEmpty() && !portOpen())
                taskCondition.wait(&taskMutex, kIdleWaitMs);
            // Checked again because the destructor may have set stopRequested during the timed
            // wait.
            if (stopRequested)
                break;
            if (!tasks.isEmpty())
                task = tasks.takeFirst();
        }
        // Queued tasks take priority: after one runs, the loop skips the pump and the poll and
        // looks for the next task.
        if (task) {
            task();
            continue;
        }
        pumpRx(kPumpMs);
        if (currentMode.load() == Polling && pollIntervalMs > 0) {
            const qint64 now = nowUs();
            // The next poll is counted from now, not from the missed deadline, so late polls are
            // not caught up. For example, with 100 ms the next poll falls 100000 µs after this
            // one.
            if (now >= nextPollUs) {
                nextPollUs = now + qint64(pollIntervalMs) * 1000;
                pollStep();
            }
        }
    }
    // The port is closed before the queue is drained. Tasks queued before the stop still run and
    // complete their Ops, so no waitResult is left waiting.
    closePort();
    for (;;) {
        std::function<void()> task;
        {
            QMutexLocker lock(&taskMutex);
            if (tasks.isEmpty())
                break;
            task = tasks.takeFirst();
        }
        task();
    }
}

bool ThicknessSensorLink::portOpen() const
{
    return serialPort && serialPort->isOpen();
}

void ThicknessSensorLink::closePort()
{
    currentMode = Idle;
    pollIntervalMs = 0;
    pollPending = false;
    connectedFlag = false;
    if (serialPort) {
        portLock.giveBackLibraryLockFile();
        if (serialPort->isOpen())
            serialPort->close();
        delete serialPort;
        serialPort = nullptr;
    }
    portLock.release();
    rxBuffer.clear();
    // connectedPortName is read by portName from other threads, hence the lock.
    QMutexLocker lock(&configMutex);
    connectedPortName.clear();
}

void ThicknessSensorLink::deliverReading(const TgReading &parsed)
{
    TgReading reading = parsed;
    // The quiet time is attached to this one reading, then reset to 0.
    reading.lineQuietUs = pendingQuietUs;
    pendingQuietUs = 0;
    ReadingCallback callback;
    {
        QMutexLocker lock(&configMutex);
        // The callback is copied under the lock and called after the lock is released. It may
        // therefore call portName or setReadingCallback without deadlocking on the non-recursive
        // configMutex.
        callback = readingCallback;
    }
    if (callback)
        callback(this, reading);
}

void ThicknessSensorLink::report(const QString &text)
{
    emit statusChanged(text);
}

QString ThicknessSensorLink::notConnectedText() const
{
    return QStringLiteral("%1未连接").arg(linkName);
}

// ---- operations ----

BoolResult ThicknessSensorLink::connectPort(const QString &portName, int baudRate, quint8 address)
{
    // Blocks until the task has run on the link thread. It must not be called from that thread,
    // because the task could never run while it waits.
    return waitResult(postTask([=] { return connectTask(portName, baudRate, address); }));
}

void ThicknessSensorLink::disconnectPort()
{
    waitResult(postTask([this] { return disconnectTask(); }));
}

BoolResult ThicknessSensorLink::setSyncRole(quint16 code)
{
    return waitResult(postTask([=] { return setRoleTask(code); }));
}

ThicknessSensorLink::PeriodResult ThicknessSensorLink::readSamplePeriod()
{
    // The shared integer gives the task a place to write the period code. The code is reported as
    // 0 on failure.
    auto code = std::make_shared<quint16>(0);
    const BoolResult r = waitResult(postTask([this, code] { return readPeriodTask(code.get()); }));
    PeriodResult result;
    result.ok = r.ok;
    result.code = r.ok ? *code : 0;
    result.message = r.message;
    return result;
}

BoolResult ThicknessSensorLink::startPolling(int intervalMs)
{
    return waitResult(postTask([=] { return startPollingTask(intervalMs); }));
}

BoolResult ThicknessSensorLink::startSyncSnapshot(quint8 divider)
{
    return waitResult(postTask([=] { return startSnapshotTask(divider); }));
}

BoolResult ThicknessSensorLink::startActiveUpload(quint8 format, quint8 skipOn, quint8 skipOff)
{
    return waitResult(postTask([=] { return startUploadTask(format, skipOn, skipOff); }));
}

ThicknessSensorLink::OpHandle ThicknessSensorLink::queryConfig()
{
    return postTask([this] { return prepareConfig(); });
}

ThicknessSensorLink::OpHandle ThicknessSensorLink::stopAcquisition()
{
    return postTask([this] { return stopAcquisitionNow(); });
}

void ThicknessSensorLink::requestSnapshotPoll()
{
    // The mode is checked again when the task runs, since it may have changed since the request
    // was queued.
    post([this] {
        if (currentMode.load() == SyncSnapshot)
            pollStep();
    });
}

void ThicknessSensorLink::setReadingCallback(ReadingCallback callback)
{
    QMutexLocker lock(&configMutex);
    readingCallback = std::move(callback);
}

QString ThicknessSensorLink::portName() const
{
    QMutexLocker lock(&configMutex);
    return connectedPortName;
}

// ---- static helpers ----

qint64 ThicknessSensorLink::nowUs()
{
    // Wall-clock time is sampled once, then advanced by a monotonic timer. The result is
    // microseconds since the epoch that never jump back when the system clock is changed.
    struct Clock
    {
        Clock() : baseUs(QDateTime::currentMSecsSinceEpoch() * 1000) { timer.start(); }
        qint64 baseUs;
        QElapsedTimer timer;
    };
    static const Clock clock; // thread-safe one-time initialisation
    return clock.baseUs + clock.timer.nsecsElapsed() / 1000;
}

QString ThicknessSensorLink::syncRoleText(quint16 code)
{
    switch (code) {
    case 0xA300:
        return QStringLiteral("主机");
    case 0xA301:
        return QStringLiteral("从机");
    // Any code other than the two above gets this text.
    default:
        return QStringLiteral("关闭");
    }
}

QString ThicknessSensorLink::samplePeriodText(quint8 code)
{
    switch (code) {
    case 0:
        return QStringLiteral("333μs");
    case 1:
        return QStringLiteral("500μs");
    case 2:
        return QStringLiteral("1000μs");
    case 3:
        return QStringLiteral("2000μs");
    case 4:
        return QStringLiteral("3333μs");
    default:
        return QStringLiteral("未知(%1)").arg(code);
    }
}

int ThicknessSensorLink::pushFrameLength(quint8 format)
{
    // The length is 8 bytes, plus 2 for each of the two low format bits; higher bits are ignored.
    // For example, format 1 gives 10 and format 3 gives 12.
    return 8 + ((format & 1) ? 2 : 0) + ((format & 2) ? 2 : 0);
}
