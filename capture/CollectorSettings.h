#pragma once

#include <QByteArray>
#include <QString>

// Where capture uploads go and how often a failed one is tried again. Each value is read from
// the environment at the moment it is needed; unset or empty variables fall back to the default
// settings of common/ServiceSettings.h (conf.ini beside the program).

// ZOR_COLLECTOR_BASE_URL decoded as UTF-8 when set and not empty, else the default base address.
// Returned as is: no slash is added or removed.
QString collectorBaseUrl();

// The raw bytes of ZOR_COLLECTOR_TOKEN when set and not empty, else the default token.
QByteArray collectorToken();

// ZOR_COLLECTOR_UPLOAD_RETRIES: retries after the first attempt, a decimal integer clamped to
// 0..10; 2 when unset, empty or not a number.
int collectorUploadRetries();
