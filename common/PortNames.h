#pragma once

#include <QString>
#include <QStringList>

// Serial port names in natural order: a number inside a name compares numerically, so COM2
// comes before COM10.

// True when a comes strictly before b: names whose text in front of their first digit run is
// equal ignoring case compare by that number; all others by the locale-aware comparison.
bool portNameLess(const QString &a, const QString &b);
// The names trimmed, blank ones dropped, in natural order.
QStringList sortedPortNames(const QStringList &names);
// The serial ports present now, in natural order.
QStringList availablePortNames();
