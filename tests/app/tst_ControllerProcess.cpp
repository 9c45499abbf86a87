#include "app/SingleInstanceGuard.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <signal.h>

// The built program, run as a separate process from a private copy: its log folder, its
// per-user folders, its runtime folder (which holds the single-instance lock) and its temporary
// folder are all inside a temporary folder of this test.
class TestControllerProcess : public QObject
{
    Q_OBJECT
    QTemporaryDir root;
    QString program;
    QProcessEnvironment env;
    std::vector<std::unique_ptr<QProcess>> processes;

    QProcess *start(QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel)
    {
        processes.push_back(std::make_unique<QProcess>());
        QProcess *p = processes.back().get();
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(root.path());
        p->setProcessChannelMode(mode);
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

    // Whether a copy of the program holds the single-instance lock (this process shares its
    // runtime folder).
    static bool programHoldsLock()
    {
        SingleInstanceGuard probe(QStringLiteral("zor_shared_mem"));
        return probe.acquire() == SingleInstanceGuard::Outcome::AlreadyRunning;
    }

    // Waits, handling events, until done() holds; the bound is a hang guard only, well inside
    // QtTest's limit for one test function (unlike QTRY_*, which waits twice as long again
    // before it reports).
    static bool waitFor(const std::function<bool()> &done, int boundMs = 120000)
    {
        QDeadlineTimer deadline(boundMs);
        while (!done()) {
            if (deadline.hasExpired())
                return done();
            QTest::qWait(50);
        }
        return true;
    }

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

        // This test looks at the lock in the same runtime folder as the program.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral("runtime"))));
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
        // A user whose environment names no Chinese locale: the program chooses it itself.
        env.remove(QStringLiteral("LC_ALL"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_TIME"), QStringLiteral("C.UTF-8"));
    }

    void cleanupTestCase()
    {
        for (auto &p : processes)
            killHard(p.get());
        // The last copy was killed: nothing it left blocks a start.
        QVERIFY(!programHoldsLock());
    }

    // Some other program holds a shared-memory segment under the program's key name: the start
    // goes on. The program logs the Chinese locale it chose for its texts and the system's dates.
    void startsWithoutConf()
    {
        QSharedMemory foreign(QStringLiteral("zor_shared_mem"));
        QVERIFY2(foreign.create(1), qPrintable(foreign.errorString()));
        const QDate before = QDate::currentDate();
        QProcess *first = start();
        QVERIFY(first->waitForStarted(30000));
        const bool started = waitFor([&] { return logText().contains(QStringLiteral("locale: ")) || first->state() != QProcess::Running; });
        QVERIFY2(started && first->state() == QProcess::Running, qPrintable(logText()));

        const QStringList files = QDir(root.filePath(QStringLiteral("bin/log"))).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(files.first() == QStringLiteral("zor_%1.log").arg(before.toString(QStringLiteral("yyyyMMdd")))
                || files.first() == QStringLiteral("zor_%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
        QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 4);
        for (QString &line : lines)
            line = line.mid(26);
        const QString chineseDates = QLocale(QLocale::Chinese, QLocale::China).dateTimeFormat(QLocale::ShortFormat);
        QVERIFY(chineseDates != QLocale::c().dateTimeFormat(QLocale::ShortFormat));
        QCOMPARE(lines.mid(0, 4), (QStringList{
                                      QStringLiteral("[INFO] logger started, level=DEBUG, protocol_detail=on"),
                                      QStringLiteral("[INFO] application started, version=v1.1.0"),
                                      QStringLiteral("[DEBUG] config loaded: model=, loader_ver=, user_ver=, "
                                                     "measure_range=0, direction=pos"),
                                      QStringLiteral("[DEBUG] locale: zh_CN, system date format: ") + chineseDates,
                                  }));
        QVERIFY(programHoldsLock());
    }

    // Under the offscreen platform nobody can answer a box: the second copy says why on stderr
    // and in the log, and ends with 1 at once, having started nothing.
    void secondCopyIsRefused()
    {
        QCOMPARE(startedLines(), 1);
        QProcess *second = start(QProcess::SeparateChannels);
        QVERIFY(second->waitForStarted(30000));
        // A hang guard only: the refused copy ends by itself.
        const bool ended = second->waitForFinished(240000);
        const QString err = QString::fromUtf8(second->readAllStandardError());
        QVERIFY2(ended, "the refused copy did not end (waiting on a box?)");
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        QVERIFY2(err.contains(QStringLiteral("已有其他的ZOR烧录程序在运行")), qPrintable(err));
        QVERIFY2(logText().contains(QStringLiteral("[ERROR] start refused: 已有其他的ZOR烧录程序在运行")), qPrintable(logText()));
        QCOMPARE(startedLines(), 1);
        QVERIFY(QDir(root.filePath(QStringLiteral("bin/log"))).entryList(QDir::Files).size() == 1);
        QCOMPARE(processes.front()->state(), QProcess::Running); // the first one goes on
    }

    void startsAgainAfterTheFirstWasKilled()
    {
        QProcess *first = processes.front().get();
        QCOMPARE(first->state(), QProcess::Running);
        killHard(first);
        QVERIFY(!programHoldsLock());

        QProcess *third = start();
        QVERIFY(third->waitForStarted(30000));
        QVERIFY(waitFor([&] { return startedLines() == 2 || third->state() != QProcess::Running; }));
        QCOMPARE(startedLines(), 2);
        QCOMPARE(third->state(), QProcess::Running);
        QVERIFY(programHoldsLock());
    }
};

QTEST_GUILESS_MAIN(TestControllerProcess)
#include "tst_ControllerProcess.moc"
