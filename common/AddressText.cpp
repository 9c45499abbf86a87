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

// What stands for an address that does not parse and shows no mark of user information.
const QString kWithheldAddress = QStringLiteral("<address withheld: it does not parse>");

} // namespace

int lastUserInfoMark(const QString &text, int *markLength)
{
    int best = -1;
    int length = 0;
    const QString marks[] = {QStringLiteral("@"), QStringLiteral("\uFF20"), QStringLiteral("\uFE6B"),
                             QStringLiteral("%40")};
    for (const QString &mark : marks) {
        const int at = text.lastIndexOf(mark, -1, Qt::CaseInsensitive);
        if (at > best) {
            best = at;
            length = mark.size();
        }
    }
    if (markLength)
        *markLength = length;
    return best;
}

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
    // The authority as shown and as sent (QUrl gives it in these forms only: it refuses to
    // decode it fully, and an empty text would hide any mark).
    const QUrl url(address, QUrl::TolerantMode);
    if (url.isValid() && lastUserInfoMark(url.authority(QUrl::PrettyDecoded)) < 0
        && lastUserInfoMark(url.authority(QUrl::FullyEncoded)) < 0)
        return url.toString();
    // It does not parse (or took a mark typed for "@" into its host): what stands before the
    // mark is user information, and without a mark any part of it may be.
    const int scheme = address.indexOf(kSchemeMark);
    const QString head = scheme < 0 ? QString() : address.left(scheme + kSchemeMark.size());
    int markLength = 0;
    const int mark = lastUserInfoMark(address, &markLength);
    if (mark >= head.size() && head.size() > 0)
        return head + address.mid(mark + markLength);
    return head + kWithheldAddress;
}

QString addressWithoutUserInfo(const QUrl &address)
{
    return addressWithoutUserInfo(addressText(address));
}

QString textWithoutUserInfo(const QString &text, const QUrl &address)
{
    return RequestSecrets(address).clean(text);
}
