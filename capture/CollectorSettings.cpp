/*
 * Reads the collector's base address, token and upload retry count from the environment on every
 * call, with defaults from ServiceSettings; the retry count also falls back to 2 for text that is
 * not a decimal number.
 */
#include "capture/CollectorSettings.h"

#include "common/ServiceSettings.h"

#include <QtGlobal>

QString collectorBaseUrl()
{
    const QString value = QString::fromUtf8(qgetenv("ZOR_COLLECTOR_BASE_URL"));
    return value.isEmpty() ? defaultCollectorBaseUrl() : value;
}

QByteArray collectorToken()
{
    const QByteArray value = qgetenv("ZOR_COLLECTOR_TOKEN");
    return value.isEmpty() ? defaultCollectorToken() : value;
}

int collectorUploadRetries()
{
    const QByteArray text = qgetenv("ZOR_COLLECTOR_UPLOAD_RETRIES");
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok, 10);
    if (text.isEmpty() || !ok)
        return 2;
    // Surrounding spaces are trimmed first, so " 15 " gives 15, then clamped to 10; "-3" gives 0.
    return int(qBound<qlonglong>(0, value, 10));
}
