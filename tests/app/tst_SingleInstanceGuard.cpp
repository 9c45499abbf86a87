#include "app/SingleInstanceGuard.h"
#include "support/SharedMemoryProbe.h"

#include <QSharedMemory>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <sys/wait.h>
#include <unistd.h>

class TestSingleInstanceGuard : public QObject
{
    Q_OBJECT
    QTemporaryDir privateTmp;
    QString key;

private slots:
    void initTestCase()
    {
        // Segments are named after files in the temporary folder: a private one keeps parallel
        // test runs apart.
        QVERIFY(privateTmp.isValid());
        qputenv("TMPDIR", QFile::encodeName(privateTmp.path()));
        QCOMPARE(QDir::tempPath(), privateTmp.path());
    }

    void init()
    {
        key = QStringLiteral("zor_test_%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    }

    void cleanupTestCase()
    {
        removeSharedMemorySemaphores(privateTmp.path());
    }

    void secondGuardSeesTheFirst()
    {
        auto first = std::make_unique<SingleInstanceGuard>(key);
        QCOMPARE(first->acquire(), SingleInstanceGuard::Outcome::Acquired);
        QCOMPARE(sharedMemoryState(key).attached, 1);

        SingleInstanceGuard second(key);
        QCOMPARE(second.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);
        QCOMPARE(sharedMemoryState(key).attached, 1); // the refused one let go again
        QCOMPARE(second.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);

        first.reset();
        QVERIFY(!sharedMemoryState(key).exists);
        SingleInstanceGuard third(key);
        QCOMPARE(third.acquire(), SingleInstanceGuard::Outcome::Acquired);
    }

    // A copy that ended without releasing the segment (killed) leaves it behind on Linux.
    void leftOverSegmentIsCleared()
    {
        const pid_t child = ::fork();
        QVERIFY(child != -1);
        if (child == 0) {
            QSharedMemory memory(key);
            ::_exit(memory.create(1) ? 0 : 1); // ends without detaching
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        const SharedMemoryState left = sharedMemoryState(key);
        QVERIFY(left.exists);
        QCOMPARE(left.attached, 0);
        QSharedMemory plain(key);
        QVERIFY(!plain.create(1)); // without the clean-up every later start would be blocked
        QCOMPARE(plain.error(), QSharedMemory::AlreadyExists);

        SingleInstanceGuard guard(key);
        QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::Acquired);
        QCOMPARE(sharedMemoryState(key).attached, 1);
        SingleInstanceGuard another(key);
        QCOMPARE(another.acquire(), SingleInstanceGuard::Outcome::AlreadyRunning);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstanceGuard)
#include "tst_SingleInstanceGuard.moc"
