#include "app/SingleInstanceGuard.h"

#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

class TestSingleInstanceGuard : public QObject
{
    Q_OBJECT
    QTemporaryDir runtime;
    QTemporaryDir tmp;
    QString key;

private slots:
    void initTestCase()
    {
        // Folders of this test alone keep parallel runs apart.
        QVERIFY(runtime.isValid() && tmp.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    }

    void init() { key = QStringLiteral("zor_test_%1").arg(QUuid::createUuid().toString(QUuid::Id128)); }

    void lockFileFolder_data()
    {
        QTest::addColumn<bool>("runtimeSet");
        QTest::addColumn<QString>("expected");
        QTest::newRow("runtime folder") << true << QStringLiteral("%1/k.lock").arg(runtime.path());
        QTest::newRow("no runtime folder: per user in the temporary folder")
            << false << QStringLiteral("%1/k-%2.lock").arg(tmp.path()).arg(::getuid());
    }

    void lockFileFolder()
    {
        QFETCH(bool, runtimeSet);
        QFETCH(QString, expected);
        if (!runtimeSet)
            qunsetenv("XDG_RUNTIME_DIR");
        const QString path = SingleInstanceGuard::lockFilePath(QStringLiteral("k"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QCOMPARE(path, expected);
    }

    void secondGuardSeesTheFirst()
    {
        auto first = std::make_unique<SingleInstanceGuard>(key);
        QCOMPARE(first->acquire(), SingleInstanceGuard::Outcome::Acquired);
        QCOMPARE(first->acquire(), SingleInstanceGuard::Outcome::Acquired);

        SingleInstanceGuard second(key);
        QCOMPARE(second.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);
        QCOMPARE(second.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);

        first.reset();
        QVERIFY(QFileInfo::exists(SingleInstanceGuard::lockFilePath(key))); // the file may stay
        QCOMPARE(second.acquire(), SingleInstanceGuard::Outcome::Acquired);
    }

    // Another process holds the lock: refused while it runs, free once it ended, however it ended.
    void releasedWithItsProcess_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("exits without releasing") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGKILL") << int(SIGKILL);
    }

    void releasedWithItsProcess()
    {
        QFETCH(int, signal);
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        SingleInstanceGuard held(key);
        const pid_t child = ::fork();
        QVERIFY(child != -1);
        if (child == 0) {
            ::signal(SIGTERM, SIG_DFL); // not the test framework's report of a fatal signal
            const char answer = held.acquire() == SingleInstanceGuard::Outcome::Acquired ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1 || signal == 0)
                ::_exit(0);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // Also after a failed check: the child does not wait for ever.
        bool reaped = false;
        const auto endChild = qScopeGuard([&] {
            if (!reaped) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        });
        char answer = 0;
        QCOMPARE(::read(ready[0], &answer, 1), ssize_t(1));
        ::close(ready[0]);
        QCOMPARE(answer, 'y');
        if (signal != 0) {
            SingleInstanceGuard refused(key);
            QCOMPARE(refused.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);
            QCOMPARE(::kill(child, signal), 0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        reaped = true;

        SingleInstanceGuard next(key);
        QCOMPARE(next.acquire(), SingleInstanceGuard::Outcome::Acquired);
    }

    // A program the holder starts does not inherit the lock: it would keep every later start
    // refused after the holder ended.
    void notInheritedByStartedPrograms()
    {
        auto holder = std::make_unique<SingleInstanceGuard>(key);
        QCOMPARE(holder->acquire(), SingleInstanceGuard::Outcome::Acquired);
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(child.waitForStarted(30000));
        holder.reset();
        SingleInstanceGuard next(key);
        const SingleInstanceGuard::Outcome outcome = next.acquire();
        child.kill();
        child.waitForFinished(30000);
        QCOMPARE(outcome, SingleInstanceGuard::Outcome::Acquired);
    }

    // A shared-memory segment at the key, held by some other program, is not a running copy.
    void foreignSegmentAtTheKey()
    {
        QSharedMemory foreign(key);
        QVERIFY2(foreign.create(1), qPrintable(foreign.errorString()));
        SingleInstanceGuard guard(key);
        QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::Acquired);
    }

    // The lock file cannot be opened (a folder in its place): no copy runs that could be named.
    void unusableLockFileFails()
    {
        QVERIFY(QDir().mkpath(SingleInstanceGuard::lockFilePath(key)));
        SingleInstanceGuard guard(key);
        QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::CreateFailed);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstanceGuard)
#include "tst_SingleInstanceGuard.moc"
