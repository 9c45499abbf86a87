#include "dialogs/FirmwareVersionList.h"

#include "common/RequestSecrets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {
const int kNotesShown = 60;
// How far past what the list shows the notes are searched for a secret the cut would split.
const int kNotesSearchMargin = 4 * 1024;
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

QList<ShownVersion> shownVersionEntries(const QByteArray &body, const RequestSecrets &secrets)
{
    QList<ShownVersion> shown;
    for (const FirmwareVersionEntry &entry : firmwareVersionEntries(body)) {
        if (secrets.holdsSecret(entry.version)) {
            shown.append({RequestSecrets::withheldNote(), QVariant(),
                          QStringLiteral("[online_upgrade] version list entry withheld: it holds a credential")});
        } else if (secrets.holdsSecret(entry.notes.left(kNotesShown + kNotesSearchMargin))
                   || (entry.notes.size() > kNotesShown && secrets.holdsSecret(entry.text))) {
            // The cut text too: a cut may end in the head of a secret. (Notes shown whole are
            // searched as they are.)
            shown.append({QStringLiteral("%1  —  %2").arg(entry.version, RequestSecrets::withheldNote()), entry.version,
                          QStringLiteral("[online_upgrade] notes of version %1 withheld: they hold a credential")
                              .arg(entry.version)});
        } else {
            shown.append({entry.text, entry.version, QString()});
        }
    }
    return shown;
}
