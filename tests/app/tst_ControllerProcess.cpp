#include "app/SingleInstanceGuard.h"
#include "support/SharedMemoryProbe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>

// The built program, run as a separate process from a private copy: its log folder, its
// per-user folders and its temporary folder (which names the single-instance segment) are all
// inside a temporary folder of this test.
class TestControllerProcess : public QObject
{
    Q_OBJECT
    QTemporaryDir root;
    QString program;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> processes;

    QProcess *start()
    {
        processes.push_back(std::make_unique<QProcess>());
        QProcess *p = processes.back().get();
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(root.path());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, QStringList());
        return p;
    }

    QString logText() const
    {
        const QStringList files = QDir(root.filePath(QStringLiteral("bin/log")))
                                      .entryList({QStringLiteral("zor_*.log")}, QDir::Files, QDir::Name);
        QString text;
        for (const QString &name : files) {
            QFile f(root.filePath(QStringLiteral("bin/log/") + name));
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }

    int startedLines() const { return logText().count(QStringLiteral("[INFO] application started, version=v1.1.0")); }

    static void killHard(QProcess *p)
    {
        if (p->state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(p->processId()), SIGKILL);
        QVERIFY(p->waitForFinished(30000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        for (const char *sub : {"bin", "home", "config", "data", "cache", "runtime", "tmp"})
            QVERIFY(QDir(root.path()).mkpath(QString::fromLatin1(sub)));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        program = root.filePath(QStringLiteral("bin/zor_controller"));
        QVERIFY(QFile::copy(QStringLiteral(ZOR_CONTROLLER_PATH), program));

        // This test looks at the segment under the same temporary folder as the program.
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    }

    void cleanupTestCase()
    {
        for (auto &p : processes)
            killHard(p.get());
        // The last copy was killed: the next start (here) clears its segment, and releasing
        // the guard removes it.
        {
            SingleInstanceGuard guard(QStringLiteral("zor_shared_mem"));
            QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::Acquired);
        }
        QVERIFY(!sharedMemoryState(QStringLiteral("zor_shared_mem")).exists);
        removeSharedMemorySemaphores(root.filePath(QStringLiteral("tmp")));
    }

    void startsWithoutConf()
    {
        const QDate before = QDate::currentDate();
        QProcess *first = start();
        QVERIFY(first->waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("config loaded")), 60000);
        QVERIFY(first->state() == QProcess::Running);

        const QStringList files = QDir(root.filePath(QStringLiteral("bin/log"))).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(files.first() == QStringLiteral("zor_%1.log").arg(before.toString(QStringLiteral("yyyyMMdd")))
                || files.first() == QStringLiteral("zor_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
        QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 3);
        for (QString &line : lines)
            line = line.mid(26);
        QCOMPARE(lines.mid(0, 3), (QStringList{
                                      QStringLiteral("[INFO] logger started, level=DEBUG, protocol_detail=on"),
                                      QStringLiteral("[INFO] application started, version=v1.1.0"),
                                      QStringLiteral("[DEBUG] config loaded: model=, loader_ver=, user_ver=, "
                                                     "measure_range=0, direction=pos"),
                                  }));
        const SharedMemoryState held = sharedMemoryState(QStringLiteral("zor_shared_mem"));
        QVERIFY(held.exists);
        QCOMPARE(held.attached, 1);
    }

    // The second copy attaches, finds the first and lets go of the segment again; it then sits
    // in its error box (nobody can press OK offscreen) without having started anything.
    void secondCopyIsRefused()
    {
        QCOMPARE(startedLines(), 1);
        QProcess *second = start();
        QVERIFY(second->waitForStarted(30000));
        const pid_t pid = static_cast<pid_t>(second->processId());
        const auto letGo = [pid] {
            const SharedMemoryState s = sharedMemoryState(QStringLiteral("zor_shared_mem"));
            return s.lastPid == pid && s.attached == 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(letGo(), 60000);
        QTest::qWait(300);
        QCOMPARE(second->state(), QProcess::Running);
        QCOMPARE(startedLines(), 1);
        QVERIFY(QDir(root.filePath(QStringLiteral("bin/log"))).entryList(QDir::Files).size() == 1);
        killHard(second);
        QCOMPARE(startedLines(), 1);
    }

    void startsAgainAfterTheFirstWasKilled()
    {
        QProcess *first = processes.front().get();
        QCOMPARE(first->state(), QProcess::Running);
        killHard(first);
        const SharedMemoryState left = sharedMemoryState(QStringLiteral("zor_shared_mem"));
        QVERIFY(left.exists);
        QCOMPARE(left.attached, 0);

        QProcess *third = start();
        QVERIFY(third->waitForStarted(30000));
        QTRY_COMPARE_WITH_TIMEOUT(startedLines(), 2, 60000);
        QCOMPARE(third->state(), QProcess::Running);
        const SharedMemoryState held = sharedMemoryState(QStringLiteral("zor_shared_mem"));
        QCOMPARE(held.attached, 1);
        QCOMPARE(held.lastPid, static_cast<pid_t>(third->processId()));
    }
};

QTEST_GUILESS_MAIN(TestControllerProcess)
#include "tst_ControllerProcess.moc"
