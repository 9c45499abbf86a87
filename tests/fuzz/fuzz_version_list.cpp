// The provisioning service's version list: every element of `versions` gives one entry, newest
// first, whose text is the version alone or followed by the first 60 characters of its notes
// (trimmed).
#include "FuzzSupport.h"

#include "common/RequestSecrets.h"
#include "dialogs/FirmwareVersionList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// The text an entry must show for a version and its notes as written.
QString shownText(const QString &version, const QString &notes)
{
    const QString trimmed = notes.trimmed();
    return trimmed.isEmpty() ? version : version + QStringLiteral("  —  ") + trimmed.left(60);
}

// Entries against the objects they came from, as a multiset of texts (the order is checked apart).
void checkTexts(const QList<FirmwareVersionEntry> &entries, QStringList wanted)
{
    QStringList shown;
    for (const FirmwareVersionEntry &e : entries)
        shown << e.text;
    shown.sort();
    wanted.sort();
    for (int i = 0; i < qMin(shown.size(), wanted.size()); ++i)
        FUZZ_REQUIRE(shown.at(i) == wanted.at(i), QStringLiteral("shown '%1', written '%2'").arg(shown.at(i), wanted.at(i)));
    FUZZ_REQUIRE(shown.size() == wanted.size(), QStringLiteral("%1 texts for %2 versions").arg(shown.size()).arg(wanted.size()));
}

void checkEntries(const QList<FirmwareVersionEntry> &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        const FirmwareVersionEntry &e = entries.at(i);
        FUZZ_REQUIRE(i == 0 || !(entries.at(i - 1).uploadedAt < e.uploadedAt), QStringLiteral("not newest first at %1").arg(i));
        FUZZ_REQUIRE(e.text.startsWith(e.version), QStringLiteral("text does not start with the version"));
        const QString tail = e.text.mid(e.version.size());
        FUZZ_REQUIRE(tail.isEmpty() || (tail.startsWith(QStringLiteral("  —  ")) && tail.size() <= 5 + 60),
                     QStringLiteral("text tail %1").arg(tail));
    }
}

const QString kToken = QStringLiteral("Qx/Secret+Tok3n==");

// The list as shown to a request that sent the token: one item per entry, none showing the token,
// and an entry that holds it shows no part of it that held it.
void checkShown(const QByteArray &body, const QList<FirmwareVersionEntry> &entries)
{
    static const RequestSecrets secrets(QUrl(QStringLiteral("https://h.test/v1")), "Bearer " + kToken.toUtf8());
    const QList<ShownVersion> shown = shownVersionEntries(body, secrets);
    FUZZ_REQUIRE(shown.size() == entries.size(), QStringLiteral("%1 shown of %2").arg(shown.size()).arg(entries.size()));
    for (int i = 0; i < shown.size(); ++i) {
        FUZZ_REQUIRE(!shown.at(i).text.contains(kToken), QStringLiteral("token shown: %1").arg(shown.at(i).text));
        if (entries.at(i).version.contains(kToken))
            FUZZ_REQUIRE(!shown.at(i).version.isValid(), QStringLiteral("a version holding the token can be chosen"));
        else if (entries.at(i).notes.left(4096).contains(kToken))
            FUZZ_REQUIRE(shown.at(i).text == entries.at(i).version + QStringLiteral("  —  ") + RequestSecrets::withheldNote(),
                         QStringLiteral("notes with the token shown as '%1'").arg(shown.at(i).text));
    }
}

} // namespace

void checkVersionList(const QByteArray &input)
{
    FuzzInput in(input);
    if (in.byte() % 2 == 0) {
        const QByteArray body = in.rest();
        const QList<FirmwareVersionEntry> entries = firmwareVersionEntries(body);
        checkEntries(entries);
        const QJsonArray versions = QJsonDocument::fromJson(body).object().value(QStringLiteral("versions")).toArray();
        FUZZ_REQUIRE(entries.size() == versions.size(), QStringLiteral("entries lost or invented"));
        QStringList wanted;
        for (const QJsonValue &value : versions) {
            const QJsonObject object = value.toObject();
            wanted << shownText(object.value(QStringLiteral("version")).toString(),
                                object.value(QStringLiteral("notes")).toString());
        }
        checkTexts(entries, wanted);
        checkShown(body, entries);
        return;
    }

    QJsonArray versions;
    QMultiMap<double, QString> written; // upload time -> version
    QStringList texts;                  // what each version must show
    const int count = in.below(12);
    for (int i = 0; i < count; ++i) {
        QJsonObject object;
        const QString version = QStringLiteral("v%1-%2").arg(i).arg(QString::fromUtf8(in.bytes(in.below(6))));
        object.insert(QStringLiteral("version"), version);
        const quint8 shape = in.byte();
        double at = 0;
        if (shape & 1) {
            at = double(in.u32()) / (shape & 2 ? 1 : 1000);
            object.insert(QStringLiteral("uploaded_at"), at);
        } else if (shape & 2) {
            object.insert(QStringLiteral("uploaded_at"), QStringLiteral("yesterday"));
        }
        QString notes;
        if (shape & 4) {
            notes = QString::fromUtf8(in.bytes(in.below(90)));
            // Blanks around the notes are not shown; a note of blanks alone is no note.
            if (shape & 8)
                notes = QStringLiteral("  ") + notes + QStringLiteral(" \t");
            // A server that echoes the request's token in the notes, near or far past their cut.
            if (shape & 16)
                notes.insert(in.below(notes.size() + 1), (shape & 32 ? QString(70, QLatin1Char('x')) : QString()) + kToken);
            object.insert(QStringLiteral("notes"), notes);
        }
        texts << shownText(version, notes);
        versions.append(object);
        written.insert(at, object.value(QStringLiteral("version")).toString());
    }
    if (in.flag()) {
        versions.append(QJsonValue(42)); // not an object: an entry without a version
        texts << QString();
    }
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson();
    const QList<FirmwareVersionEntry> entries = firmwareVersionEntries(body);
    checkEntries(entries);
    FUZZ_REQUIRE(entries.size() == versions.size(), QStringLiteral("%1 entries of %2").arg(entries.size()).arg(versions.size()));
    checkTexts(entries, texts);
    checkShown(body, entries);
    QMultiMap<double, QString> listed;
    for (const FirmwareVersionEntry &e : entries) {
        if (!e.version.isEmpty())
            listed.insert(e.uploadedAt, e.version);
    }
    FUZZ_REQUIRE(listed.size() == written.size(), QStringLiteral("versions lost"));
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        FUZZ_REQUIRE(listed.contains(it.key(), it.value()), QStringLiteral("version %1 lost").arg(it.value()));
}

ZOR_FUZZ_TARGET(checkVersionList)
