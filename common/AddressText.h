#pragma once

#include <QString>
#include <QUrl>

// Service addresses as they may appear in logs and messages: never with the user information
// ("user:password@") an address may carry.

// The address without user information, otherwise as given.
QString addressWithoutUserInfo(const QString &address);
QString addressWithoutUserInfo(const QUrl &address);

// The text with the user information removed from every "scheme://user:password@host" in it,
// for error texts of the network layer, which quote the address they failed on.
QString textWithoutUserInfo(const QString &text);
