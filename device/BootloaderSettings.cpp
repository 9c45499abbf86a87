#include "device/BootloaderSettings.h"

#include "common/AppPaths.h"
#include "common/ConfFile.h"
#include "common/Logger.h"

#include <QMutex>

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

// "0x5A5A" (hexadecimal) or "23130" (decimal; a leading zero does not make it octal). Signs are
// not numbers here.
bool parseGuard(const QString &text, quint16 *guard)
{
    QString digits = text.trimmed();
    int base = 10;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        digits = digits.mid(2);
        base = 16;
    }
    if (digits.isEmpty() || digits.at(0) == QLatin1Char('+') || digits.at(0) == QLatin1Char('-'))
        return false;
    bool ok = false;
    const uint value = digits.toUInt(&ok, base);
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

// A value as long as a guard or a tag is quoted; a longer one may be anything pasted under the key
// (a token meant for another key) and is named by its length alone.
constexpr int kMaxQuotedValue = 8;

void warnInvalid(const QString &key, const QString &value, const QString &fallback)
{
    const QString shown = value.size() <= kMaxQuotedValue
                              ? QStringLiteral("value=%1").arg(value)
                              : QStringLiteral("value (%1 characters, not shown)").arg(value.size());
    Logger::instance().log(LogLevel::Warning, QStringLiteral("config %1 invalid %2, using default %3")
                                                  .arg(key, shown, fallback));
}

// Read with the rules of every other conf.ini key: key names in any case, the value taken whole.
void loadLocked(const QString &confPath)
{
    Values fresh;
    fresh.loaded = true;
    const ConfFile conf = ConfFile::read(confPath);
    const QString guardKey = QStringLiteral("boot_jump_guard");
    if (conf.contains(guardKey)) {
        const QString text = conf.value(guardKey);
        if (!parseGuard(text, &fresh.guard))
            warnInvalid(guardKey, text, QStringLiteral("0x%1").arg(kDefaultBootJumpGuard, 4, 16, QLatin1Char('0')));
    }
    const QString tagKey = QStringLiteral("boot_force_tag");
    if (conf.contains(tagKey)) {
        const QString text = conf.value(tagKey);
        if (!parseTag(text, &fresh.tag))
            warnInvalid(tagKey, text, QLatin1String(kDefaultBootForceTag));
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
