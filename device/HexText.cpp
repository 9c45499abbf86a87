/*
 * Renders bytes as upper-case hexadecimal text for protocol log lines.
 */
#include "device/HexText.h"

QString hexByteText(quint8 byte)
{
    return QStringLiteral("0x%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

QString hexDumpText(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QStringLiteral("<empty>");
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}
