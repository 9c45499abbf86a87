#include "device/DeviceSerialThread.h"

SerialThreadStopped::SerialThreadStopped()
    : std::runtime_error("串口通信线程已停止")
{
}

DeviceSerialThread::DeviceSerialThread() = default;

DeviceSerialThread::~DeviceSerialThread()
{
    shutdown();
}

bool DeviceSerialThread::postTask(Task t)
{
    QMutexLocker lock(&taskMutex);
    if (stop)
        return false;
    task = std::move(t);
    hasTask = true;
    taskCond.wakeOne();
    return true;
}

void DeviceSerialThread::run()
{
    for (;;) {
        Task current;
        {
            QMutexLocker lock(&taskMutex);
            while (!hasTask && !stop)
                taskCond.wait(&taskMutex);
            if (stop) {
                current = std::move(task);
                task = Task();
                const bool pending = hasTask;
                hasTask = false;
                lock.unlock();
                // Nobody will run this task any more: let its caller go with an error.
                if (pending && current)
                    current(false);
                return;
            }
            current = std::move(task);
            task = Task();
            hasTask = false;
        }
        current(true);
    }
}

void DeviceSerialThread::shutdown()
{
    {
        QMutexLocker lock(&taskMutex);
        stop = true;
        taskCond.wakeAll();
    }
    if (isSerialThread())
        return;
    wait();
    {
        // A task posted between the loop's last look and the stop flag is failed here.
        QMutexLocker lock(&taskMutex);
        if (hasTask && task) {
            Task orphan = std::move(task);
            task = Task();
            hasTask = false;
            lock.unlock();
            orphan(false);
        }
    }
    // Callers still queued on callMutex find the stop flag and leave with an error; wait for
    // them so that no one is inside this object when it goes.
    while (callers.load() > 0) {
        callMutex.lock();
        callMutex.unlock();
        QThread::yieldCurrentThread();
    }
}
