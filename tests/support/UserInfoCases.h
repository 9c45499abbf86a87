#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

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
