#include "dialogs/FirmwareVersionList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {
const int kNotesShown = 60;
} // namespace

QList<FirmwareVersionEntry> firmwareVersionEntries(const QByteArray &body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    QList<QJsonObject> objects;
    for (const QJsonValue &value : doc.object().value(QStringLiteral("versions")).toArray())
        objects.append(value.toObject());

    // Newest first; toDouble() gives 0 for a missing or non-numeric upload time.
    std::stable_sort(objects.begin(), objects.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QStringLiteral("uploaded_at")).toDouble() > b.value(QStringLiteral("uploaded_at")).toDouble();
    });

    QList<FirmwareVersionEntry> entries;
    for (const QJsonObject &object : objects) {
        const QString version = object.value(QStringLiteral("version")).toString();
        const QString notes = object.value(QStringLiteral("notes")).toString().trimmed();
        const QString text = notes.isEmpty() ? version
                                             : QStringLiteral("%1  —  %2").arg(version, notes.left(kNotesShown));
        entries.append(FirmwareVersionEntry{text, notes, version, object.value(QStringLiteral("uploaded_at")).toDouble()});
    }
    return entries;
}
