// Cost of keeping a request's secrets out of a server text (textWithoutUserInfo: the secrets of
// the address gathered anew, then every decoding of the text searched), on texts of 1, 4 and
// 64 KiB: plain English, a text full of escapes (JSON, percent, HTML references), and one that
// ends with the password written in HTML references without ";" (found, so withheld). For an
// address with a short password and a bearer token, one with a non-ASCII password, and one with
// a password of 63 characters. Run: ./bench_secret_filter

#include "common/AddressText.h"
#include "common/RequestSecrets.h"

#include "MedianTime.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

namespace {

QString filled(const QString &piece, int size)
{
    QString out;
    while (out.size() < size)
        out += piece;
    return out.left(size);
}

// The password as a careless server writes it: every character a decimal reference without ";".
QString bareReferences(const QString &text)
{
    QString out;
    for (const uint c : text.toUcs4())
        out += QStringLiteral("&#%1").arg(c);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString longPassword = QStringLiteral("Qx-Secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNO");
    const struct
    {
        const char *name;
        QUrl address;
        QByteArray authorization;
        QString password;
    } addresses[] = {
        {"password and token", QUrl(QStringLiteral("https://zor:Qx-Secret@h.test:8443/v1")), "Bearer Qx/Secret+Tok3n==",
         QStringLiteral("Qx-Secret")},
        {"non-ASCII password", QUrl(QStringLiteral("https://zor.invalid:Qx%E5%AF%86%C3%A4Secret@h.test:8443/v1")),
         QByteArray(), QStringLiteral("Qx\u5bc6\u00e4Secret")},
        {"63-character password", QUrl(QStringLiteral("https://zor:%1@h.test:8443/v1").arg(longPassword)), QByteArray(),
         longPassword},
    };
    std::printf("%-22s %-16s %6s %12s %12s\n", "address", "text", "KiB", "filter ms", "clean ms");
    for (const auto &a : addresses) {
        const RequestSecrets secrets(a.address, a.authorization);
        for (const int kib : {1, 4, 64}) {
            const int size = kib * 1024;
            const QString plain = filled(QStringLiteral("Error transferring https://h.test:8443/v1 - server replied: "
                                                        "Service Unavailable; try again later. "),
                                         size);
            const QString escaped = filled(QStringLiteral("fix \\u0041%41&#65&#x41;%2541\\\\u00e4 &amp;amp; +x "), size);
            const QString echo = plain.left(size - bareReferences(a.password).size()) + bareReferences(a.password);
            const struct
            {
                const char *name;
                const QString &text;
            } texts[] = {{"plain", plain}, {"escapes", escaped}, {"password at end", echo}};
            for (const auto &t : texts) {
                QString out;
                const double filter = medianMs(5, [&] { out = textWithoutUserInfo(t.text, a.address); });
                const double clean = medianMs(5, [&] { out = secrets.clean(t.text); });
                std::printf("%-22s %-16s %6d %12.2f %12.2f%s\n", a.name, t.name, kib, filter, clean,
                            out == RequestSecrets::withheldNote() ? "  (withheld)" : "");
            }
        }
    }
    return 0;
}
