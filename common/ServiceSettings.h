#pragma once

#include <QByteArray>
#include <QString>

// Addresses and access tokens of the two HTTPS services: the firmware provisioning service and
// the data collector.
//
// The environment decides first: ZOR_PROV_BASE_URL / ZOR_PROV_TOKEN (provisioning) and
// ZOR_COLLECTOR_BASE_URL / ZOR_COLLECTOR_TOKEN (collector), read again on every call. A variable
// that is unset or empty leaves the choice to the default settings, which come from conf.ini
// beside the program:
//   prov_base_url        default base address of the provisioning service
//   prov_token           default access token of the provisioning service
//   collector_base_url   default base address of the collector
//   collector_token      default access token of the collector
// Keys that are absent keep the placeholders below (no service answers there, and no token is
// sent). Tokens are never written to the log.
extern const char kDefaultProvisioningBaseUrl[];
extern const char kDefaultCollectorBaseUrl[];

// Provisioning base address: ZOR_PROV_BASE_URL (UTF-8, up to the first NUL, untrimmed) when it
// is non-empty, else the default setting. Returned unchanged; callers append paths that begin
// with "/".
QString provisioningBaseUrl();
// Provisioning token: the raw bytes of ZOR_PROV_TOKEN when non-empty, else the default setting.
QByteArray provisioningToken();

// The collector's default settings (the uploader applies its own environment variables first).
QString defaultCollectorBaseUrl();
QByteArray defaultCollectorToken();

// Reads the four default settings from the given INI file; absent keys keep the placeholders.
void loadServiceSettings(const QString &confPath);

// Test seam: fixes the provisioning defaults until the next load or override.
void setProvisioningDefaultsForTesting(const QString &baseUrl, const QByteArray &token);
