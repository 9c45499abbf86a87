// Cost of showing a long version list (about 600 KB) with the request's secrets kept out: the
// entries parsed, each version and its notes searched in every form a server may write them.
// Lists of plain notes and of notes full of escapes (JSON, percent, HTML references): 1000 long
// notes, 10000 short ones, and one entry whose notes are the whole list. Run: ./bench_version_list

#include "common/RequestSecrets.h"
#include "dialogs/FirmwareVersionList.h"

#include "MedianTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

QByteArray list(const QString &notes, int entries)
{
    QJsonArray versions;
    for (int i = 0; i < entries; ++i)
        versions.append(QJsonObject{{"version", QStringLiteral("1.%1.0").arg(i)}, {"uploaded_at", i}, {"notes", notes}});
    return QJsonDocument(QJsonObject{{"versions", versions}}).toJson(QJsonDocument::Compact);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const RequestSecrets secrets(QUrl(QStringLiteral("https://zor:Qx-Secret@h.test:8443/v1")),
                                 QByteArray("Bearer Qx/Secret+Tok3n=="));
    QString plain;
    QString escaped;
    while (plain.size() < 560)
        plain += QStringLiteral("Fixes the LUT read-back after a reset; faster flashing. ");
    while (escaped.size() < 560)
        escaped += QStringLiteral("fix \\u0041%41&#65&#x41;%2541\\\\u00e4 &amp;amp; ");
    const struct
    {
        const char *name;
        QByteArray body;
    } cases[] = {
        {"plain notes, 1000 entries", list(plain, 1000)},
        {"escapes, 1000 entries", list(escaped, 1000)},
        {"escapes, one entry", list(escaped.repeated(1000), 1)},
        {"plain notes, 10000 entries", list(plain.left(40), 10000)},
        {"escapes, 10000 entries", list(escaped.left(40), 10000)},
    };
    for (const auto &c : cases) {
        int shown = 0;
        const double ms = medianMs(3, [&] { shown = shownVersionEntries(c.body, secrets).size(); });
        std::printf("%-28s %4.0f KB, %4d entries: median %.0f ms\n", c.name, c.body.size() / 1024.0, shown, ms);
    }
    return 0;
}
