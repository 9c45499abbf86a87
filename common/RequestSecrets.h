#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "common/SecretMatcher.h"

// The secrets one request carries, and texts built from its reply with them kept out: the user
// information of its address in every form (user name alone, password, both, encoded, decoded,
// as Basic credentials in base64; for an address that does not parse, whatever stands before its
// last "@"-like mark), the text a password with an unencoded "/", "?" or "#" left in the path,
// the value of its "Authorization" header (the bearer token), and the service's configured token
// whether it was sent or not.
//
// Everything a server sends is outside input, and a server may write a secret it got in any of
// the encodings servers use: percent or form encoding, JSON string escapes, HTML entities, and
// those nested. A server text (body, reason phrase, error string, a field of a good reply) is
// decoded in every such way and searched for each secret, and for a secret's head where the
// text ends (a body cut off in the middle of one). A secret shorter than eight characters counts
// as a whole word only; one shorter than four only when it is a password or a token. A text that holds any is withheld whole: it
// becomes withheldNote(), never a text with a piece taken out.
class RequestSecrets
{
public:
    explicit RequestSecrets(const QNetworkRequest &request);
    explicit RequestSecrets(const QUrl &address, const QByteArray &authorization = QByteArray());

    // The request attribute that keeps the service address as configured, user information
    // included, when the request itself goes out without it (see applyAuthHeaders).
    static QNetworkRequest::Attribute addressAttribute();

    // The request attribute that keeps the configured token of the service, a secret of every
    // request to it whether or not it went out (it is withheld over plain http and where the
    // address carries credentials of its own).
    static QNetworkRequest::Attribute tokenAttribute();

    // The note that stands for a withheld text.
    static QString withheldNote();

    // A text of the network layer or of the server. The request's own address, as the network
    // layer quotes it, is shown without user information; a text that still holds a secret in
    // any form becomes withheldNote(). Of an address with other credentials quoted in it, the
    // part before its last "@" goes, and so does the value of a quoted "Authorization" header.
    QString clean(const QString &text) const;

    // The first maxBytes bytes of a reply body decoded as UTF-8, cleaned, on one line (each run of
    // line breaks becomes one blank).
    QString bodyExcerpt(const QByteArray &body, int maxBytes) const;

    // Whether the server text holds a secret, whole or (at its end) its head, in any decoding.
    bool holdsSecret(const QString &text) const;

private:
    void addAddress(const QUrl &address);
    void addAddressText(const QString &text, bool unparsed);
    void addUserInfo(const QString &user, const QString &password);
    // A value of fewer than four characters is searched alone only when it is the credential
    // itself (a password, a token, a user name without a password), never as a user name beside
    // a password: as a whole word.
    void addSecret(const QString &value, bool credential = false);
    void addToken(const QByteArray &token);
    void finish();
    QString withoutOwnAddress(const QString &text, bool forScan) const;

    QStringList secrets;    // every form, longest first
    QStringList renderings; // the request's address as the network layer may quote it
    // Any secret anywhere in a text, and any secret's head (at least four characters) at a
    // text's end, each character as written or as an HTML reference (see SecretMatcher).
    SecretMatcher matcher;
    int longestSecret = 0;
    QStringList ownRenderings; // renderings, longest first
    QStringList ownParts;      // the request's own address and path as shown, where they hold no secret
};
