/*
 * Computes the simulator's CRC-16 and CRC-32 bit by bit, without tables. simWithCrc16 appends the
 * CRC-16 in the requested byte order, and simCrc16Ok recomputes it over all but the last two bytes
 * and compares the whole frame.
 */
#include "sim/SimCrc.h"

quint16 simCrc16(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xA001) : static_cast<quint16>(crc >> 1);
    }
    return crc;
}

QByteArray simWithCrc16(const QByteArray &frame, bool highFirst)
{
    const quint16 crc = simCrc16(frame);
    QByteArray out = frame;
    const char lo = static_cast<char>(crc & 0xFF);
    const char hi = static_cast<char>(crc >> 8);
    out.append(highFirst ? hi : lo);
    out.append(highFirst ? lo : hi);
    return out;
}

bool simCrc16Ok(const QByteArray &frame, bool highFirst)
{
    // A frame needs at least one byte before its two CRC bytes.
    if (frame.size() < 3)
        return false;
    return simWithCrc16(frame.left(frame.size() - 2), highFirst) == frame;
}

quint32 simCrc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    // Complementing the register is the final step of this CRC-32.
    return ~crc;
}

QByteArray simHex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
