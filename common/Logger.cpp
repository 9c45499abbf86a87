#include "common/Logger.h"

#include "common/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

Logger &Logger::instance()
{
    static Logger logger;
    return logger;
}

void Logger::init(const QString &confPath)
{
    Q_UNUSED(confPath);
    QMutexLocker lock(&mutex);
    minLevel = LogLevel::Debug;
    protocolDetailEnabled = true;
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
    logDir = dir;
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
    Q_UNUSED(text);
    return fallback;
}

QDateTime Logger::now() const
{
    return clock ? clock() : QDateTime::currentDateTime();
}

void Logger::ensureDailyFile()
{
    const QDate today = now().date();
    if (today == fileDate && !filePath.isEmpty())
        return;
    fileDate = today;
    if (logDir.isEmpty()) {
        logDir = appDirPath() + QStringLiteral("/log");
        QDir().mkpath(logDir);
    }
    filePath = QDir(logDir).filePath(QStringLiteral("zor_%1.log").arg(today.toString(QStringLiteral("yyyyMMdd"))));
}

void Logger::writeEntry(LogLevel level, const QString &message)
{
    QMutexLocker lock(&mutex);
    if (static_cast<int>(level) < static_cast<int>(minLevel))
        return;
    ensureDailyFile();
    if (filePath.isEmpty())
        return;
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    static const char *words[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    const int idx = static_cast<int>(level);
    const QString word = QString::fromLatin1(idx >= 0 && idx <= 3 ? words[idx] : "INFO");
    QTextStream out(&file);
    out << QStringLiteral("[%1] [%2] ").arg(now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), word)
        << message << '\n';
}
