#include "common/RequestSecrets.h"

#include "common/AddressText.h"

#include <QNetworkRequest>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QString kSchemeMark = QStringLiteral("://");
const QString kHidden = QStringLiteral("***");

void addUnique(QStringList &list, const QString &value)
{
    if (!value.isEmpty() && !list.contains(value))
        list.append(value);
}

// Secrets are short; a body is cleaned this far beyond its excerpt so that the cut cannot
// split one.
constexpr int kExcerptMargin = 64 * 1024;

} // namespace

RequestSecrets::RequestSecrets(const QNetworkRequest &request)
    : RequestSecrets(request.url(), request.rawHeader("Authorization"))
{
}

RequestSecrets::RequestSecrets(const QUrl &address, const QByteArray &authorization)
{
    addAddress(address);
    if (!authorization.isEmpty()) {
        // The header's value as a whole, and the token or credentials after the scheme word.
        for (const QString &value : {QString::fromUtf8(authorization), QString::fromLatin1(authorization)}) {
            addUnique(hidden, value);
            addUnique(hidden, value.trimmed());
            const int blank = value.indexOf(QLatin1Char(' '));
            if (blank >= 0) {
                // A server may quote the token without the blanks it was sent with.
                addUnique(hidden, value.mid(blank + 1));
                addUnique(hidden, value.mid(blank + 1).trimmed());
            }
        }
    }
    // The longest form first at each place, so that taking out one form cannot leave a piece of
    // a longer one behind.
    const auto longestFirst = [](const QString &a, const QString &b) { return a.size() > b.size(); };
    std::sort(removed.begin(), removed.end(), longestFirst);
    std::sort(hidden.begin(), hidden.end(), longestFirst);
}

void RequestSecrets::addAddress(const QUrl &address)
{
    if (!address.isValid()) {
        addRendering(addressText(address));
        return;
    }
    const QUrl::ComponentFormattingOptions parts[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded};
    for (const QUrl::ComponentFormattingOptions form : parts) {
        const QString user = address.userName(form);
        const QString password = address.password(form);
        if (user.isEmpty() && password.isEmpty())
            continue;
        addUnique(removed, (password.isEmpty() ? user : user + QLatin1Char(':') + password) + QLatin1Char('@'));
        addUnique(hidden, password);
        for (const QUrl::ComponentFormattingOptions userForm : parts)
            addCredentials(address.userName(userForm), password);
    }
    // The whole address as the network layer quotes it (there an "@" in the password stays
    // encoded, a blank does not).
    const QUrl::FormattingOptions whole[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::EncodeSpaces,
                                             QUrl::EncodeUnicode};
    for (const QUrl::FormattingOptions form : whole)
        addRendering(address.toString(form));
}

void RequestSecrets::addRendering(const QString &text)
{
    for (const QString &rendering : {text, QUrl::fromPercentEncoding(text.toUtf8())}) {
        const int scheme = rendering.indexOf(kSchemeMark);
        const int hostStart = scheme < 0 ? 0 : scheme + kSchemeMark.size();
        const int at = rendering.lastIndexOf(QLatin1Char('@'));
        if (at < hostStart)
            continue;
        // Everything before the last "@" was written as user information, whatever the parser
        // made of it.
        const QString userInfo = rendering.mid(hostStart, at - hostStart);
        addUnique(removed, userInfo + QLatin1Char('@'));
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            addUnique(hidden, userInfo.mid(colon + 1));
            addCredentials(userInfo.left(colon), userInfo.mid(colon + 1));
        }
        // A password with an unencoded "/", "?" or "#" ends the authority early: its rest goes
        // out in the request line, where a server may echo it.
        int authorityEnd = -1;
        for (const QChar mark : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int end = rendering.indexOf(mark, hostStart);
            if (end >= 0 && (authorityEnd < 0 || end < authorityEnd))
                authorityEnd = end;
        }
        if (authorityEnd >= 0 && authorityEnd < at)
            addUnique(hidden, rendering.mid(authorityEnd, at - authorityEnd));
    }
}

void RequestSecrets::addCredentials(const QString &user, const QString &password)
{
    // Basic credentials: base64 of "user:password", in either of the encodings clients use.
    const QString pair = user + QLatin1Char(':') + password;
    addUnique(hidden, QString::fromLatin1(pair.toUtf8().toBase64()));
    addUnique(hidden, QString::fromLatin1(pair.toLatin1().toBase64()));
}

QString RequestSecrets::clean(const QString &text) const
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size();) {
        const QStringRef rest = text.midRef(i);
        int matched = 0;
        QString replacement;
        for (const QString &form : removed) {
            if (form.size() > matched && rest.startsWith(form)) {
                matched = form.size();
                replacement.clear();
            }
        }
        for (const QString &form : hidden) {
            if (form.size() > matched && rest.startsWith(form)) {
                matched = form.size();
                replacement = kHidden;
            }
        }
        if (matched > 0) {
            out += replacement;
            i += matched;
        } else {
            out += text.at(i);
            ++i;
        }
    }
    // Credentials the request never held may still be quoted as a header: its value goes.
    static const QRegularExpression header(
        QStringLiteral("(authorization[\"']?\\s*[:=]\\s*[\"']?)[^\\r\\n\"']*"), QRegularExpression::CaseInsensitiveOption);
    out.replace(header, QStringLiteral("\\1") + kHidden);
    // An address quoted in a form of its own (its text as written, say) loses what stands
    // before its last "@", as addresses do wherever they are shown.
    static const QRegularExpression quotedUserInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^\\s\"'<>]*@"));
    return out.replace(quotedUserInfo, QStringLiteral("\\1"));
}

QString RequestSecrets::bodyExcerpt(const QByteArray &body, int maxBytes) const
{
    const int shown = QString::fromUtf8(body.left(maxBytes)).size();
    QString text = clean(QString::fromUtf8(body.left(maxBytes + kExcerptMargin))).left(shown);
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]+"));
    return text.replace(lineBreaks, QStringLiteral(" "));
}
