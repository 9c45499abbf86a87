// The run command (scripts/run.sh) on the built tree, as a user starts it, but with settings,
// temporary and device folders of its own and under the offscreen platform. Without a real
// sensor it starts the two simulators, points the main window and the thickness gauge at them
// (replacing what was saved before) and ends them with the program; with a real sensor it starts
// none and leaves the saved ports alone.

#include "app/SingleInstanceGuard.h"
#include "support/SharedMemoryProbe.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>

namespace {

constexpr int kStartMs = 240000; // bound for configure, the up-to-date check of the build and start

struct Proc
{
    pid_t pid = 0;
    QString name;
    char state = '?';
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
    return {pid, QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1)), stat.at(close + 2)};
}

pid_t parentOf(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return rest.size() > 1 ? pid_t(rest.at(1).toInt()) : 0;
}

QList<Proc> childrenOf(pid_t parent)
{
    QList<Proc> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number && parentOf(pid) == parent) {
            const Proc p = procInfo(pid);
            if (p.pid)
                found << p;
        }
    }
    return found;
}

bool runs(const Proc &p)
{
    const Proc now = procInfo(p.pid);
    return now.pid && now.name == p.name && now.state != 'Z';
}

// Whatever a test leaves running when it returns early (a failed check) is killed, by its id.
struct Reaper
{
    QProcess *run = nullptr;
    QList<Proc> started; // processes seen under the script
    ~Reaper()
    {
        if (run && run->state() != QProcess::NotRunning)
            started += childrenOf(pid_t(run->processId()));
        for (const Proc &p : started)
            if (runs(p))
                ::kill(p.pid, SIGKILL);
        if (run && run->state() != QProcess::NotRunning) {
            run->kill();
            run->waitForFinished(30000);
        }
        // Gone before the next test (or the clean-up of the single-instance segment) starts.
        QDeadlineTimer deadline(30000);
        for (const Proc &p : started)
            while (runs(p) && !deadline.hasExpired())
                QThread::msleep(20);
    }
};

} // namespace

class TestRunScript : public QObject
{
    Q_OBJECT
    QTemporaryDir root;
    QString buildDir;
    QString script;
    QString confPath;
    QProcessEnvironment env;
    QHash<QString, qint64> logSizes; // log files and their sizes before the run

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

    // Ends the program as its window closing would, then waits for the script, which must end
    // the simulators.
    void endProgram(QProcess &run, const Proc &controller)
    {
        QVERIFY(::kill(controller.pid, SIGTERM) == 0);
        QVERIFY2(run.waitForFinished(60000), "the run command did not end with the program");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        buildDir = QFileInfo(QStringLiteral(ZOR_CONTROLLER_PATH)).absolutePath();
        script = QDir(QStringLiteral(ZOR_TEST_SOURCE_DIR)).filePath(QStringLiteral("../scripts/run.sh"));
        QVERIFY(QFileInfo(script).isFile());
        for (const char *sub : {"home", "config", "data", "cache", "runtime", "tmp", "dev"})
            QVERIFY(QDir(root.path()).mkpath(QString::fromLatin1(sub)));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        confPath = root.filePath(QStringLiteral("config/Zor/Controller.conf"));

        // The single-instance segment is named after the temporary folder: this test looks at the
        // one of its own program.
        qputenv("TMPDIR", QFile::encodeName(root.filePath(QStringLiteral("tmp"))));
        env = QProcessEnvironment::systemEnvironment();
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

    void cleanupTestCase()
    {
        // The program was ended by a signal: clear the segment it left, as its next start would.
        {
            SingleInstanceGuard guard(QStringLiteral("zor_shared_mem"));
            QCOMPARE(guard.acquire(), SingleInstanceGuard::Outcome::Acquired);
        }
        QVERIFY(!sharedMemoryState(QStringLiteral("zor_shared_mem")).exists);
        removeSharedMemorySemaphores(root.filePath(QStringLiteral("tmp")));
    }

    // The gauge saved its fallback (the first system port for both sensors) on a run without
    // the simulators: the next run offers the simulators all the same.
    void withoutRealSensorOffersSimulators()
    {
        writeSettings({{QStringLiteral("thickness/port_a"), QStringLiteral("ttyS0")},
                       {QStringLiteral("thickness/port_b"), QStringLiteral("ttyS0")},
                       {QStringLiteral("serial/last_port"), QStringLiteral("ttyS0")}});
        markLogs();
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("bash"), {script});
        QVERIFY(run.waitForStarted(30000));
        const pid_t shell = pid_t(run.processId());
        Reaper reaper {&run, {}};

        QTRY_VERIFY_WITH_TIMEOUT(newLog().contains(QStringLiteral("[INFO] device identity: ")) || run.state() != QProcess::Running,
                                 kStartMs);
        const QList<Proc> children = childrenOf(shell);
        const auto named = [&children](const QString &name) {
            QList<Proc> list;
            for (const Proc &p : children)
                if (p.name == name)
                    list << p;
            return list;
        };
        const QList<Proc> controller = named(QStringLiteral("zor_controller"));
        const QList<Proc> sims = named(QStringLiteral("zor_sim")) + named(QStringLiteral("zor_tg_sim"));
        reaper.started = controller + sims;
        const QString output = QString::fromLocal8Bit(run.readAllStandardOutput());
        QVERIFY2(run.state() == QProcess::Running, qPrintable(output));
        QCOMPARE(controller.size(), 1);
        QCOMPARE(named(QStringLiteral("zor_sim")).size(), 1);
        QCOMPARE(named(QStringLiteral("zor_tg_sim")).size(), 1);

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

        endProgram(run, controller.first());
        for (const Proc &p : sims)
            QVERIFY2(!runs(p), qPrintable(QStringLiteral("%1 (%2) outlived the program").arg(p.name).arg(p.pid)));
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
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("bash"), {script});
        QVERIFY(run.waitForStarted(30000));
        const pid_t shell = pid_t(run.processId());
        Reaper reaper {&run, {}};

        QTRY_VERIFY_WITH_TIMEOUT(newLog().contains(QStringLiteral("application started")) || run.state() != QProcess::Running,
                                 kStartMs);
        const QList<Proc> children = childrenOf(shell);
        reaper.started = children;
        const QString output = QString::fromLocal8Bit(run.readAllStandardOutput());
        QVERIFY2(run.state() == QProcess::Running, qPrintable(output));
        QCOMPARE(children.size(), 1);
        QCOMPARE(children.first().name, QStringLiteral("zor_controller"));
        QVERIFY2(!output.contains(QStringLiteral("simulated")), qPrintable(output));
        QCOMPARE(setting(QStringLiteral("thickness/port_a")), QStringLiteral("ttyACM0"));
        QCOMPARE(setting(QStringLiteral("thickness/port_b")), QStringLiteral("ttyUSB3"));
        endProgram(run, children.first());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_RunScript.moc"
