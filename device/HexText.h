#pragma once

#include <QByteArray>
#include <QString>

// Byte renderings used by every protocol log line.

// "0X41" for the byte 0x41: two hexadecimal digits behind 0x, the whole text upper-cased.
QString hexByteText(quint8 byte);
// "01 03 00 00 00 02 C4 0B"; "<empty>" when there are no bytes.
QString hexDumpText(const QByteArray &bytes);
