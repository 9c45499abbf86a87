#include "common/AddressText.h"

#include <QStringList>

#include <algorithm>

namespace {

const QString kSchemeMark = QStringLiteral("://");

// What a QUrl was made from. A URL that parsed gives its own text; one that did not keeps its
// input only in its error text: "...; source was \"INPUT\"; scheme = \"...\", host = ...".
QString givenText(const QUrl &url)
{
    if (url.isValid())
        return url.toString();
    const QString error = url.errorString();
    const QString open = QStringLiteral("; source was \"");
    const int start = error.indexOf(open);
    if (start < 0)
        return QString();
    const int from = start + open.size();
    // The input is followed by "\";" and the parts QUrl made of it. It may itself hold "\";", so
    // a candidate counts only when parsing it again gives the same error text (the input is part
    // of that text, so a cut in the wrong place cannot).
    const QString close = QStringLiteral("\";");
    for (int at = error.indexOf(close, from); at >= 0; at = error.indexOf(close, at + 1)) {
        const QString candidate = error.mid(from, at - from);
        if (QUrl(candidate, QUrl::TolerantMode).errorString() == error
            || QUrl(candidate, QUrl::StrictMode).errorString() == error)
            return candidate;
    }
    return QString();
}

// An address text that QUrl does not take: everything up to its last "@" goes.
QString textFromLastAt(const QString &address)
{
    const int scheme = address.indexOf(kSchemeMark);
    const int hostStart = scheme < 0 ? 0 : scheme + kSchemeMark.size();
    const int at = address.lastIndexOf(QLatin1Char('@'));
    if (at < hostStart)
        return address;
    return address.left(hostStart) + address.mid(at + 1);
}

void addUnique(QStringList &list, const QString &value)
{
    if (!value.isEmpty() && !list.contains(value))
        list.append(value);
}

} // namespace

QString addressWithoutUserInfo(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (url.isValid())
        return url.adjusted(QUrl::RemoveUserInfo).toString();
    return textFromLastAt(address);
}

QString addressWithoutUserInfo(const QUrl &address)
{
    if (address.isValid())
        return address.adjusted(QUrl::RemoveUserInfo).toString();
    return textFromLastAt(givenText(address));
}

QString textWithoutUserInfo(const QString &text, const QUrl &address)
{
    // "user:password@" as it may stand inside a quoted address, and the password alone.
    QStringList withAt;
    QStringList passwords;
    if (address.isValid()) {
        const QUrl::ComponentFormattingOptions forms[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded,
                                                          QUrl::FullyDecoded};
        for (const QUrl::ComponentFormattingOptions form : forms) {
            const QString user = address.userName(form);
            const QString password = address.password(form);
            if (user.isEmpty() && password.isEmpty())
                continue;
            addUnique(withAt, (password.isEmpty() ? user : user + QLatin1Char(':') + password) + QLatin1Char('@'));
            addUnique(passwords, password);
        }
        // The user information as the whole address's text quotes it (there an "@" in the
        // password stays encoded, a blank does not).
        const QUrl::FormattingOptions whole[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::EncodeSpaces,
                                                 QUrl::EncodeUnicode};
        const QUrl bare = address.adjusted(QUrl::RemoveUserInfo);
        for (const QUrl::FormattingOptions form : whole) {
            const QString full = address.toString(form);
            const QString clean = bare.toString(form);
            const int hostStart = clean.indexOf(kSchemeMark) + kSchemeMark.size();
            if (hostStart < kSchemeMark.size() || !full.startsWith(clean.left(hostStart))
                || !full.endsWith(clean.mid(hostStart)))
                continue;
            const QString userInfo = full.mid(hostStart, full.size() - clean.size());
            addUnique(withAt, userInfo);
            const int colon = userInfo.indexOf(QLatin1Char(':'));
            if (colon >= 0)
                addUnique(passwords, userInfo.mid(colon + 1).chopped(1));
        }
    } else {
        // Not parsed: the user information is all between "://" and the last "@" of the text.
        const QString given = givenText(address);
        const int scheme = given.indexOf(kSchemeMark);
        const int hostStart = scheme < 0 ? 0 : scheme + kSchemeMark.size();
        const int at = given.lastIndexOf(QLatin1Char('@'));
        if (at >= hostStart) {
            const QString userInfo = given.mid(hostStart, at - hostStart);
            addUnique(withAt, userInfo + QLatin1Char('@'));
            const int colon = userInfo.indexOf(QLatin1Char(':'));
            if (colon >= 0)
                addUnique(passwords, userInfo.mid(colon + 1));
        }
    }

    // One pass over the text, the longest form first at each place, so that taking out one form
    // cannot leave a piece of a longer one behind.
    const auto longestFirst = [](const QString &a, const QString &b) { return a.size() > b.size(); };
    std::sort(withAt.begin(), withAt.end(), longestFirst);
    std::sort(passwords.begin(), passwords.end(), longestFirst);
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size();) {
        const QStringRef rest = text.midRef(i);
        int matched = 0;
        QString replacement;
        for (const QString &userInfo : withAt) {
            if (userInfo.size() > matched && rest.startsWith(userInfo)) {
                matched = userInfo.size();
                replacement.clear();
            }
        }
        for (const QString &password : passwords) {
            if (password.size() > matched && rest.startsWith(password)) {
                matched = password.size();
                replacement = QStringLiteral("***");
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
    return out;
}
