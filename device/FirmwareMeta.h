#pragma once

#include <QByteArray>
#include <QString>

// The provisioning service's firmware metadata: a JSON object with `sha256`, `filename` and
// `size`. A body that is not a JSON object is refused with the parser's reason, in Chinese.
struct FirmwareMeta
{
    bool ok = false;
    QString parseError; // why the body was refused (user text) when not ok
    QString sha256;     // lower case, as given otherwise (blanks are not removed); may be empty
    QString filename;   // may be empty
    qint64 size = 0;    // 0 when absent
};

FirmwareMeta parseFirmwareMeta(const QByteArray &body);
