#pragma once

#include <QDate>
#include <QDateTime>
#include <QMutex>
#include <QString>

#include <functional>

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Process-wide daily log file "log/zor_yyyyMMdd.log" beside the program; every thread may write
// lines. Each line is written synchronously under the mutex: the file is opened for appending,
// the line written and the file closed again, so lines of different threads never mix.
class Logger
{
public:
    static Logger &instance();

    // Reads log_level and debug_log_on_safety_ctrl from conf.ini, prepares today's file and
    // writes the start line whatever the level.
    void init(const QString &confPath);
    void log(LogLevel level, const QString &message);
    // Step-by-step traces of the device link: written at Debug, only when the level is Debug
    // and the protocol-detail switch is on.
    void protocolDetail(const QString &message);

    // Test seam: the clock used for line times and the day's file; an empty function restores the system clock.
    void setClockForTesting(std::function<QDateTime()> clock);
    // Test seam: the folder of the log files, also used by a later init(); empty restores the
    // folder beside the program.
    void setLogDirForTesting(const QString &dir);
    QString currentFilePath() const;

private:
    Logger() = default;
    static LogLevel parseLevel(const QString &text, LogLevel fallback);
    static QString levelWord(LogLevel level);
    void ensureDailyFile();
    void writeEntry(LogLevel level, const QString &message);
    void appendLine(LogLevel level, const QString &message);
    QString resolveLogDir() const;
    QDateTime now() const;

    mutable QMutex mutex;
    LogLevel minLevel = LogLevel::Info;
    bool protocolDetailEnabled = false;
    QString logDir;
    QString filePath;
    QDate fileDate;
    QString testLogDir;
    std::function<QDateTime()> clock;
};
