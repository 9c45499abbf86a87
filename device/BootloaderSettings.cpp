#include "device/BootloaderSettings.h"

#include "common/AppPaths.h"
#include "common/Logger.h"

#include <QMutex>
#include <QSettings>

namespace {

struct Values
{
    bool loaded = false;
    quint16 guard = kDefaultBootJumpGuard;
    QByteArray tag = QByteArray(kDefaultBootForceTag);
};

QMutex &settingsMutex()
{
    static QMutex mutex;
    return mutex;
}

Values &values()
{
    static Values v;
    return v;
}

bool parseGuard(const QString &text, quint16 *guard)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 0);  // base 0: "0x5A5A" or decimal
    if (!ok || value > 0xFFFF)
        return false;
    *guard = quint16(value);
    return true;
}

bool parseTag(const QString &text, QByteArray *tag)
{
    if (text.size() != 4)
        return false;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    *tag = text.toLatin1();
    return true;
}

void loadLocked(const QString &confPath)
{
    Values fresh;
    fresh.loaded = true;
    QSettings ini(confPath, QSettings::IniFormat);
    if (ini.contains(QStringLiteral("boot_jump_guard"))) {
        const QString text = ini.value(QStringLiteral("boot_jump_guard")).toString();
        if (!parseGuard(text, &fresh.guard)) {
            Logger::instance().log(LogLevel::Warning,
                                   QStringLiteral("config boot_jump_guard invalid value=%1, using default 0x%2")
                                       .arg(text)
                                       .arg(kDefaultBootJumpGuard, 4, 16, QLatin1Char('0')));
        }
    }
    if (ini.contains(QStringLiteral("boot_force_tag"))) {
        const QString text = ini.value(QStringLiteral("boot_force_tag")).toString();
        if (!parseTag(text, &fresh.tag)) {
            Logger::instance().log(LogLevel::Warning,
                                   QStringLiteral("config boot_force_tag invalid value=%1, using default %2")
                                       .arg(text, QLatin1String(kDefaultBootForceTag)));
        }
    }
    values() = fresh;
}

const Values &current()
{
    if (!values().loaded)
        loadLocked(appDirPath() + QStringLiteral("/conf.ini"));
    return values();
}

} // namespace

quint16 bootJumpGuard()
{
    QMutexLocker lock(&settingsMutex());
    return current().guard;
}

QByteArray bootForceTag()
{
    QMutexLocker lock(&settingsMutex());
    return current().tag;
}

void loadBootloaderSettings(const QString &confPath)
{
    QMutexLocker lock(&settingsMutex());
    loadLocked(confPath);
}

void setBootloaderSettingsForTesting(quint16 guard, const QByteArray &tag)
{
    QMutexLocker lock(&settingsMutex());
    values().loaded = true;
    values().guard = guard;
    values().tag = tag;
}
