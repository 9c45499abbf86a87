#pragma once

#include <QDate>
#include <QDateTime>
#include <QMutex>
#include <QString>

#include <functional>

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Process-wide daily log file; every thread may write lines.
class Logger
{
public:
    static Logger &instance();

    void init(const QString &confPath);
    void log(LogLevel level, const QString &message);
    void protocolDetail(const QString &message);

    // Test seam: the clock used for line times and the day's file; an empty function restores the system clock.
    void setClockForTesting(std::function<QDateTime()> clock);
    // Test seam: the folder of the log files.
    void setLogDirForTesting(const QString &dir);
    QString currentFilePath() const;

private:
    Logger() = default;
    static LogLevel parseLevel(const QString &text, LogLevel fallback);
    void ensureDailyFile();
    void writeEntry(LogLevel level, const QString &message);
    QDateTime now() const;

    mutable QMutex mutex;
    LogLevel minLevel = LogLevel::Info;
    bool protocolDetailEnabled = false;
    QString logDir;
    QString filePath;
    QDate fileDate;
    std::function<QDateTime()> clock;
};
