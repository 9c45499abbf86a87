#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class TestCertificates;
class TestHttpsServer;

// Service addresses whose user information carries a password in the forms that trip address
// parsing and text redaction. Every password holds the marks "Qx" and "Secret", so that no form
// of it (as written, percent-encoded, decoded, or a piece of it) can hide in a text.

// Adds the columns userInfo (QByteArray, "user:password" as written into the address), parses
// (bool, whether the address with it is a valid URL) and reachesHost (bool, whether a request to
// it goes to the host after the "@", with the password as the user information), one row per
// password.
void addUserInfoRows();

// The address base ("https://host:port...") with "userInfo@" after its scheme.
QByteArray withUserInfo(const QString &base, const QByteArray &userInfo);

// The marks of the password found in the text; empty when there is none.
QStringList passwordTraces(const QString &text);

// Servers that echo the request they got, one row each, with the columns userInfo (QByteArray
// written before the host, "%1" standing for the server's port; empty: none), token (QByteArray,
// the bearer token) and basic (QByteArray: when set, the server first asks for Basic credentials
// and must then get these, base64 of "user:password").
void addEchoRows();

// The base address with a row's user information, the server's port filled in.
QByteArray echoBaseAddress(const QString &base, quint16 port, QByteArray userInfo);

// The realm of the Basic challenge for a row; empty: no challenge.
QByteArray echoRealm(const QByteArray &basic);

// The "Authorization" header the server must have got last for a row.
QByteArray echoedAuthorization(const QByteArray &basic, const QByteArray &token);

// The marks of a row's secrets found in the text: the password, the Basic credentials, the token.
QStringList echoedSecretTraces(const QString &text, const QByteArray &basic, const QByteArray &token);

// The text as a server writes what it got, in one of the encodings servers use: "raw",
// "percent", "form" ("+" for a blank), "json slash" (escaped "/" and non-ASCII as "\uXXXX", as
// PHP writes it), "json escapes" (every character but letters and digits as "\uXXXX", a
// character outside the BMP as a surrogate pair), "html" (entities), "json of percent" (both
// nested), "cut" (raw, cut off in the middle of the credentials), "latin-1 read" (UTF-8 read as
// Latin-1 and written again in UTF-8, as a server that read the header so echoes it). The cut
// encodings cut the secret's end inside the last piece of their encoding: "cut character" (raw,
// inside a character's UTF-8 bytes), "cut surrogate" (json escapes, inside a surrogate pair's
// low escape, or inside an escape), "cut html" (decimal references, "&#5"), "cut html bare" and
// "cut html hex bare" (references without their ";", decimal or hexadecimal, cut one letter or
// digit after a whole one: "&#64S"), "cut percent" and "cut percent lower" (inside an escape,
// "%E" or "%e").
QByteArray encodedEcho(const QByteArray &text, const QByteArray &encoding);

// Whether the encoding puts the echo into the reason phrase: "reason" (percent-encoded) or
// "reason utf-8" (its UTF-8 bytes, which the network layer reads as Latin-1).
bool echoedInReason(const QByteArray &encoding);

// Whether the encoding is one of the cut encodings above.
bool echoCutInside(const QByteArray &encoding);

// Whether a server of the encoding echoes Basic credentials only decoded, without the header
// (the reason in UTF-8, the Latin-1 reading and the cut encodings: their form of the secret is
// the only one in the text).
bool echoOnlyDecodedCredentials(const QByteArray &encoding);

// For a cut encoding: the whole encoded text from where shownChars characters before the cut
// begin, so that a reader that shows the first shownChars characters of it cuts where the
// encoding cuts.
QByteArray echoShownUpTo(const QByteArray &text, const QByteArray &encoding, int shownChars);

// Echoing servers against the secrets: columns transport (QByteArray: "https", "http" or "ipv6",
// https on ::1), userInfo (QByteArray before the host; empty: none),
// token (QByteArray), encoding (QByteArray, see encodedEcho; "reason": in the reason phrase), one
// row per pair.
void addEncodedEchoRows();

// The marks of a row's secrets found in the text, in whatever encoding it was echoed: "Secret"
// (every password, user name and token of the rows holds it), the head of the Basic credentials.
QStringList encodedEchoTraces(const QString &text, const QByteArray &userInfo);

// A listening server for a row's transport ("https", "http", "ipv6"); null when it cannot listen.
std::unique_ptr<TestHttpsServer> echoServer(const QByteArray &transport, const TestCertificates &certs);

// Addresses with Basic credentials: columns transport (QByteArray, one row set per given
// transport), userInfo (as written into the address) and credentials ("user:password" in UTF-8).
void addBasicCredentialRows(const QList<QByteArray> &transports);
