#pragma once

// Shared by the worker tests: records the four signals of a worker in the order they arrive on
// the test's thread, as short lines such as "busy:1", "progress:0", "status:<text>",
// "result:<code>|<message>".

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTest>

class WorkerSignals
{
public:
    template <typename W>
    void watch(W *worker)
    {
        QObject::connect(worker, &W::statusChanged, &context, [this](const QString &s) { lines << "status:" + s; });
        QObject::connect(worker, &W::progressChanged, &context,
                         [this](int p) { lines << QStringLiteral("progress:%1").arg(p); });
        QObject::connect(worker, &W::busyModeChanged, &context,
                         [this](bool b) { lines << QStringLiteral("busy:%1").arg(b ? 1 : 0); });
    }
    void addResult(const QString &line) { lines << "result:" + line; ++results; }

    // Waits (bounded, generously) until a result has arrived and the worker's thread has ended.
    template <typename W>
    bool waitDone(W *worker, int timeoutMs = 120000)
    {
        QElapsedTimer t;
        t.start();
        while ((results == 0 || worker->isRunning()) && t.elapsed() < timeoutMs)
            QTest::qWait(20);
        QCoreApplication::processEvents(); // the last queued signals
        return results > 0 && !worker->isRunning();
    }

    QStringList statuses() const
    {
        QStringList out;
        for (const QString &l : lines)
            if (l.startsWith(QLatin1String("status:")))
                out << l.mid(7);
        return out;
    }
    // The lines without the transfer's own progress and status reports.
    int indexOf(const QString &line) const { return lines.indexOf(line); }

    QObject context;
    QStringList lines;
    int results = 0;
};
