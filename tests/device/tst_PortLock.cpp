#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/PortLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kHolderEnv = "ZOR_TEST_HOLD_PORT_LOCK";
const char *const kAccountEnv = "ZOR_TEST_LOCK_AS_UID";
const char *const kClientEnv = "ZOR_TEST_OPEN_CLIENT";

// Child mode: hold the lock of one port until stdin closes (or the process is killed), as
// another account when one is named. Prints "locked", or "refused" and the holder's name.
int holdLockUntilStdinCloses(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kAccountEnv)) {
        const int uid = qEnvironmentVariableIntValue(kAccountEnv);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0) {
            std::printf("no account %d\n", uid);
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    const QString logDir = QDir::tempPath() + QStringLiteral("/log-%1").arg(::getuid());
    QDir().mkpath(logDir);
    Logger::instance().setLogDirForTesting(logDir);
    PortLock lock;
    QString holder;
    DeviceProtocolClient client;
    bool ok = false;
    if (qEnvironmentVariableIsSet(kClientEnv)) {
        // The whole open of the program, the serial port library's own lock included.
        const BoolResult opened = client.openPort(qEnvironmentVariable(kHolderEnv), 115200);
        ok = opened.ok;
        holder = opened.message;
    } else {
        ok = acquirePortLock(lock, qEnvironmentVariable(kHolderEnv), &holder) && lock.isHeld();
    }
    std::printf("%s\n", ok ? "locked" : qPrintable(QStringLiteral("refused ") + holder));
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
    explicit LockHolder(const QString &port, int uid = -1, bool openClient = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHolderEnv), port);
        if (openClient)
            env.insert(QString::fromLatin1(kClientEnv), QStringLiteral("1"));
        if (uid >= 0)
            env.insert(QString::fromLatin1(kAccountEnv), QString::number(uid));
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
    bool waitLocked() { return answer() == QLatin1String("locked"); }
    // "locked", or "refused " and the holder's name.
    QString answer()
    {
        QElapsedTimer t;
        t.start();
        while (!output.contains('\n') && t.elapsed() < 30000) {
            process.waitForReadyRead(200);
            output += process.readAllStandardOutput();
        }
        return QString::fromUtf8(output).section(QLatin1Char('\n'), 0, 0);
    }
    void signal(int number)
    {
        ::kill(pid_t(process.processId()), number);
        process.waitForFinished(10000);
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

// A terminal device every account may open, while this holds its other end.
struct OpenTerminal
{
    OpenTerminal()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        port = QString::fromLocal8Bit(::ptsname(master));
        if (::chmod(QFile::encodeName(port).constData(), 0666) != 0)
            port.clear();
    }
    ~OpenTerminal()
    {
        if (master >= 0)
            ::close(master);
    }
    OpenTerminal(const OpenTerminal &) = delete;
    OpenTerminal &operator=(const OpenTerminal &) = delete;
    bool isValid() const { return !port.isEmpty(); }

    int master = -1;
    QString port;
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

    // Programs of other accounts share the lock files in the sticky temporary folder, where only
    // a file's owner may remove it. A lock whose holder ended however it ended (or a file an
    // older program left, which only its owner may write) is taken over by another account; the
    // next account is then refused, naming the holder that runs.
    void staleLockOfAnotherAccountIsTakenOver_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("holder killed") << "SIGKILL";
        QTest::newRow("holder terminated") << "SIGTERM";
        QTest::newRow("file of an older program, not writable") << "file";
    }

    void staleLockOfAnotherAccountIsTakenOver()
    {
        QFETCH(QString, left);
        const SharedTempDir shared(tmp);
        QVERIFY(shared.isValid());
        const QString port = QStringLiteral("ttyS8");
        const QString path = lockFilePath(port);
        if (left == QLatin1String("file")) {
            // pid, name, host, as such a program wrote them, for a process that has ended.
            const pid_t ended = ::fork();
            if (ended == 0)
                ::_exit(0);
            QVERIFY(ended > 0);
            QCOMPARE(::waitpid(ended, nullptr, 0), ended);
            writeLockFile(path, QStringLiteral("%1\nzor_controller\n%2\n").arg(ended).arg(QSysInfo::machineHostName()),
                          kAccountA, 0644);
        } else {
            LockHolder a(port, kAccountA);
            QCOMPARE(a.answer(), QStringLiteral("locked"));
            a.signal(left == QLatin1String("SIGKILL") ? SIGKILL : SIGTERM);
            QVERIFY(QFile::exists(path));
        }
        LockHolder b(port, kAccountB);
        QCOMPARE(b.answer(), QStringLiteral("locked"));
        // Named where B could write its name; a file that names an ended process names no one.
        const QString holder = left == QLatin1String("file") ? QStringLiteral("其他程序") : holderText(b.pid());
        LockHolder c(port, kAccountC);
        QCOMPARE(c.answer(), QStringLiteral("refused ") + holder);
        PortLock lock;
        QString refusedBy;
        QVERIFY(!acquirePortLock(lock, port, &refusedBy));
        QCOMPARE(refusedBy, holder);
        b.release();
        QVERIFY(acquirePortLock(lock, port, &refusedBy));
        QVERIFY(lock.isHeld());
    }

    // Two accounts never hold one port at once: by the lock file, and by the terminal device's
    // own lock where a third account's file cannot even be read.
    void twoAccountsNeverHoldOnePort_data()
    {
        QTest::addColumn<bool>("unreadableFile");
        QTest::newRow("lock file") << false;
        QTest::newRow("unreadable lock file, terminal device") << true;
    }

    void twoAccountsNeverHoldOnePort()
    {
        QFETCH(bool, unreadableFile);
        const SharedTempDir shared(tmp);
        QVERIFY(shared.isValid());
        const OpenTerminal terminal;
        QVERIFY(terminal.isValid());
        const QString port = terminal.port;
        if (unreadableFile)
            writeLockFile(lockFilePath(port), QString(), kAccountC, 0600);

        LockHolder a(port, kAccountA);
        QCOMPARE(a.answer(), QStringLiteral("locked"));
        LockHolder b(port, kAccountB);
        QCOMPARE(b.answer(), QStringLiteral("refused ") + (unreadableFile ? QStringLiteral("其他程序") : holderText(a.pid())));
        a.release();
        LockHolder again(port, kAccountB);
        QCOMPARE(again.answer(), QStringLiteral("locked"));
    }

    // The serial port library's own lock file does not outlive a program ended by a signal either:
    // another account opens the port afterwards, and never while the first holds it.
    void portOfAnAccountKilledOpensForAnother()
    {
        const SharedTempDir shared(tmp);
        QVERIFY(shared.isValid());
        const OpenTerminal terminal;
        QVERIFY(terminal.isValid());
        const QString port = terminal.port;

        LockHolder a(port, kAccountA, true);
        QCOMPARE(a.answer(), QStringLiteral("locked"));
        LockHolder refused(port, kAccountB, true);
        QVERIFY2(refused.answer().startsWith(QStringLiteral("refused ")), refused.output.constData());
        a.signal(SIGKILL);
        // A real port's last close ends its exclusive use; a pseudo-terminal keeps it while its
        // master is open, so the test ends it as that close would.
        const int slave = ::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(slave >= 0);
        QCOMPARE(::ioctl(slave, TIOCNXCL), 0);
        ::close(slave);
        LockHolder b(port, kAccountB, true);
        QCOMPARE(b.answer(), QStringLiteral("locked"));
        b.release();
        LockHolder c(port, kAccountC, true);
        QCOMPARE(c.answer(), QStringLiteral("locked"));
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

    // Accounts other than this test's own.
    static constexpr int kAccountA = 65534;
    static constexpr int kAccountB = 65533;
    static constexpr int kAccountC = 65532;

    static QString holderText(qint64 pid)
    {
        return QStringLiteral("%1 (PID %2)").arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName()).arg(pid);
    }

    // A lock file with the given content, owner and mode.
    static void writeLockFile(const QString &path, const QString &content, int uid, mode_t mode)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content.toUtf8());
        f.close();
        QCOMPARE(::chown(QFile::encodeName(path).constData(), uid_t(uid), gid_t(uid)), 0);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    // A temporary folder that every account may write, sticky as the system's, made the
    // temporary directory of this test and its children while it lives.
    class SharedTempDir
    {
    public:
        explicit SharedTempDir(const QTemporaryDir &parent)
            : saved(qgetenv("TMPDIR")), path(parent.filePath(QStringLiteral("shared-%1").arg(++count)))
        {
            valid = QDir().mkpath(path) && ::chmod(QFile::encodeName(parent.path()).constData(), 0755) == 0
                    && ::chmod(QFile::encodeName(path).constData(), 01777) == 0;
            qputenv("TMPDIR", QFile::encodeName(path));
        }
        ~SharedTempDir() { qputenv("TMPDIR", saved); }
        bool isValid() const { return valid; }

    private:
        static inline int count = 0;
        QByteArray saved;
        QString path;
        bool valid = false;
    };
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
