// The run command (scripts/run.sh) on the built tree, as a user starts it, but with settings,
// temporary and device folders of its own and under the offscreen platform. Without a real
// sensor it starts the two simulators, points the main window and the thickness gauge at them
// (replacing what was saved before) and they end with the program or the script, however those
// end (SIGKILL included); with a real sensor it starts
// none and leaves the saved ports alone. It builds only the three programs it runs, and a second
// run command while the program runs starts nothing and changes no setting.
//
// Each run command starts in a process group of its own: whatever a test leaves behind when it
// fails (the script, a build it runs, the program, the simulators) is ended by that group's
// members' ids. Every wait ends well inside QtTest's time limit for one test function, so a
// failure is reported with what the script printed, and the clean-up still runs.

#include "app/SingleInstanceGuard.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room left at the end of a test function for reporting and ending what it started.
constexpr qint64 kCleanUpMs = 60000;

// QtTest's limit for one test function (QTEST_FUNCTION_TIMEOUT, else 300 s).
qint64 functionLimitMs()
{
    bool ok = false;
    const qint64 set = qEnvironmentVariable("QTEST_FUNCTION_TIMEOUT").toLongLong(&ok);
    return ok && set > 0 ? set : 300000;
}

struct Proc
{
    pid_t pid = 0;
    QString name;
    char state = '?';
    pid_t group = 0;
};

// A process as /proc shows it; pid 0 when there is none.
Proc procInfo(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.readAll();
    const int open = stat.indexOf('(');
    const int close = stat.lastIndexOf(')');
    if (open < 0 || close < open || close + 2 >= stat.size())
        return {};
    const QList<QByteArray> rest = stat.mid(close + 2).split(' '); // state ppid pgrp ...
    if (rest.size() < 3)
        return {};
    return {pid, QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1)), rest.at(0).at(0),
            pid_t(rest.at(2).toInt())};
}

// The live (not zombie) members of a process group.
QList<Proc> groupMembers(pid_t group)
{
    QList<Proc> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        const Proc p = procInfo(pid);
        if (p.pid && p.group == group && p.state != 'Z')
            found << p;
    }
    return found;
}

bool runs(const Proc &p)
{
    const Proc now = procInfo(p.pid);
    return now.pid && now.name == p.name && now.state != 'Z';
}

QList<Proc> named(const QList<Proc> &procs, const QString &name)
{
    QList<Proc> list;
    for (const Proc &p : procs)
        if (p.name == name)
            list << p;
    return list;
}

QString describe(const QList<Proc> &procs)
{
    QStringList parts;
    for (const Proc &p : procs)
        parts << QStringLiteral("%1 (%2)").arg(p.name).arg(p.pid);
    return parts.join(QStringLiteral(", "));
}

// One started command in a process group of its own, with what it printed. Ending it (at the
// latest when it goes out of scope, so also after a failed check) kills every member of its group
// by id and waits until they are gone.
class Started
{
public:
    QProcess process;
    pid_t group = 0;

    ~Started() { end(); }

    bool start(const QProcessEnvironment &env, const QString &program, const QStringList &args)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // setsid makes the command the leader of a new session and group, under the same id.
        process.start(QStringLiteral("setsid"), QStringList{program} + args);
        if (!process.waitForStarted(30000))
            return false;
        group = pid_t(process.processId());
        return true;
    }

    QString output()
    {
        printed += QString::fromLocal8Bit(process.readAllStandardOutput());
        return printed;
    }

    void end()
    {
        if (group == 0)
            return;
        // Again until none is left: a member may have been forking while the others were killed.
        QDeadlineTimer deadline(20000);
        do {
            for (const Proc &p : groupMembers(group))
                ::kill(p.pid, SIGKILL);
            if (process.state() != QProcess::NotRunning)
                process.kill(); // also before setsid made its group
            QThread::msleep(20);
        } while (!groupMembers(group).isEmpty() && !deadline.hasExpired());
        if (process.state() != QProcess::NotRunning)
            process.waitForFinished(10000);
    }

private:
    QString printed;
};

} // namespace

class TestRunScript : public QObject
{
    Q_OBJECT
    QTemporaryDir root;
    QString buildDir;
    QString script;
    QString confPath;
    QString cmakeCalls; // one line per cmake call of the run command
    QString packageChecks; // one line per look into the package database
    QProcessEnvironment env;
    QHash<QString, qint64> logSizes; // log files and their sizes before the run
    QDeadlineTimer functionDeadline; // for the waits of the current test function, all its rows
    QString deadlineFunction;

    QStringList logFolders() const
    {
        return {QDir(buildDir).filePath(QStringLiteral("log")), root.filePath(QStringLiteral("data"))};
    }

    void markLogs()
    {
        logSizes.clear();
        for (const QString &folder : logFolders())
            for (QDirIterator it(folder, {QStringLiteral("zor_*.log")}, QDir::Files, QDirIterator::Subdirectories);
                 it.hasNext();) {
                const QString path = it.next();
                logSizes.insert(path, QFileInfo(path).size());
            }
    }

    // What the logs gained since markLogs.
    QString newLog() const
    {
        QString text;
        for (const QString &folder : logFolders())
            for (QDirIterator it(folder, {QStringLiteral("zor_*.log")}, QDir::Files, QDirIterator::Subdirectories);
                 it.hasNext();) {
                QFile f(it.next());
                if (f.open(QIODevice::ReadOnly) && f.seek(logSizes.value(f.fileName(), 0)))
                    text += QString::fromUtf8(f.readAll());
            }
        return text;
    }

    void writeSettings(const QMap<QString, QString> &values)
    {
        QFile::remove(confPath);
        QSettings s(confPath, QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            s.setValue(it.key(), it.value());
        s.sync();
        QCOMPARE(s.status(), QSettings::NoError);
    }

    QString setting(const QString &key) const { return QSettings(confPath, QSettings::IniFormat).value(key).toString(); }

    // The run command's note of its last build, dated when that build began.
    QString builtStamp() const { return QDir(buildDir).filePath(QStringLiteral(".run-built")); }

    // The build calls the run command made since init(), each with its targets sorted.
    QList<QStringList> buildCalls() const
    {
        QList<QStringList> builds;
        QFile calls(cmakeCalls);
        if (!calls.open(QIODevice::ReadOnly))
            return builds;
        for (const QString &line : QString::fromLocal8Bit(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList args = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!args.contains(QStringLiteral("--build")))
                continue;
            QStringList targets;
            for (int i = args.indexOf(QStringLiteral("--target")) + 1; i > 0 && i < args.size() && !args.at(i).startsWith(QLatin1Char('-')); ++i)
                targets << args.at(i);
            targets.sort();
            builds << targets;
        }
        return builds;
    }

    // The settings the run command hands its simulators over in.
    QStringList savedPorts() const
    {
        return {setting(QStringLiteral("serial/last_port")), setting(QStringLiteral("thickness/port_a")),
                setting(QStringLiteral("thickness/port_b"))};
    }

    // Waits, handling events, until done() holds or the test function's time is up.
    bool waitUntil(const std::function<bool()> &done)
    {
        while (!done()) {
            if (functionDeadline.hasExpired())
                return done();
            QTest::qWait(100);
        }
        return true;
    }

    // What a failed wait reports: the command's output and the end of the program's log.
    QString report(const QString &what, Started &run) const
    {
        return QStringLiteral("%1 (within %2 s)\n--- run command printed:\n%3\n--- log:\n%4")
            .arg(what)
            .arg((functionLimitMs() - kCleanUpMs) / 1000)
            .arg(run.output().right(4000), newLog().right(3000));
    }

    // Waits until the program's log gains `text`, or the command ended.
    void waitForLog(Started &run, const QString &text, const QString &failure)
    {
        QVERIFY2(waitUntil([&] { return newLog().contains(text) || run.process.state() != QProcess::Running; }),
                 qPrintable(report(failure, run)));
    }

    void startRunCommand(Started &run) { startInGroup(run, QStringLiteral("bash"), {script}); }

    void startInGroup(Started &run, const QString &program, const QStringList &args)
    {
        QVERIFY(run.start(env, program, args));
        // Until setsid made it a group of its own (or it ended already: a refused run command).
        QVERIFY(waitUntil([&] {
            return procInfo(run.group).group == run.group || run.process.state() == QProcess::NotRunning;
        }));
    }

    // Ends the program, then waits for the run command, whose process it is.
    void endProgram(Started &run, const Proc &controller)
    {
        QVERIFY(::kill(controller.pid, SIGTERM) == 0);
        QVERIFY2(waitUntil([&] { return run.process.state() == QProcess::NotRunning; }),
                 qPrintable(report(QStringLiteral("the run command did not end with the program"), run)));
    }

    // The simulators are told to end when their parent ends; they finish their current pause.
    void waitForSimulatorsToEnd(const QList<Proc> &sims, const QString &parent)
    {
        const auto running = [&sims] {
            QList<Proc> left;
            for (const Proc &p : sims)
                if (runs(p))
                    left << p;
            return left;
        };
        QVERIFY2(waitUntil([&] { return running().isEmpty(); }),
                 qPrintable(QStringLiteral("%1 outlived %2").arg(describe(running()), parent)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        buildDir = QFileInfo(QStringLiteral(ZOR_CONTROLLER_PATH)).absolutePath();
        script = QDir(QStringLiteral(ZOR_TEST_SOURCE_DIR)).filePath(QStringLiteral("../scripts/run.sh"));
        QVERIFY(QFileInfo(script).isFile());
        for (const char *sub : {"home", "config", "data", "cache", "runtime", "tmp", "dev", "bin"})
            QVERIFY(QDir(root.path()).mkpath(QString::fromLatin1(sub)));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        confPath = root.filePath(QStringLiteral("config/Zor/Controller.conf"));

        // cmake as the run command finds it: the real one, with every call written down.
        const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
        QVERIFY(!cmake.isEmpty());
        cmakeCalls = root.filePath(QStringLiteral("cmake-calls.txt"));
        QFile wrapper(root.filePath(QStringLiteral("bin/cmake")));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        wrapper.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'%1'\nexec '%2' \"$@\"\n")
                          .arg(cmakeCalls, cmake)
                          .toLocal8Bit());
        wrapper.close();
        QVERIFY(wrapper.setPermissions(wrapper.permissions() | QFileDevice::ExeOwner));
        // The package check's one look into the package database, written down the same way.
        const QString dpkgQuery = QStandardPaths::findExecutable(QStringLiteral("dpkg-query"));
        QVERIFY(!dpkgQuery.isEmpty());
        packageChecks = root.filePath(QStringLiteral("package-checks.txt"));
        QFile checker(root.filePath(QStringLiteral("bin/dpkg-query")));
        QVERIFY(checker.open(QIODevice::WriteOnly));
        checker.write(QStringLiteral("#!/bin/sh\necho check >>'%1'\nexec '%2' \"$@\"\n").arg(packageChecks, dpkgQuery).toLocal8Bit());
        checker.close();
        QVERIFY(checker.setPermissions(checker.permissions() | QFileDevice::ExeOwner));

        // The single-instance lock lies in the runtime folder: this test looks at the one of its
        // own program.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.filePath(QStringLiteral("runtime"))));
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"),
                   root.filePath(QStringLiteral("bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("ZOR_BUILD_DIR"), buildDir);
        env.insert(QStringLiteral("ZOR_DEV_DIR"), root.filePath(QStringLiteral("dev")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    }

    void init()
    {
        // QtTest's limit holds for a test function with all its rows.
        const QString function = QString::fromLatin1(QTest::currentTestFunction());
        if (function != deadlineFunction) {
            deadlineFunction = function;
            functionDeadline = QDeadlineTimer(functionLimitMs() - kCleanUpMs);
        }
        if (functionDeadline.hasExpired())
            QFAIL("no time left in this test function; nothing started");
        QFile::remove(cmakeCalls);
        QFile::remove(packageChecks);
        QFile::remove(root.filePath(QStringLiteral("dev/ttyACM0")));
    }

    void cleanupTestCase()
    {
        // Every program was ended by a signal: nothing it left keeps a start from going on.
        SingleInstanceGuard guard(QStringLiteral("zor_shared_mem"));
        QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::Acquired);
        QFile::remove(builtStamp());
    }

    // The start-up benchmark times a stand-in for the run command that writes its identity line
    // a second after it starts, into a log of over 200 KB that already holds the identity line of
    // an earlier run: the benchmark ends, and each time counts the new line, not the old one.
    void startBenchTimesOnlyItsOwnRun()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("log")));
        const QString log = dir.filePath(QStringLiteral("log/zor_20260101.log"));
        {
            QFile f(log);
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray line = "[2026-01-01 08:00:00.000] [DEBUG] poll reply 01 03 04 00 00 00 00 fa 33\n";
            for (int i = 0; i < 3000; ++i) {
                f.write(line);
                if (i == 10)
                    f.write("[2026-01-01 08:00:00.000] [INFO] device identity: earlier run\n");
            }
            QVERIFY(f.size() > 200000);
        }
        const QString pids = dir.filePath(QStringLiteral("stand-in.pids"));
        const QString standIn = dir.filePath(QStringLiteral("stand-in.sh"));
        {
            QFile f(standIn);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("echo $$ >>'%1'\nsleep 1\n"
                                   "printf '[%s] [INFO] device identity: stand-in\\n' \"$(date '+%Y-%m-%d %H:%M:%S.%3N')\" >>'%2'\n"
                                   "exec sleep 120\n")
                        .arg(pids, log)
                        .toLocal8Bit());
        }
        const auto endStandIns = qScopeGuard([&pids] {
            QFile f(pids);
            if (f.open(QIODevice::ReadOnly))
                for (const QByteArray &id : f.readAll().split('\n'))
                    if (const pid_t pid = pid_t(id.toInt()); pid > 0 && procInfo(pid).name == QLatin1String("sleep"))
                        ::kill(pid, SIGKILL);
        });

        const QProcessEnvironment saved = env;
        env.insert(QStringLiteral("ZOR_BUILD_DIR"), dir.path());
        env.insert(QStringLiteral("ZOR_RUN_COMMAND"), standIn);
        Started bench;
        startInGroup(bench, QStringLiteral("bash"),
                     {QDir(QStringLiteral(ZOR_TEST_SOURCE_DIR)).filePath(QStringLiteral("../bench/run_command_start.sh")),
                      QStringLiteral("2"), QStringLiteral("0")});
        env = saved;
        QVERIFY2(waitUntil([&] { return bench.process.state() == QProcess::NotRunning; }),
                 qPrintable(QStringLiteral("the benchmark did not end:\n") + bench.output()));
        const QString printed = bench.output();
        QVERIFY2(bench.process.exitStatus() == QProcess::NormalExit && bench.process.exitCode() == 0, qPrintable(printed));
        const QRegularExpression timed(QStringLiteral("^run \\d+: (-?[0-9.]+) s to the window"),
                                       QRegularExpression::MultilineOption);
        int runs = 0;
        for (auto it = timed.globalMatch(printed); it.hasNext(); ++runs) {
            const double took = it.next().captured(1).toDouble();
            QVERIFY2(took >= 1.0, qPrintable(printed)); // the stand-in's line, not the earlier one
        }
        QCOMPARE(runs, 2);
    }

    // The gauge saved its fallback (the first system port for both sensors) on a run without
    // the simulators: the next run offers the simulators all the same. Only the program and the
    // two simulators are built.
    void withoutRealSensorOffersSimulators()
    {
        writeSettings({{QStringLiteral("thickness/port_a"), QStringLiteral("ttyS0")},
                       {QStringLiteral("thickness/port_b"), QStringLiteral("ttyS0")},
                       {QStringLiteral("serial/last_port"), QStringLiteral("ttyS0")}});
        QFile::remove(builtStamp());
        markLogs();
        Started run;
        startRunCommand(run);
        if (QTest::currentTestFailed())
            return;

        waitForLog(run, QStringLiteral("[INFO] device identity: "),
                   QStringLiteral("the main window did not connect to its simulator"));
        if (QTest::currentTestFailed())
            return;
        const QList<Proc> members = groupMembers(run.group);
        const QList<Proc> controller = named(members, QStringLiteral("zor_controller"));
        const QList<Proc> sims = named(members, QStringLiteral("zor_sim")) + named(members, QStringLiteral("zor_tg_sim"));
        const QString output = run.output();
        QVERIFY2(run.process.state() == QProcess::Running, qPrintable(output));
        QCOMPARE(controller.size(), 1);
        QCOMPARE(named(members, QStringLiteral("zor_sim")).size(), 1);
        QCOMPARE(named(members, QStringLiteral("zor_tg_sim")).size(), 1);

        // No note of an earlier build: one build, of exactly the three programs it runs.
        QCOMPARE(buildCalls(), QList<QStringList>({{QStringLiteral("zor_controller"), QStringLiteral("zor_sim"),
                                                    QStringLiteral("zor_tg_sim")}}));

        // The ports the simulators printed were handed over as the saved ports.
        const QRegularExpressionMatch main =
            QRegularExpression(QStringLiteral("^simulated sensor on (\\S+)$"), QRegularExpression::MultilineOption)
                .match(output);
        const QRegularExpressionMatch gauge =
            QRegularExpression(QStringLiteral("^simulated thickness sensors on (\\S+) and (\\S+)$"),
                               QRegularExpression::MultilineOption)
                .match(output);
        QVERIFY2(main.hasMatch() && gauge.hasMatch(), qPrintable(output));
        QCOMPARE(setting(QStringLiteral("serial/last_port")), main.captured(1));
        QCOMPARE(setting(QStringLiteral("thickness/port_a")), gauge.captured(1));
        QCOMPARE(setting(QStringLiteral("thickness/port_b")), gauge.captured(2));
        for (int i = 1; i <= 2; ++i)
            QVERIFY(QFileInfo::exists(gauge.captured(i)));
        QVERIFY(gauge.captured(1) != gauge.captured(2));
        QVERIFY(newLog().contains(QStringLiteral("application started")));

        // The program took the script's place: the run command's process is the program.
        QCOMPARE(controller.first().pid, run.group);
        endProgram(run, controller.first());
        waitForSimulatorsToEnd(sims, QStringLiteral("the program"));
    }

    // However the run command or its program ends, even by SIGKILL that leaves no clean-up to
    // run, the simulators end with it: killed while the script still starts them, or once it
    // became the program.
    void simulatorsEndWithAKilledRunCommand_data()
    {
        QTest::addColumn<bool>("programUp");
        QTest::newRow("script killed while starting the simulators") << false;
        QTest::newRow("killed once the program runs") << true;
    }

    void simulatorsEndWithAKilledRunCommand()
    {
        QFETCH(bool, programUp);
        writeSettings({});
        markLogs();
        Started run;
        startRunCommand(run);
        if (QTest::currentTestFailed())
            return;
        if (programUp) {
            waitForLog(run, QStringLiteral("[INFO] device identity: "),
                       QStringLiteral("the main window did not connect to its simulator"));
        } else {
            // The first simulator runs, the script is still at work on the second: held there.
            QVERIFY2(waitUntil([&] {
                         return !named(groupMembers(run.group), QStringLiteral("zor_sim")).isEmpty() ||
                                run.process.state() != QProcess::Running;
                     }),
                     qPrintable(report(QStringLiteral("no simulator started"), run)));
            ::kill(run.group, SIGSTOP);
        }
        if (QTest::currentTestFailed())
            return;
        const QList<Proc> members = groupMembers(run.group);
        const QList<Proc> sims = named(members, QStringLiteral("zor_sim")) + named(members, QStringLiteral("zor_tg_sim"));
        QVERIFY2(!sims.isEmpty(), qPrintable(describe(members)));
        const QString leader = procInfo(run.group).name;
        if (!programUp && leader != QLatin1String("bash"))
            qWarning("the script had become the program before it was held: %s", qPrintable(leader));
        QCOMPARE(::kill(run.group, SIGKILL), 0);
        QVERIFY(waitUntil([&] { return run.process.state() == QProcess::NotRunning; }));
        waitForSimulatorsToEnd(sims, QStringLiteral("a killed ") + leader);
        // Nothing else of it either (a pause the script was in ends by itself).
        QVERIFY2(waitUntil([&] { return groupMembers(run.group).isEmpty(); }),
                 qPrintable(describe(groupMembers(run.group))));
    }

    // The build is asked for only when a source may have changed since the last one, the packages
    // are looked at only when the package database changed since the last look. The script runs
    // from a copy of the tree's scripts beside one source folder whose dates the test sets (the
    // build folder stays the built tree's): notes of the last build and look dated now, and a
    // source file or folder an hour later, or the package note dated long ago.
    void buildsOnlyWhenSomethingChanged_data()
    {
        QTest::addColumn<QString>("newer");
        QTest::addColumn<bool>("packagesStale");
        QTest::addColumn<bool>("builds");
        QTest::newRow("a source file changed, the package database too") << "file" << true << true;
        QTest::newRow("a file added to or removed from a folder") << "folder" << false << true;
        QTest::newRow("nothing changed since") << "" << false << false;
    }

    void buildsOnlyWhenSomethingChanged()
    {
        QFETCH(QString, newer);
        QFETCH(bool, packagesStale);
        QFETCH(bool, builds);
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        const QString scripts = QDir(QStringLiteral(ZOR_TEST_SOURCE_DIR)).filePath(QStringLiteral("../scripts"));
        QVERIFY(QDir(tree.path()).mkpath(QStringLiteral("scripts")) && QDir(tree.path()).mkpath(QStringLiteral("src/sub")));
        for (const char *name : {"run.sh", "install-deps.sh"})
            QVERIFY(QFile::copy(QDir(scripts).filePath(QLatin1String(name)), tree.filePath(QStringLiteral("scripts/") + QLatin1String(name))));
        const QString source = tree.filePath(QStringLiteral("src/sub/a.cpp"));
        const QString packagesStamp = QDir(buildDir).filePath(QStringLiteral(".run-packages-checked"));
        // Never left behind: a note dated now would hide a later change from the next run.
        const auto removeStamps = qScopeGuard([&] {
            QFile::remove(builtStamp());
            QFile::remove(packagesStamp);
        });
        const QDateTime now = QDateTime::currentDateTime();
        // Dates a file (made when missing) or a folder.
        const auto date = [](const QString &path, const QDateTime &when) {
            if (!QFileInfo::exists(path)) {
                QFile f(path);
                if (!f.open(QIODevice::WriteOnly))
                    return false;
            }
            const qint64 ms = when.toMSecsSinceEpoch();
            const struct timespec times[2] = {{time_t(ms / 1000), long(ms % 1000) * 1000000},
                                              {time_t(ms / 1000), long(ms % 1000) * 1000000}};
            return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
        };
        QVERIFY(date(builtStamp(), now));
        QVERIFY(date(packagesStamp, packagesStale ? QDateTime(QDate(2001, 1, 1), QTime(0, 0)) : now));
        QVERIFY(date(source, now.addSecs(newer == QLatin1String("file") ? 3600 : -3600)));
        for (const QString &path : {tree.filePath(QStringLiteral("scripts")), tree.filePath(QStringLiteral("src")),
                                    tree.filePath(QStringLiteral("src/sub")), tree.path()})
            QVERIFY(date(path, now.addSecs(newer == QLatin1String("folder") && path.endsWith(QLatin1String("/sub")) ? 3600 : -3600)));
        for (const char *name : {"scripts/run.sh", "scripts/install-deps.sh"})
            QVERIFY(date(tree.filePath(QLatin1String(name)), now.addSecs(-3600)));

        QFile device(root.filePath(QStringLiteral("dev/ttyACM0"))); // no simulators needed here
        QVERIFY(device.open(QIODevice::WriteOnly));
        device.close();
        writeSettings({});
        markLogs();
        Started run;
        startInGroup(run, QStringLiteral("bash"), {tree.filePath(QStringLiteral("scripts/run.sh"))});
        if (QTest::currentTestFailed())
            return;
        waitForLog(run, QStringLiteral("application started"), QStringLiteral("the program did not start"));
        if (QTest::currentTestFailed())
            return;
        const QList<Proc> controller = named(groupMembers(run.group), QStringLiteral("zor_controller"));
        QVERIFY2(controller.size() == 1, qPrintable(run.output()));
        const QList<QStringList> expected = builds ? QList<QStringList>({{QStringLiteral("zor_controller"), QStringLiteral("zor_sim"),
                                                                         QStringLiteral("zor_tg_sim")}})
                                                   : QList<QStringList>();
        QCOMPARE(buildCalls(), expected);
        QCOMPARE(QFileInfo::exists(packageChecks), packagesStale);
        endProgram(run, controller.first());
    }

    // With a real sensor attached nothing is simulated and the ports the user saved stay.
    void withRealSensorKeepsSavedPorts()
    {
        QFile device(root.filePath(QStringLiteral("dev/ttyACM0")));
        QVERIFY(device.open(QIODevice::WriteOnly));
        device.close();
        writeSettings({{QStringLiteral("thickness/port_a"), QStringLiteral("ttyACM0")},
                       {QStringLiteral("thickness/port_b"), QStringLiteral("ttyUSB3")}});
        markLogs();
        Started run;
        startRunCommand(run);
        if (QTest::currentTestFailed())
            return;

        waitForLog(run, QStringLiteral("application started"), QStringLiteral("the program did not start"));
        if (QTest::currentTestFailed())
            return;
        QList<Proc> members = groupMembers(run.group);
        const QString output = run.output();
        QVERIFY2(run.process.state() == QProcess::Running, qPrintable(output));
        QCOMPARE(members.size(), 1); // the program, in the script's place
        const QList<Proc> controller = named(members, QStringLiteral("zor_controller"));
        QVERIFY2(controller.size() == 1, qPrintable(describe(members)));
        QVERIFY2(!output.contains(QStringLiteral("simulated")), qPrintable(output));
        QCOMPARE(setting(QStringLiteral("thickness/port_a")), QStringLiteral("ttyACM0"));
        QCOMPARE(setting(QStringLiteral("thickness/port_b")), QStringLiteral("ttyUSB3"));
        endProgram(run, controller.first());
    }

    // Each user has a run command of their own: another account's run command, holding its lock
    // (in its own runtime folder, or per user in the temporary folder) or the one lock file every
    // user once shared there, stops nothing. Without a runtime folder this user's lock is made in
    // the temporary folder, for this user alone.
    void anotherAccountsRunCommandStopsNothing_data()
    {
        QTest::addColumn<bool>("runtimeFolder");
        QTest::newRow("runtime folder") << true;
        QTest::newRow("no runtime folder") << false;
    }

    void anotherAccountsRunCommandStopsNothing()
    {
        QFETCH(bool, runtimeFolder);
        const uid_t other = 65534;
        QList<int> held;
        const auto releaseLocks = qScopeGuard([&held] {
            for (int fd : held)
                ::close(fd);
        });
        for (const QString &name : {QStringLiteral("tmp/zor-run.lock"), QStringLiteral("tmp/zor-run-%1.lock").arg(other)}) {
            const int fd = ::open(QFile::encodeName(root.filePath(name)).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            held << fd;
            QCOMPARE(::fchown(fd, other, other), 0);
            QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
        const QString ownLock = runtimeFolder ? root.filePath(QStringLiteral("runtime/zor-run.lock"))
                                              : root.filePath(QStringLiteral("tmp/zor-run-%1.lock").arg(::getuid()));
        QFile::remove(ownLock);
        QFile device(root.filePath(QStringLiteral("dev/ttyACM0"))); // no simulators needed here
        QVERIFY(device.open(QIODevice::WriteOnly));
        device.close();
        writeSettings({});
        const QProcessEnvironment saved = env;
        const auto restoreEnv = qScopeGuard([&] { env = saved; });
        if (!runtimeFolder)
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        markLogs();
        Started run;
        startRunCommand(run);
        if (QTest::currentTestFailed())
            return;
        waitForLog(run, QStringLiteral("application started"), QStringLiteral("the program did not start"));
        if (QTest::currentTestFailed())
            return;
        const QList<Proc> controller = named(groupMembers(run.group), QStringLiteral("zor_controller"));
        QVERIFY2(controller.size() == 1, qPrintable(run.output()));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(ownLock).constData(), &st), 0);
        QCOMPARE(st.st_uid, ::getuid());
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        endProgram(run, controller.first());
    }

    // A second run command while the program runs, whether the first run command started it
    // (still running) or it was started on its own, or while a first run command still builds
    // (its lock held here): the second starts no simulator, builds nothing and changes no
    // setting, and the first goes on. Ending a test's commands (as after a failed check) leaves
    // nothing of them running.
    void secondRunCommandLeavesTheFirstAlone_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("first by the run command") << "run command" << "another run command";
        QTest::newRow("program started on its own") << "program" << "the controller already runs";
        QTest::newRow("first run command still building") << "lock" << "another run command";
    }

    void secondRunCommandLeavesTheFirstAlone()
    {
        QFETCH(QString, first);
        QFETCH(QString, refusal);
        const bool firstByRunCommand = first == QLatin1String("run command");
        writeSettings({{QStringLiteral("thickness/port_a"), QStringLiteral("ttyUSB3")}});
        markLogs();
        Started firstRun;
        int lock = -1;
        if (first == QLatin1String("lock")) {
            lock = ::open(QFile::encodeName(root.filePath(QStringLiteral("runtime/zor-run.lock"))).constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(lock >= 0);
            QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);
        } else {
            if (firstByRunCommand)
                startRunCommand(firstRun);
            else
                startInGroup(firstRun, QStringLiteral(ZOR_CONTROLLER_PATH), {});
            if (QTest::currentTestFailed())
                return;
            const QString ready = firstByRunCommand ? QStringLiteral("[INFO] device identity: ")
                                                    : QStringLiteral("application started");
            waitForLog(firstRun, ready, QStringLiteral("the first program did not come up"));
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(firstRun.process.state() == QProcess::Running, qPrintable(firstRun.output()));
        }
        const auto releaseLock = qScopeGuard([lock] {
            if (lock >= 0)
                ::close(lock);
        });
        const QList<Proc> before = firstRun.group ? groupMembers(firstRun.group) : QList<Proc>();
        if (firstRun.group) {
            QCOMPARE(named(before, QStringLiteral("zor_controller")).size(), 1);
            QCOMPARE(named(before, QStringLiteral("zor_tg_sim")).size(), firstByRunCommand ? 1 : 0);
        }
        const QStringList ports = savedPorts();
        if (firstByRunCommand)
            for (const QString &port : ports)
                QVERIFY2(QFileInfo::exists(port), qPrintable(port));
        QFile::remove(cmakeCalls);

        Started second;
        startRunCommand(second);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitUntil([&] { return second.process.state() == QProcess::NotRunning; }),
                 qPrintable(report(QStringLiteral("the second run command did not end"), second)));
        const QString output = second.output();
        QCOMPARE(second.process.exitCode(), 1);
        QVERIFY2(output.contains(refusal), qPrintable(output));
        QVERIFY2(!output.contains(QStringLiteral("simulated")), qPrintable(output));
        QVERIFY2(groupMembers(second.group).isEmpty(), qPrintable(describe(groupMembers(second.group))));
        QVERIFY(!QFileInfo::exists(cmakeCalls)); // nothing built
        QCOMPARE(savedPorts(), ports);
        if (!firstRun.group)
            return;
        const QList<Proc> after = groupMembers(firstRun.group);
        QVERIFY2(describe(after) == describe(before), qPrintable(describe(after)));

        // The failure path: the first command's group is ended, the script, the program and the
        // simulators with it.
        firstRun.end();
        QVERIFY2(groupMembers(firstRun.group).isEmpty(), qPrintable(describe(groupMembers(firstRun.group))));
        QCOMPARE(firstRun.process.state(), QProcess::NotRunning);
    }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_RunScript.moc"
