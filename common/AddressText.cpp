#include "common/AddressText.h"

#include "common/RequestSecrets.h"

namespace {

const QString kSchemeMark = QStringLiteral("://");

// Everything between the scheme and the last "@" goes.
QString textFromLastAt(const QString &address)
{
    const int scheme = address.indexOf(kSchemeMark);
    const int hostStart = scheme < 0 ? 0 : scheme + kSchemeMark.size();
    const int at = address.lastIndexOf(QLatin1Char('@'));
    if (at < hostStart)
        return address;
    return address.left(hostStart) + address.mid(at + 1);
}

} // namespace

QString addressText(const QUrl &url)
{
    // A URL that did not parse keeps its input only in its error text:
    // "...; source was \"INPUT\"; scheme = \"...\", host = ...".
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

QString addressWithoutUserInfo(const QString &address)
{
    if (address.lastIndexOf(QLatin1Char('@')) >= 0)
        return textFromLastAt(address);
    const QUrl url(address, QUrl::TolerantMode);
    return url.isValid() ? url.toString() : address;
}

QString addressWithoutUserInfo(const QUrl &address)
{
    return addressWithoutUserInfo(addressText(address));
}

QString textWithoutUserInfo(const QString &text, const QUrl &address)
{
    return RequestSecrets(address).clean(text);
}
