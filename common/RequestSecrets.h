#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkRequest;

// The secrets one request carries, and texts built from its reply with them taken out: the
// user information of its address in every form the network layer or a server may quote it
// (encoded, decoded, as Basic credentials in base64), the whole text before the address's last
// "@" (an unencoded "/", "?" or "#" in a password leaves that part in the host, port or path),
// and the bearer token of its "Authorization" header. A reply is outside input: whatever it
// echoes, no secret reaches a message or the log.
class RequestSecrets
{
public:
    explicit RequestSecrets(const QNetworkRequest &request);
    explicit RequestSecrets(const QUrl &address, const QByteArray &authorization = QByteArray());

    // The text without any secret: "user:password@" goes, anything else secret becomes "***",
    // and so does the value of an "Authorization" header quoted in it; an address quoted in it
    // ("scheme://...@...") loses what stands before its last "@".
    QString clean(const QString &text) const;

    // The first maxBytes bytes of a reply body decoded as UTF-8, cleaned, on one line (each run of
    // line breaks becomes one blank). A secret that the cut would split is taken out whole.
    QString bodyExcerpt(const QByteArray &body, int maxBytes) const;

private:
    void addAddress(const QUrl &address);
    void addRendering(const QString &text);
    void addCredentials(const QString &user, const QString &password);

    QStringList removed; // "user:password@" forms, taken out
    QStringList hidden;  // passwords, credentials, tokens: become "***"
};
