#pragma once

// Shared by the device-link tests: a client that exposes its serial-thread helpers, and a log
// folder of the test's own.

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <utility>

// Gives a test the client's serial-thread members; each call runs on the serial thread.
class ProbeClient : public DeviceProtocolClient
{
public:
    template <typename F>
    auto run(F &&body) -> decltype(body())
    {
        return runOnSerialThread(std::forward<F>(body));
    }
    DeviceSerialThread &serialThread() { return thread; }

    ExchangeResult exchangeReadOn(const QByteArray &request, int dataLen, int timeoutMs, int retries)
    {
        return run([&] { return exchangeRead(request, dataLen, timeoutMs, retries); });
    }
    ExchangeResult exchangeCommandReadOn(quint16 sub, int words, int timeoutMs, int retries)
    {
        return run([&] { return exchangeCommandRead(sub, words, timeoutMs, retries); });
    }
    BoolResult exchangeWriteSingleOn(const QByteArray &request, int timeoutMs, int retries)
    {
        return run([&] { return exchangeWriteSingle(request, timeoutMs, retries); });
    }
    BoolResult exchangeWriteMultiOn(const QByteArray &request, int timeoutMs, int retries)
    {
        const quint16 reg = quint16((quint8(request.at(2)) << 8) | quint8(request.at(3)));
        const int count = (quint8(request.at(4)) << 8) | quint8(request.at(5));
        return run([&] { return exchangeWriteMulti(request, reg, count, timeoutMs, retries); });
    }
    BoolResult exchangeCommandActionOn(quint16 sub, int timeoutMs, int retries)
    {
        return run([&] { return exchangeCommandAction(sub, timeoutMs, retries); });
    }
    // Waits (bounded) until at least `bytes` bytes wait in the client's input.
    bool waitForInputOn(int bytes, int timeoutMs)
    {
        return run([&] {
            QElapsedTimer timer;
            timer.start();
            while (port && port->bytesAvailable() < bytes && timer.elapsed() < timeoutMs)
                port->waitForReadyRead(10);
            return port && port->bytesAvailable() >= bytes;
        });
    }
    QByteArray readFrameOn(quint8 func, int timeoutMs, int total, bool dynamic)
    {
        return run([&] { return readFrame(func, timeoutMs, total, dynamic); });
    }
    QByteArray readUntilIdleOn(double idleSec, int expected)
    {
        return run([&] { return readUntilIdleBytes(idleSec, expected); });
    }
    qint64 idleLimitOn(int idleMs, int expected)
    {
        return run([&] { return idleReadLimitMs(idleMs, expected); });
    }
    bool sendFrameOn(const QByteArray &frame, QString *error)
    {
        return run([&] { return sendFrame(frame, 500, error); });
    }
    // A table segment as the read-back reads it; raises the user's text.
    QByteArray readLutSegment(quint16 segment) { return readLutSegmentRaw(segment, 0x10000, 0.5); }
    // The port's file descriptor (to look at the bytes waiting in it from another thread).
    int portHandle()
    {
        return run([&] { return port ? int(port->handle()) : -1; });
    }
    // Replies the client still counts as owed.
    int owedOn()
    {
        return run([&] { return owed.count(); });
    }
};

// Sends the process's log, protocol detail included, into a folder of the test's own.
class TestLog
{
public:
    TestLog()
    {
        const QString conf = dir.filePath(QStringLiteral("conf.ini"));
        QFile f(conf);
        if (f.open(QIODevice::WriteOnly))
            f.write("[General]\nlog_level=debug\ndebug_log_on_safety_ctrl=1\n");
        f.close();
        Logger::instance().init(conf);
        Logger::instance().setLogDirForTesting(dir.filePath(QStringLiteral("log")));
        QDir().mkpath(dir.filePath(QStringLiteral("log")));
    }
    QString text() const
    {
        QFile f(Logger::instance().currentFilePath());
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }
    // Forget what was logged so far.
    void clear() const
    {
        const QString path = Logger::instance().currentFilePath();
        if (!path.isEmpty())
            QFile::remove(path);
    }
    int count(const QString &needle) const { return text().count(needle); }

private:
    QTemporaryDir dir;
};

// A log folder of the test's own (protocol detail on, as without conf.ini) and the log written
// since the last mark, so each test case reads only its own lines.
class MarkedLog
{
public:
    // Call once from initTestCase.
    bool start()
    {
        QStandardPaths::setTestModeEnabled(true);
        if (!dir.isValid())
            return false;
        Logger::instance().setLogDirForTesting(dir.path());
        Logger::instance().init(dir.filePath(QStringLiteral("absent.ini")));
        return true;
    }
    void mark() { offset = QFileInfo(Logger::instance().currentFilePath()).size(); }
    QString sinceMark() const
    {
        QFile f(Logger::instance().currentFilePath());
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        f.seek(offset);
        return QString::fromUtf8(f.readAll());
    }

private:
    QTemporaryDir dir;
    qint64 offset = 0;
};
