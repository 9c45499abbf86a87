/*
 * Resolves the service addresses and tokens: the provisioning getters read their environment
 * variable on every call and fall back to the defaults, while the collector getters use the
 * defaults alone. The defaults are one process-wide Defaults guarded by one mutex. The first
 * getter that finds them unloaded reads conf.ini beside the program; loadServiceSettings or the
 * test seam replace them later.
 */
#include "common/ServiceSettings.h"

#include "common/AppPaths.h"
#include "common/ConfFile.h"

#include <QMutex>

const char kDefaultProvisioningBaseUrl[] = "https://provisioning.example.invalid";
const char kDefaultCollectorBaseUrl[] = "https://collector.example.invalid";

namespace {

struct Defaults
{
    bool loaded = false;
    QString provBase = QString::fromLatin1(kDefaultProvisioningBaseUrl);
    QByteArray provToken;
    QString collectorBase = QString::fromLatin1(kDefaultCollectorBaseUrl);
    QByteArray collectorToken;
};

QMutex &defaultsMutex()
{
    static QMutex mutex;
    return mutex;
}

Defaults &defaults()
{
    static Defaults d;
    return d;
}

// The caller holds the mutex. Builds a fresh set from the placeholders and assigns it whole, so a
// reload also drops any earlier test override. An empty or absent key yields the placeholder
// address or an empty token.
void loadLocked(const QString &confPath)
{
    Defaults fresh;
    fresh.loaded = true;
    const ConfFile conf = ConfFile::read(confPath);
    const auto text = [&conf](const char *key, const QString &fallback) {
        const QString value = conf.value(QLatin1String(key));
        return value.isEmpty() ? fallback : value;
    };
    fresh.provBase = text("prov_base_url", fresh.provBase);
    fresh.provToken = text("prov_token", QString()).toUtf8();
    fresh.collectorBase = text("collector_base_url", fresh.collectorBase);
    fresh.collectorToken = text("collector_token", QString()).toUtf8();
    defaults() = fresh;
}

Defaults current()
{
    QMutexLocker lock(&defaultsMutex());
    if (!defaults().loaded)
        loadLocked(appDirPath() + QStringLiteral("/conf.ini"));
    return defaults();
}

} // namespace

QString provisioningBaseUrl()
{
    const QByteArray raw = qgetenv("ZOR_PROV_BASE_URL");
    // A value such as "ab\0cd" keeps "ab"; one that starts with NUL counts as empty and falls back
    // to the default.
    const int nul = raw.indexOf('\0');
    const QString value = QString::fromUtf8(nul >= 0 ? raw.left(nul) : raw);
    return value.isEmpty() ? current().provBase : value;
}

QByteArray provisioningToken()
{
    const QByteArray value = qgetenv("ZOR_PROV_TOKEN");
    return value.isEmpty() ? current().provToken : value;
}

QString defaultCollectorBaseUrl()
{
    return current().collectorBase;
}

QByteArray defaultCollectorToken()
{
    return current().collectorToken;
}

void loadServiceSettings(const QString &confPath)
{
    QMutexLocker lock(&defaultsMutex());
    loadLocked(confPath);
}

void setProvisioningDefaultsForTesting(const QString &baseUrl, const QByteArray &token)
{
    QMutexLocker lock(&defaultsMutex());
    // Loads first and sets loaded, so a later lazy load cannot overwrite the override.
    if (!defaults().loaded)
        loadLocked(appDirPath() + QStringLiteral("/conf.ini"));
    defaults().provBase = baseUrl;
    defaults().provToken = token;
}
