#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

// Raised to a caller whose operation can no longer run because the serial thread has stopped.
class SerialThreadStopped : public std::runtime_error
{
public:
    SerialThreadStopped();
};

// The thread that owns the main serial port. Every public operation of DeviceProtocolClient
// runs here: callers on other threads hand the operation over and wait for its result (or the
// exception it raised); callers are served one at a time. The thread has no event loop.
class DeviceSerialThread : public QThread
{
public:
    DeviceSerialThread();
    ~DeviceSerialThread() override;

    // Runs fn on this thread and returns its result; an exception raised by fn is raised again
    // in the caller. Called on this thread itself, fn runs at once. After shutdown() the call
    // fails with SerialThreadStopped instead of waiting for ever.
    template <typename F>
    auto invoke(F &&fn) -> decltype(fn());

    // Stops the thread after the task in progress: a task still waiting fails its caller with
    // SerialThreadStopped. Waits for the thread and for callers still inside invoke(). Idempotent.
    void shutdown();

    bool isSerialThread() const { return QThread::currentThread() == this; }
    // Callers from other threads inside invoke() right now (waiting or being served).
    int pendingCalls() const { return callers.load(); }

protected:
    void run() override;

private:
    // A handed-over task: called with true to run it, with false to fail its caller unrun.
    using Task = std::function<void(bool run)>;
    bool postTask(Task task);

    struct CallGuard
    {
        explicit CallGuard(std::atomic<int> &c) : count(c) { ++count; }
        ~CallGuard() { --count; }
        std::atomic<int> &count;
    };

    template <typename R>
    struct Completion
    {
        QMutex mutex;
        QWaitCondition cond;
        bool done = false;
        std::exception_ptr error;
        R result{};
    };

    QMutex callMutex;
    QMutex taskMutex;
    QWaitCondition taskCond;
    Task task;
    bool hasTask = false;
    bool stop = false;
    std::atomic<int> callers{0};
};

namespace serial_thread_detail {
struct NoResult
{
};
template <typename F>
NoResult callVoid(F &fn)
{
    fn();
    return NoResult{};
}
} // namespace serial_thread_detail

template <typename F>
auto DeviceSerialThread::invoke(F &&fn) -> decltype(fn())
{
    using R = decltype(fn());
    if (isSerialThread())
        return fn();

    CallGuard guard(callers);
    QMutexLocker callLock(&callMutex);

    using Stored = std::conditional_t<std::is_void<R>::value, serial_thread_detail::NoResult, R>;
    Completion<Stored> record;
    auto finish = [&record](std::exception_ptr error) {
        QMutexLocker lock(&record.mutex);
        record.error = std::move(error);
        record.done = true;
        record.cond.wakeAll();
    };
    Task handOver = [&record, &fn, &finish](bool run) {
        std::exception_ptr error;
        if (run) {
            try {
                if constexpr (std::is_void<R>::value)
                    serial_thread_detail::callVoid(fn);
                else
                    record.result = fn();
            } catch (...) {
                error = std::current_exception();
            }
        } else {
            error = std::make_exception_ptr(SerialThreadStopped());
        }
        finish(error);
    };
    if (!postTask(std::move(handOver)))
        throw SerialThreadStopped();

    {
        QMutexLocker lock(&record.mutex);
        while (!record.done)
            record.cond.wait(&record.mutex);
    }
    if (record.error)
        std::rethrow_exception(record.error);
    if constexpr (!std::is_void<R>::value)
        return std::move(record.result);
}
