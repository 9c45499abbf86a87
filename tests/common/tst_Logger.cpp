#include "common/Logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString writeConf(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("conf.ini"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

const QString kStamp = QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ");

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        Logger::instance().setClockForTesting({});
    }

    // Must run first: the logger has not been initialised yet.
    void worksBeforeInit()
    {
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(dir.filePath(QStringLiteral("log")));
        logger.log(LogLevel::Debug, QStringLiteral("debug before init"));
        logger.protocolDetail(QStringLiteral("detail before init"));
        logger.log(LogLevel::Info, QStringLiteral("info before init"));
        const QStringList lines = readLines(logger.currentFilePath());
        QCOMPARE(lines.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("\\[INFO\\] info before init$"))
                    .match(lines.first()).hasMatch());
        QVERIFY(logger.currentFilePath().startsWith(dir.filePath(QStringLiteral("log"))));
    }

    void startLine_data()
    {
        QTest::addColumn<bool>("withConf");
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<QString>("expected");
        const QString debugOn = QStringLiteral("level=DEBUG, protocol_detail=on");
        QTest::newRow("no conf.ini") << false << QByteArray() << debugOn;
        QTest::newRow("empty file") << true << QByteArray() << debugOn;
        QTest::newRow("warn with blanks") << true << QByteArray("log_level =  Warn \n") << QStringLiteral("level=WARNING, protocol_detail=on");
        QTest::newRow("warning") << true << QByteArray("log_level=warning\n") << QStringLiteral("level=WARNING, protocol_detail=on");
        QTest::newRow("unknown word") << true << QByteArray("log_level=verbose\n") << debugOn;
        QTest::newRow("capitals") << true << QByteArray("log_level=ERROR\n") << QStringLiteral("level=ERROR, protocol_detail=on");
        QTest::newRow("info") << true << QByteArray("log_level=info\n") << QStringLiteral("level=INFO, protocol_detail=on");
        QTest::newRow("detail YES") << true << QByteArray("debug_log_on_safety_ctrl=YES\n") << debugOn;
        QTest::newRow("detail true") << true << QByteArray("debug_log_on_safety_ctrl= true\n") << debugOn;
        QTest::newRow("detail 0") << true << QByteArray("debug_log_on_safety_ctrl=0\n") << QStringLiteral("level=DEBUG, protocol_detail=off");
        QTest::newRow("detail empty") << true << QByteArray("debug_log_on_safety_ctrl=\n") << QStringLiteral("level=DEBUG, protocol_detail=off");
        QTest::newRow("detail other word") << true << QByteArray("debug_log_on_safety_ctrl=enabled\n") << QStringLiteral("level=DEBUG, protocol_detail=off");
        QTest::newRow("General section") << true << QByteArray("[General]\r\nlog_level=error\r\ndebug_log_on_safety_ctrl=off\r\n")
                                         << QStringLiteral("level=ERROR, protocol_detail=off");
        QTest::newRow("other section ignored") << true << QByteArray("[serial]\nlog_level=error\n") << debugOn;
        QTest::newRow("bom and comments") << true << QByteArray("\xEF\xBB\xBF; comment\nlog_level=info\n# log_level=error\n")
                                          << QStringLiteral("level=INFO, protocol_detail=on");
    }

    void startLine()
    {
        QFETCH(bool, withConf);
        QFETCH(QByteArray, conf);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString confPath = withConf ? writeConf(dir, conf) : dir.filePath(QStringLiteral("conf.ini"));
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(dir.filePath(QStringLiteral("log")));
        logger.init(confPath);

        const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
        const QString file = logger.currentFilePath();
        QVERIFY(file.endsWith(QStringLiteral("/zor_%1.log").arg(today))
                || file.endsWith(QStringLiteral("/zor_%1.log").arg(QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyyMMdd")))));
        const QStringList lines = readLines(file);
        QCOMPARE(lines.size(), 1);
        const QRegularExpression re(QStringLiteral("^") + kStamp + QStringLiteral("\\[INFO\\] logger started, ")
                                    + QRegularExpression::escape(expected) + QStringLiteral("$"));
        QVERIFY2(re.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    void levelFilter_data()
    {
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("debug, detail on") << QByteArray("log_level=debug\n")
                                          << QStringList{"DEBUG d", "DEBUG p", "INFO i", "WARNING w", "ERROR e"};
        QTest::newRow("debug, detail off") << QByteArray("log_level=debug\ndebug_log_on_safety_ctrl=no\n")
                                           << QStringList{"DEBUG d", "INFO i", "WARNING w", "ERROR e"};
        QTest::newRow("info, detail on") << QByteArray("log_level=info\ndebug_log_on_safety_ctrl=1\n")
                                         << QStringList{"INFO i", "WARNING w", "ERROR e"};
        QTest::newRow("warning") << QByteArray("log_level=warn\n") << QStringList{"WARNING w", "ERROR e"};
        QTest::newRow("error") << QByteArray("log_level=error\n") << QStringList{"ERROR e"};
    }

    void levelFilter()
    {
        QFETCH(QByteArray, conf);
        QFETCH(QStringList, written);
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(dir.path());
        logger.init(writeConf(dir, conf));
        logger.log(LogLevel::Debug, QStringLiteral("d"));
        logger.protocolDetail(QStringLiteral("p"));
        logger.log(LogLevel::Info, QStringLiteral("i"));
        logger.log(LogLevel::Warning, QStringLiteral("w"));
        logger.log(LogLevel::Error, QStringLiteral("e"));

        QStringList lines = readLines(logger.currentFilePath());
        QVERIFY(!lines.isEmpty());
        lines.removeFirst(); // start line
        QStringList got;
        for (const QString &line : lines)
            got << line.mid(26).remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        QCOMPARE(got, written);
    }

    void messageUnchanged_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("placeholder") << 1 << QStringLiteral("value %1 stays") << QStringLiteral("[INFO] value %1 stays");
        QTest::newRow("several markers") << 2 << QStringLiteral("100% done %2 %L1") << QStringLiteral("[WARNING] 100% done %2 %L1");
        QTest::newRow("chinese") << 3 << QStringLiteral("端口 COM3 打开失败") << QStringLiteral("[ERROR] 端口 COM3 打开失败");
        QTest::newRow("unknown level as INFO") << 7 << QStringLiteral("odd level") << QStringLiteral("[INFO] odd level");
    }

    void messageUnchanged()
    {
        QFETCH(int, level);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(dir.path());
        logger.init(QString());
        logger.log(static_cast<LogLevel>(level), message);
        const QStringList lines = readLines(logger.currentFilePath());
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(1).mid(26), expected);
    }

    void midnightStartsNewFile()
    {
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        QDateTime clock(QDate(2026, 2, 13), QTime(23, 59, 59, 999));
        logger.setClockForTesting([&clock] { return clock; });
        logger.setLogDirForTesting(dir.path());
        logger.init(QString());
        logger.log(LogLevel::Info, QStringLiteral("last of the day"));
        clock = QDateTime(QDate(2026, 2, 14), QTime(0, 0, 0, 1));
        logger.log(LogLevel::Info, QStringLiteral("first of the next"));

        QCOMPARE(logger.currentFilePath(), QDir(dir.path()).filePath(QStringLiteral("zor_20260214.log")));
        const QStringList first = readLines(QDir(dir.path()).filePath(QStringLiteral("zor_20260213.log")));
        const QStringList second = readLines(logger.currentFilePath());
        QCOMPARE(first.size(), 2);
        QCOMPARE(first.at(1), QStringLiteral("[2026-02-13 23:59:59.999] [INFO] last of the day"));
        QCOMPARE(second, QStringList{QStringLiteral("[2026-02-14 00:00:00.001] [INFO] first of the next")});
    }

    void unwritableFolderDropsLines()
    {
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("file"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(blocker + QStringLiteral("/log"));
        logger.init(QString());
        logger.log(LogLevel::Error, QStringLiteral("goes nowhere"));
        QVERIFY(!QFile::exists(logger.currentFilePath()));
    }

    void threadsNeverMixLines()
    {
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        logger.setLogDirForTesting(dir.path());
        logger.init(QString());
        const int threads = 8;
        const int perThread = 400;
        const QString padding(300, QLatin1Char('x'));
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(QThread::create([&logger, t, perThread, padding] {
                for (int i = 0; i < perThread; ++i)
                    logger.log(LogLevel::Info, QStringLiteral("thread %1 line %2 %3 end").arg(t).arg(i).arg(padding));
            }));
            workers.back()->start();
        }
        for (auto &w : workers)
            QVERIFY(w->wait(120000));

        QStringList lines = readLines(logger.currentFilePath());
        QCOMPARE(lines.size(), threads * perThread + 1);
        lines.removeFirst();
        const QRegularExpression re(QStringLiteral("^") + kStamp + QStringLiteral("\\[INFO\\] thread (\\d) line (\\d+) x{300} end$"));
        std::vector<int> next(threads, 0);
        for (const QString &line : qAsConst(lines)) {
            const QRegularExpressionMatch m = re.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
            const int t = m.captured(1).toInt();
            QCOMPARE(m.captured(2).toInt(), next[t]);
            ++next[t];
        }
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_Logger.moc"
