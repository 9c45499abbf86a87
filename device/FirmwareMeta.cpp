#include "device/FirmwareMeta.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

FirmwareMeta parseFirmwareMeta(const QByteArray &body)
{
    FirmwareMeta meta;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (!doc.isObject()) {
        meta.parseError = parseError.errorString();
        return meta;
    }
    const QJsonObject obj = doc.object();
    meta.ok = true;
    meta.sha256 = obj.value(QStringLiteral("sha256")).toString().toLower();
    meta.filename = obj.value(QStringLiteral("filename")).toString();
    meta.size = obj.value(QStringLiteral("size")).toVariant().toLongLong();
    return meta;
}
