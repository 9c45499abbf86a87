#pragma once

#include <QString>
#include <QUrl>

// Service addresses as they may appear in logs and messages: never with the user information
// ("user:password@") an address may carry.

// The address as logs and messages show it. An address whose text holds an "@" after its scheme
// is shown without everything between the scheme and its last "@", whether it parses or not: a
// password with an unencoded "/", "?" or "#" parses as host, port and path, with its rest in the
// path. An address that does not parse is cut at its last "@" or at a mark typed for one (a
// full-width or small "@", "%40"); without any such mark, everything after its scheme may be
// user information and is withheld. For a QUrl that did not parse, its text is the one it was
// made from.
QString addressWithoutUserInfo(const QString &address);
QString addressWithoutUserInfo(const QUrl &address);

// The position of the last "@", full-width "＠", small "﹫" or "%40" (any case) in the text; -1
// when there is none. markLength, when given, gets the mark's length.
int lastUserInfoMark(const QString &text, int *markLength = nullptr);

// The text a QUrl stands for: its own text when it parsed, else the text it was made from
// (empty when Qt kept none).
QString addressText(const QUrl &url);

// The text with the address's secrets taken out in every form the network layer may quote them
// (see RequestSecrets): "user:password@" goes, a password left elsewhere becomes "***".
QString textWithoutUserInfo(const QString &text, const QUrl &address);
