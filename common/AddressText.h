#pragma once

#include <QString>
#include <QUrl>

// Service addresses as they may appear in logs and messages: never with the user information
// ("user:password@") an address may carry.

// The address as logs and messages show it, built without its user information. An address
// that does not parse (a password with an unencoded "#", "/" or "?", an "@" too many) is shown
// as given from its last "@" on, with the scheme kept, so that no part of a user name or
// password remains; for a QUrl that did not parse, "as given" is the text it was made from.
QString addressWithoutUserInfo(const QString &address);
QString addressWithoutUserInfo(const QUrl &address);

// The text with the address's user name and password taken out in every form the network
// layer may quote them (encoded, decoded, as part of the address or alone), for texts built
// from a request to that address: "user:password@" goes, and a password left elsewhere becomes
// "***".
QString textWithoutUserInfo(const QString &text, const QUrl &address);
