/*
 * Retires a worker thread after its result: it quits the thread, waits a bounded time, and leaves
 * deletion to the finished signal when that wait runs out.
 */
#include "mainwindow/WorkerLifetime.h"

#include "common/Logger.h"

#include <QThread>

void retireWorkerThread(QThread *worker, unsigned long waitMs)
{
    if (!worker)
        return;
    worker->quit();
    // wait also returns true for a thread that was never started, which is then deleted right
    // away.
    if (worker->wait(waitMs)) {
        worker->deleteLater();
        return;
    }
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("worker thread still running after its result; deleting it when it ends"));
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished()) // it may have ended between the wait and the connection
        worker->deleteLater();
}
