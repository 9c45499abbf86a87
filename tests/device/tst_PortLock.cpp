#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/PortLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

const char *const kHolderEnv = "ZOR_TEST_HOLD_PORT_LOCK";

// Child mode: hold the lock of one port until stdin closes (or the process is killed).
int holdLockUntilStdinCloses(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PortLock lock;
    QString holder;
    const bool ok = acquirePortLock(lock, qEnvironmentVariable(kHolderEnv), &holder) && lock.isHeld();
    std::printf("%s\n", ok ? "locked" : "refused");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return ok ? 0 : 1;
}

// A child process holding the lock of one port.
class LockHolder
{
public:
    explicit LockHolder(const QString &port)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHolderEnv), port);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
    }
    ~LockHolder()
    {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(10000);
        }
    }
    bool waitLocked()
    {
        QElapsedTimer t;
        t.start();
        while (!output.contains('\n') && t.elapsed() < 30000) {
            process.waitForReadyRead(200);
            output += process.readAllStandardOutput();
        }
        return output.startsWith("locked");
    }
    qint64 pid() const { return process.processId(); }
    void kill()
    {
        process.kill();
        process.waitForFinished(10000);
    }
    void release()
    {
        process.closeWriteChannel();
        process.waitForFinished(10000);
    }

    QProcess process;
    QByteArray output;
};

} // namespace

class TestPortLock : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        // Lock files go to the temporary directory: a private one for this run (children inherit it).
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        Logger::instance().setLogDirForTesting(tmp.path() + QStringLiteral("/log"));
        QDir().mkpath(tmp.path() + QStringLiteral("/log"));
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("COM3") << "COM3" << "zor-serial-COM3.lock";
        QTest::newRow("com3") << "com3" << "zor-serial-COM3.lock";
        QTest::newRow("ttyUSB0") << "ttyUSB0" << "zor-serial-TTYUSB0.lock";
        QTest::newRow("/dev/ttyUSB0") << "/dev/ttyUSB0" << "zor-serial-TTYUSB0.lock";
        QTest::newRow("/dev/./ttyUSB0") << "/dev/./ttyUSB0" << "zor-serial-TTYUSB0.lock";
        QTest::newRow("punctuation") << "COM-3 x" << "zor-serial-COM_3_X.lock";
        QTest::newRow("non-ASCII letters stay") << QStringLiteral("串口1") << QStringLiteral("zor-serial-串口1.lock");
        QTest::newRow("non-ASCII symbol") << QStringLiteral("a·b") << "zor-serial-A_B.lock";
        QTest::newRow("device under /dev") << "/dev/null" << "zor-serial-NULL.lock";
        QTest::newRow("bare device name") << "null" << "zor-serial-NULL.lock";
    }
    void fileNames()
    {
        QFETCH(QString, port);
        QFETCH(QString, fileName);
        QCOMPARE(lockFilePath(port), QDir::tempPath() + QLatin1Char('/') + fileName);
    }

    void symlinkSharesTheDevicesLock()
    {
        const QString link = tmp.path() + QStringLiteral("/my-sensor");
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), link));
        QCOMPARE(lockFilePath(link), lockFilePath(QStringLiteral("/dev/null")));

        PortLock first;
        PortLock second;
        QString holder;
        QVERIFY(acquirePortLock(first, link, &holder));
        QVERIFY(first.isHeld());
        QVERIFY(!acquirePortLock(second, QStringLiteral("null"), &holder));
        QVERIFY(!second.isHeld());
        first.release();
        QVERIFY(!QFile::exists(lockFilePath(link)));
        QVERIFY(acquirePortLock(second, QStringLiteral("/dev/null"), &holder));
    }

    void anotherProcessRefusesTheOpen()
    {
        LockHolder child(QStringLiteral("COM3"));
        QVERIFY2(child.waitLocked(), child.output.constData());
        const QString holderText = QStringLiteral("%1 (PID %2)").arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName()).arg(child.pid());

        PortLock lock;
        QString holder;
        QVERIFY(!acquirePortLock(lock, QStringLiteral("com3"), &holder));
        QCOMPARE(holder, holderText);
        QVERIFY(!lock.isHeld());
        QVERIFY(!acquirePortLock(lock, QStringLiteral("com3"), nullptr));

        DeviceProtocolClient client;
        const BoolResult r = client.openPort(QStringLiteral("com3"), 115200);
        QVERIFY(!r.ok);
        QCOMPARE(r.message, QStringLiteral("串口 com3 正被 %1 占用，请先在该程序里断开连接").arg(holderText));
        QVERIFY(!client.isOpen());
        QCOMPARE(client.portName(), QString());
        QVERIFY(QFile::exists(lockFilePath(QStringLiteral("COM3"))));

        child.release();
        QVERIFY(!QFile::exists(lockFilePath(QStringLiteral("COM3"))));
        QVERIFY(acquirePortLock(lock, QStringLiteral("com3"), &holder));
    }

    void staleLockIsTakenOver()
    {
        LockHolder child(QStringLiteral("ttyS9"));
        QVERIFY2(child.waitLocked(), child.output.constData());
        child.kill();
        QVERIFY(QFile::exists(lockFilePath(QStringLiteral("ttyS9"))));
        PortLock lock;
        QString holder;
        QVERIFY(acquirePortLock(lock, QStringLiteral("ttyS9"), &holder));
        QVERIFY(lock.isHeld());
    }

    void missingTempDirOpensWithoutLock()
    {
        const QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", (tmp.path() + QStringLiteral("/does/not/exist")).toLocal8Bit());
        PortLock lock;
        QString holder = QStringLiteral("untouched");
        QVERIFY(acquirePortLock(lock, QStringLiteral("COM7"), &holder));
        QVERIFY(!lock.isHeld());
        QCOMPARE(holder, QStringLiteral("untouched"));
        QVERIFY(!QFile::exists(QStringLiteral("/zor-serial-COM7.lock")));
        QFile logFile(Logger::instance().currentFilePath());
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(logFile.readAll()).contains(QStringLiteral("[WARNING] port lock unavailable")));
        qputenv("TMPDIR", saved);
    }

    void holderTextWithoutProcess()
    {
        // A lock file that names no process.
        const QString path = tmp.path() + QStringLiteral("/empty.lock");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QLockFile lf(path);
        QCOMPARE(lockHolderText(lf), QStringLiteral("其他程序"));
    }

private:
    QTemporaryDir tmp;
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kHolderEnv))
        return holdLockUntilStdinCloses(argc, argv);
    QCoreApplication app(argc, argv);
    TestPortLock test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_PortLock.moc"
