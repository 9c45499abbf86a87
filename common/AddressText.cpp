#include "common/AddressText.h"

#include <QRegularExpression>

QString addressWithoutUserInfo(const QString &address)
{
    return textWithoutUserInfo(address);
}

QString addressWithoutUserInfo(const QUrl &address)
{
    return textWithoutUserInfo(address.toString());
}

QString textWithoutUserInfo(const QString &text)
{
    // The authority ends at the first "/", "?", "#" or blank; its user information ends at the
    // last "@" before that (an unencoded "@" in a password is taken as part of it).
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s]*@"));
    QString out = text;
    out.replace(userInfo, QStringLiteral("\\1"));
    return out;
}
