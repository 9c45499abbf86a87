/*
 * Holds the process-wide settings read from a key-value config file. load resets every value to
 * its default under the mutex and then fills in what the file gives. Each getter copies one value
 * under the same mutex, so a reader on another thread never sees a half-written string. Calling
 * load again starts from the defaults, so keys missing from the new file do not keep their earlier
 * values.
 */
#include "common/AppConfig.h"

#include "common/ConfFile.h"
#include "common/Logger.h"

AppConfig &AppConfig::instance()
{
    static AppConfig config;
    return config;
}

void AppConfig::load(const QString &confPath)
{
    // Resetting first means that a missing file or key leaves the default, not the value from an
    // earlier load.
    QMutexLocker lock(&mutex);
    modelValue.clear();
    loaderVerValue.clear();
    userVerValue.clear();
    measureRangeValue = 0;
    directionValue = QStringLiteral("pos");
    brandValue = QStringLiteral("ZOR");

    const ConfFile conf = ConfFile::read(confPath);
    if (!conf.exists())
        return;
    // Every reader of the file drops the same keys; the start-up load names them once, the first
    // ones each on a line of its own and the rest in one count, so a damaged file cannot flood
    // the log.
    const QStringList warnings = conf.warnings();
    // For example, with 25 warnings, 20 are logged one by one, followed by "5 more lines ignored,
    // not listed".
    const int listed = qMin(warnings.size(), kListedConfigWarnings);
    for (int i = 0; i < listed; ++i)
        Logger::instance().log(LogLevel::Warning, warnings.at(i));
    if (warnings.size() > listed)
        Logger::instance().log(LogLevel::Warning, QStringLiteral("config: %1 more lines ignored, not listed")
                                                      .arg(warnings.size() - listed));

    modelValue = conf.value(QStringLiteral("model")).trimmed();
    loaderVerValue = conf.value(QStringLiteral("loader_ver")).trimmed();
    userVerValue = conf.value(QStringLiteral("user_ver")).trimmed();

    bool ok = false;
    // A value that does not parse as an integer, such as "abc", gives 0, the same as an absent
    // key.
    const int range = conf.value(QStringLiteral("measure_range"), QStringLiteral("0")).trimmed().toInt(&ok);
    measureRangeValue = ok ? range : 0;

    const QString direction = conf.value(QStringLiteral("direction"), QStringLiteral("pos")).trimmed().toLower();
    // Only "neg" (any case, surrounding spaces ignored) gives "neg"; anything else, such as
    // "negative", becomes "pos".
    directionValue = direction == QLatin1String("neg") ? QStringLiteral("neg") : QStringLiteral("pos");

    const QString brand = conf.value(QStringLiteral("brand"), QStringLiteral("ZOR")).trimmed();
    // An empty value falls back to the default, so brand() never returns an empty string.
    brandValue = brand.isEmpty() ? QStringLiteral("ZOR") : brand;
}

QString AppConfig::model() const { QMutexLocker l(&mutex); return modelValue; }
QString AppConfig::loaderVer() const { QMutexLocker l(&mutex); return loaderVerValue; }
QString AppConfig::userVer() const { QMutexLocker l(&mutex); return userVerValue; }
int AppConfig::measureRange() const { QMutexLocker l(&mutex); return measureRangeValue; }
QString AppConfig::direction() const { QMutexLocker l(&mutex); return directionValue; }
QString AppConfig::brand() const { QMutexLocker l(&mutex); return brandValue; }
