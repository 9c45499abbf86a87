// Firmware metadata from the provisioning service: a body that is not a JSON object is refused
// with a reason; an object gives back the digest (lower case), file name and size it carries.
#include "FuzzSupport.h"

#include "device/FirmwareMeta.h"

#include <QJsonDocument>
#include <QJsonObject>

void checkFirmwareMeta(const QByteArray &input)
{
    FuzzInput in(input);
    if (in.byte() % 2 == 0) {
        const QByteArray body = in.rest();
        const FirmwareMeta meta = parseFirmwareMeta(body);
        FUZZ_REQUIRE(meta.ok == QJsonDocument::fromJson(body).isObject(), QStringLiteral("object test differs"));
        FUZZ_REQUIRE(meta.ok || !meta.parseError.isEmpty(), QStringLiteral("refused without a reason"));
        FUZZ_REQUIRE(meta.sha256 == meta.sha256.toLower(), QStringLiteral("digest not lower case"));
        FUZZ_REQUIRE(meta.ok || (meta.sha256.isEmpty() && meta.filename.isEmpty() && meta.size == 0),
                     QStringLiteral("values from a refused body"));
        return;
    }

    // An object as the service writes it, with keys in any order and keys of no interest.
    const QString sha = QString::fromUtf8(in.bytes(in.below(70)));
    const QString filename = QString::fromUtf8(in.bytes(in.below(40)));
    const qint64 size = qint64(in.u32()) * (in.flag() ? 1 : 4096);
    QJsonObject object;
    const quint8 present = in.byte();
    if (present & 1)
        object.insert(QStringLiteral("sha256"), sha);
    if (present & 2)
        object.insert(QStringLiteral("filename"), filename);
    if (present & 4)
        object.insert(QStringLiteral("size"), size);
    if (present & 8)
        object.insert(QStringLiteral("notes"), QString::fromUtf8(in.rest()));
    const QByteArray body = QJsonDocument(object).toJson(in.flag() ? QJsonDocument::Compact : QJsonDocument::Indented);

    const FirmwareMeta meta = parseFirmwareMeta(body);
    FUZZ_REQUIRE(meta.ok, QStringLiteral("refused an object: %1").arg(meta.parseError));
    // JSON text cannot carry unpaired surrogates; compare with what the object itself holds.
    const QString shaHeld = object.value(QStringLiteral("sha256")).toString();
    FUZZ_REQUIRE(meta.sha256 == shaHeld.toLower(), QStringLiteral("digest differs"));
    FUZZ_REQUIRE(meta.filename == object.value(QStringLiteral("filename")).toString(), QStringLiteral("file name differs"));
    FUZZ_REQUIRE(meta.size == ((present & 4) ? size : 0), QStringLiteral("size %1, wrote %2").arg(meta.size).arg(size));
}

ZOR_FUZZ_TARGET(checkFirmwareMeta)
