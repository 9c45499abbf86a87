#include "common/RequestSecrets.h"

#include "common/AddressText.h"
#include "common/ServerTextForms.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

const QString kSchemeMark = QStringLiteral("://");

// Shorter values are not searched alone, unless they are the credential itself.
constexpr int kMinSecret = 4;

// A shorter secret counts only as a whole word: a user "admin" is no secret of "administrator".
constexpr int kWholeWordBelow = 8;

// A head this long at the end of a text counts as a cut-off secret; shorter ones are too common.
constexpr int kMinHead = 4;

// Secrets are short; a body is searched this far beyond its excerpt, so that a secret the cut
// would split is recognised whole.
constexpr int kExcerptMargin = 4 * 1024;

const QUrl::ComponentFormattingOptions kParts[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded};

// The form as valid UTF-16, as the search reads it by characters: a high surrogate cut off at
// the end (the rest of the pair was cut) goes, any other lone half becomes U+FFFD.
QString matchable(const QString &form)
{
    int i = 0;
    while (i < form.size() && !form.at(i).isSurrogate())
        ++i;
    if (i == form.size())
        return form;
    QString out = form;
    for (; i < out.size(); ++i) {
        if (out.at(i).isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (out.at(i).isSurrogate()) {
            if (i + 1 == out.size() && out.at(i).isHighSurrogate()) {
                out.chop(1);
                break;
            }
            out[i] = QChar(0xFFFD);
        }
    }
    return out;
}

} // namespace

QNetworkRequest::Attribute RequestSecrets::addressAttribute()
{
    return QNetworkRequest::Attribute(QNetworkRequest::User + 1);
}

QNetworkRequest::Attribute RequestSecrets::tokenAttribute()
{
    return QNetworkRequest::Attribute(QNetworkRequest::User + 2);
}

QString RequestSecrets::withheldNote()
{
    return QStringLiteral("（内容含有凭据，已隐去）");
}

RequestSecrets::RequestSecrets(const QNetworkRequest &request)
    : RequestSecrets(request.url(), request.rawHeader("Authorization"))
{
    const QVariant configured = request.attribute(addressAttribute());
    if (configured.isValid())
        addAddress(configured.toUrl());
    // The configured token is a secret even where it was withheld: a server may know it anyway
    // and echo it.
    addToken(request.attribute(tokenAttribute()).toByteArray());
    finish();
}

void RequestSecrets::addToken(const QByteArray &token)
{
    // A token of blanks only is no secret, as an empty one is not.
    if (token.trimmed().isEmpty())
        return;
    for (const QString &value : {QString::fromUtf8(token), QString::fromLatin1(token)}) {
        addSecret(value, true);
        addSecret(value.trimmed(), true);
        addSecret(QStringLiteral("Bearer ") + value);
    }
}

RequestSecrets::RequestSecrets(const QUrl &address, const QByteArray &authorization)
{
    addAddress(address);
    if (!authorization.isEmpty()) {
        // The header's value as a whole, and the token or credentials after the scheme word,
        // with and without the blanks it was sent with.
        // A header without credentials ("Bearer " of an empty token) holds no secret: its scheme
        // word is an ordinary word of server texts.
        for (const QString &value : {QString::fromUtf8(authorization), QString::fromLatin1(authorization)}) {
            const int blank = value.indexOf(QLatin1Char(' '));
            const QString credentials = blank >= 0 ? value.mid(blank + 1) : value;
            if (credentials.trimmed().isEmpty())
                continue;
            addSecret(value);
            addSecret(value.trimmed());
            if (blank >= 0) {
                addSecret(credentials, true);
                addSecret(credentials.trimmed(), true);
            }
        }
    }
    finish();
}

void RequestSecrets::addSecret(const QString &value, bool credential)
{
    // A user name this short beside a password stands in any text by chance ("zor"): it is
    // searched only as part of a longer form (the pair "user:password", the Basic credentials).
    if (value.isEmpty() || (value.size() < kMinSecret && !credential) || secrets.contains(value))
        return;
    secrets.append(value);
}

void RequestSecrets::finish()
{
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    longestSecret = 0;
    for (const QString &secret : qAsConst(secrets))
        longestSecret = qMax(longestSecret, secret.size());
    matcher = SecretMatcher(secrets, kMinHead, kWholeWordBelow);

    // The request's own address as shown, and the parts of it that hold no secret (taken out of
    // a text before it is searched).
    ownRenderings = renderings;
    std::sort(ownRenderings.begin(), ownRenderings.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    ownParts.clear();
    for (const QString &rendering : ownRenderings) {
        const QString shown = addressWithoutUserInfo(rendering);
        const QUrl url(shown);
        for (const QString &part : {shown, url.path(QUrl::FullyEncoded), url.path(QUrl::FullyDecoded)}) {
            bool safe = part.size() > 1;
            for (const QString &secret : secrets)
                safe = safe && !part.contains(secret);
            if (safe)
                ownParts << part;
        }
    }
}

void RequestSecrets::addAddress(const QUrl &address)
{
    const QString text = addressText(address);
    if (!text.isEmpty() && !renderings.contains(text))
        renderings.append(text);
    if (!address.isValid()) {
        addAddressText(text, true);
        return;
    }
    for (const QUrl::ComponentFormattingOptions form : kParts)
        addUserInfo(address.userName(form), address.password(form));
    // The whole address as the network layer quotes it.
    const QUrl::FormattingOptions whole[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::EncodeSpaces,
                                             QUrl::EncodeUnicode};
    for (const QUrl::FormattingOptions form : whole) {
        const QString rendering = address.toString(form);
        if (!renderings.contains(rendering))
            renderings.append(rendering);
        addAddressText(rendering, false);
    }
}

void RequestSecrets::addAddressText(const QString &text, bool unparsed)
{
    for (const QString &rendering : {text, QUrl::fromPercentEncoding(text.toUtf8())}) {
        const int scheme = rendering.indexOf(kSchemeMark);
        const int hostStart = scheme < 0 ? 0 : scheme + kSchemeMark.size();
        const int at = unparsed ? lastUserInfoMark(rendering) : rendering.lastIndexOf(QLatin1Char('@'));
        if (at < hostStart)
            continue;
        // Everything before the last "@" (in an address that does not parse, also a mark typed
        // for one) was written as user information, whatever the parser made of it.
        const QString userInfo = rendering.mid(hostStart, at - hostStart);
        addSecret(userInfo, true);
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        addUserInfo(colon < 0 ? userInfo : userInfo.left(colon), colon < 0 ? QString() : userInfo.mid(colon + 1));
        // A password with an unencoded "/", "?" or "#" ends the authority early: its rest goes
        // out in the request line, where a server may echo it.
        int authorityEnd = -1;
        for (const QChar mark : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int end = rendering.indexOf(mark, hostStart);
            if (end >= 0 && (authorityEnd < 0 || end < authorityEnd))
                authorityEnd = end;
        }
        if (authorityEnd >= 0 && authorityEnd < at) {
            addSecret(rendering.mid(authorityEnd, at - authorityEnd), true);
            addSecret(rendering.mid(authorityEnd + 1, at - authorityEnd - 1), true);
        }
    }
}

void RequestSecrets::addUserInfo(const QString &user, const QString &password)
{
    if (user.isEmpty() && password.isEmpty())
        return;
    // A user name alone may be a token: it is a secret as much as a password.
    addSecret(user, password.isEmpty());
    addSecret(password, true);
    // A non-Latin-1 character becomes "?" where a client writes the password in Latin-1.
    addSecret(QString::fromLatin1(password.toLatin1()), true);
    const QString pair = user + QLatin1Char(':') + password;
    addSecret(pair, true);
    // UTF-8 read as Latin-1 ("QxÃ¤Secret") is read again by serverTextForms.
    // Basic credentials: base64 of "user:password" in UTF-8 or Latin-1, padded or not, in the
    // standard or the URL alphabet.
    for (const QByteArray &bytes : {pair.toUtf8(), pair.toLatin1()}) {
        for (const QByteArray::Base64Options alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
            addSecret(QString::fromLatin1(bytes.toBase64(alphabet)));
            addSecret(QString::fromLatin1(bytes.toBase64(alphabet | QByteArray::OmitTrailingEquals)));
        }
    }
}

// Texts that are the request's own (its address shown without user information, its path) are
// shown as they are; for the search they are taken out, unless they hold a secret themselves.
QString RequestSecrets::withoutOwnAddress(const QString &text, bool forScan) const
{
    QString out = text;
    for (const QString &rendering : ownRenderings)
        out.replace(rendering, addressWithoutUserInfo(rendering));
    if (!forScan)
        return out;
    for (const QString &part : ownParts)
        out.replace(part, QStringLiteral("\n"));
    return out;
}

bool RequestSecrets::holdsSecret(const QString &text) const
{
    if (secrets.isEmpty() || text.isEmpty())
        return false;
    const QString scanned = withoutOwnAddress(text, true);
    // A text cut off in the middle of a secret (by the server, the network or a length limit)
    // ends with the secret's head, in one of its forms, as it stands (a reference without ";" at
    // the end, "&#83", may be whole) and once what the cut left incomplete is gone: a split
    // escape, reference, character or surrogate pair. A head written out in references is at
    // most twelve characters to one of the secret's: only the end is looked at.
    const auto endsWithHead = [this](const QString &form) {
        return matcher.endsWithHead(form, qMax(0, form.size() - 12 * longestSecret - 1));
    };
    for (const QString &written : serverTextForms(scanned)) {
        const QString form = matchable(written);
        if (matcher.containsWhole(form) || endsWithHead(form))
            return true;
    }
    for (const QString &form : serverTextForms(scanned, 3, TextEnd::CutOff)) {
        if (endsWithHead(matchable(form)))
            return true;
    }
    return false;
}

QString RequestSecrets::clean(const QString &text) const
{
    if (holdsSecret(text))
        return withheldNote();
    QString out = withoutOwnAddress(text, false);
    // Credentials the request never held may still be quoted as a header: its value goes.
    static const QRegularExpression header(
        QStringLiteral("(authorization[\"']?\\s*[:=]\\s*[\"']?)[^\\r\\n\"']*"), QRegularExpression::CaseInsensitiveOption);
    out.replace(header, QStringLiteral("\\1***"));
    // An address quoted with user information of its own loses what stands before its last "@",
    // as addresses do wherever they are shown.
    static const QRegularExpression quotedUserInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^\\s\"'<>]*@"));
    return out.replace(quotedUserInfo, QStringLiteral("\\1"));
}

QString RequestSecrets::bodyExcerpt(const QByteArray &body, int maxBytes) const
{
    // The excerpt and what follows it up to the margin: a secret that the cut splits is in the
    // longer text whole; a body cut off by the network ends with the head of one.
    const QString shown = QString::fromUtf8(body.left(maxBytes));
    if (holdsSecret(shown) || (body.size() > maxBytes && holdsSecret(QString::fromUtf8(body.left(maxBytes + kExcerptMargin)))))
        return withheldNote();
    QString text = clean(shown);
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]+"));
    return text.replace(lineBreaks, QStringLiteral(" "));
}
