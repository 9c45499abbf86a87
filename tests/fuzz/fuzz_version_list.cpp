// The provisioning service's version list: every element of `versions` gives one entry, newest
// first, whose text is the version alone or followed by at most 60 characters of its notes.
#include "FuzzSupport.h"

#include "dialogs/FirmwareVersionList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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

} // namespace

void checkVersionList(const QByteArray &input)
{
    FuzzInput in(input);
    if (in.byte() % 2 == 0) {
        const QByteArray body = in.rest();
        const QList<FirmwareVersionEntry> entries = firmwareVersionEntries(body);
        checkEntries(entries);
        FUZZ_REQUIRE(entries.size() == QJsonDocument::fromJson(body).object().value(QStringLiteral("versions")).toArray().size(),
                     QStringLiteral("entries lost or invented"));
        return;
    }

    QJsonArray versions;
    QMultiMap<double, QString> written; // upload time -> version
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
        if (shape & 4)
            object.insert(QStringLiteral("notes"), QString::fromUtf8(in.bytes(in.below(90))));
        versions.append(object);
        written.insert(at, object.value(QStringLiteral("version")).toString());
    }
    if (in.flag())
        versions.append(QJsonValue(42)); // not an object: an entry without a version
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("versions"), versions}}).toJson();
    const QList<FirmwareVersionEntry> entries = firmwareVersionEntries(body);
    checkEntries(entries);
    FUZZ_REQUIRE(entries.size() == versions.size(), QStringLiteral("%1 entries of %2").arg(entries.size()).arg(versions.size()));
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
