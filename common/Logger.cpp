/*
 * Keeps one log file per calendar day, named after the clock's date. Every log() and
 * protocolDetail() call reaches writeEntry, which takes the mutex, filters by level, switches to a
 * new day's file if the date has changed and appends one line. Before init() the level is Info and
 * protocol detail is off. Writes still land in a file even then, because ensureDailyFile resolves
 * the folder whenever none is set.
 */
#include "common/Logger.h"

#include "common/AppPaths.h"
#include "common/ConfFile.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QLocale>

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::init(const QString &confPath)
{
    QMutexLocker lock(&mutex);
    // Without conf.ini, or with an unrecognised log_level word, the level is Debug. A file that
    // lacks the detail key also leaves protocol detail on.
    LogLevel level = LogLevel::Debug;
    bool detail = true;
    const ConfFile conf = ConfFile::read(confPath);
    if (conf.exists()) {
        level = parseLevel(conf.value(QStringLiteral("log_level"), QStringLiteral("debug")), LogLevel::Debug);
        const QString key = QStringLiteral("debug_log_on_safety_ctrl");
        if (conf.contains(key)) {
            const QString text = conf.value(key).trimmed().toLower();
            // Any other text, such as "2" or "enabled", switches protocol detail off.
            detail = text == QLatin1String("1") || text == QLatin1String("true") || text == QLatin1String("yes")
                     || text == QLatin1String("on");
        }
    }
    minLevel = level;
    protocolDetailEnabled = detail;

    logDir = resolveLogDir();
    fileDate = now().date();
    filePath = QDir(logDir).filePath(
        QStringLiteral("zor_%1.log").arg(QLocale::c().toString(fileDate, QStringLiteral("yyyyMMdd"))));

    // appendLine is called directly, while the mutex taken above is still held. This skips
    // writeEntry's level check, so the start line is written even at Error.
    appendLine(LogLevel::Info, QStringLiteral("logger started, level=%1, protocol_detail=%2")
                                   .arg(levelWord(minLevel), detail ? QStringLiteral("on") : QStringLiteral("off")));
}

void Logger::log(LogLevel level, const QString &message)
{
    writeEntry(level, message);
}

void Logger::protocolDetail(const QString &message)
{
    {
        QMutexLocker lock(&mutex);
        if (minLevel != LogLevel::Debug || !protocolDetailEnabled)
            return;
    }
    writeEntry(LogLevel::Debug, message);
}

void Logger::setClockForTesting(std::function<QDateTime()> c)
{
    QMutexLocker lock(&mutex);
    clock = std::move(c);
}

void Logger::setLogDirForTesting(const QString &dir)
{
    QMutexLocker lock(&mutex);
    testLogDir = dir;
    // Clearing the folder, path and date makes the next write resolve the folder again and rebuild
    // the day's file name.
    logDir.clear();
    filePath.clear();
    fileDate = QDate();
}

QString Logger::currentFilePath() const
{
    QMutexLocker lock(&mutex);
    return filePath;
}

LogLevel Logger::parseLevel(const QString &text, LogLevel fallback)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("debug"))
        return LogLevel::Debug;
    if (word == QLatin1String("info"))
        return LogLevel::Info;
    if (word == QLatin1String("warning") || word == QLatin1String("warn"))
        return LogLevel::Warning;
    if (word == QLatin1String("error"))
        return LogLevel::Error;
    return fallback;
}

QString Logger::levelWord(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return QStringLiteral("DEBUG");
    case LogLevel::Info: return QStringLiteral("INFO");
    case LogLevel::Warning: return QStringLiteral("WARNING");
    case LogLevel::Error: return QStringLiteral("ERROR");
    }
    return QStringLiteral("INFO");
}

QDateTime Logger::now() const
{
    // With no test clock, the system's local time is used.
    return clock ? clock() : QDateTime::currentDateTime();
}

QString Logger::resolveLogDir() const
{
    if (!testLogDir.isEmpty()) {
        // Only the test folder is created here; the normal folder comes from appWorkDir.
        QDir().mkpath(testLogDir);
        return testLogDir;
    }
    return appWorkDir(QStringLiteral("log"));
}

void Logger::ensureDailyFile()
{
    const QDate today = now().date();
    // Once the clock's date moves past fileDate, the next line goes to a new file named after that
    // date; earlier files stay untouched.
    if (today == fileDate && !filePath.isEmpty())
        return;
    fileDate = today;
    if (logDir.isEmpty())
        logDir = resolveLogDir();
    filePath = QDir(logDir).filePath(QStringLiteral("zor_%1.log").arg(QLocale::c().toString(today, QStringLiteral("yyyyMMdd"))));
}

void Logger::writeEntry(LogLevel level, const QString &message)
{
    QMutexLocker lock(&mutex);
    // Levels compare by their enum numbers. At Warning (2), Debug (0) and Info (1) lines are
    // dropped.
    if (static_cast<int>(level) < static_cast<int>(minLevel))
        return;
    ensureDailyFile();
    appendLine(level, message);
}

// Caller holds the mutex. A line that cannot be written is dropped without a report.
void Logger::appendLine(LogLevel level, const QString &message)
{
    if (filePath.isEmpty())
        return;
    QFile file(filePath);
    // The file is reopened for each line, so another process moving or deleting it only loses
    // lines until the next successful open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
#ifndef Q_OS_WIN
    // Linux desktops are UTF-8; a bare C locale would otherwise turn every non-ASCII character
    // (a Chinese folder name in a path, say) into '?'.
    out.setCodec("UTF-8");
#endif
    // The message goes in last and unchanged, so a "%1" inside it stays as written.
    out << QStringLiteral("[%1] [%2] ").arg(QLocale::c().toString(now(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), levelWord(level))
        << message << '\n';
    out.flush();
    file.close();
}
