// Cost of one log line (the file is opened, appended to and closed for every line), from one
// thread and from eight threads at once, plus the cost of a dropped protocol-detail line.
#include "common/Logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <memory>
#include <vector>

static double perLineMicros(int threads, int linesPerThread)
{
    Logger &logger = Logger::instance();
    const QString text = QStringLiteral("send 01 03 00 10 00 02 C5 CE, attempt 1/4, wait 250 ms");
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&logger, &text, linesPerThread] {
            for (int i = 0; i < linesPerThread; ++i)
                logger.protocolDetail(text);
        }));
        workers.back()->start();
    }
    for (auto &w : workers)
        w->wait();
    return timer.nsecsElapsed() / 1000.0 / (threads * linesPerThread);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString on = dir.filePath(QStringLiteral("on.ini"));
    const QString off = dir.filePath(QStringLiteral("off.ini"));
    {
        QFile a(on), b(off);
        a.open(QIODevice::WriteOnly);
        a.write("log_level=debug\n");
        b.open(QIODevice::WriteOnly);
        b.write("log_level=info\n");
    }
    Logger &logger = Logger::instance();
    logger.setLogDirForTesting(dir.filePath(QStringLiteral("log")));
    QTextStream out(stdout);

    logger.init(on);
    out << "written line, 1 thread:   " << perLineMicros(1, 20000) << " us/line\n";
    out << "written line, 8 threads:  " << perLineMicros(8, 5000) << " us/line (all threads together)\n";
    logger.init(off);
    out << "dropped detail, 1 thread: " << perLineMicros(1, 200000) << " us/line\n";
    return 0;
}
