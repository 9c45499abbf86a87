/*
 * Computes the Modbus CRC one bit at a time over a byte buffer. The QByteArray overload and both
 * append functions go through the pointer form. checkCrc16 recomputes the CRC over all but the
 * last two bytes and compares those two bytes with it, low byte first.
 */
#include "common/Crc16.h"

quint16 crc16Modbus(const uchar *data, uint length)
{
    quint16 crc = 0xFFFF;
    // A null pointer gives the start value 0xFFFF, the same as an empty buffer, whatever length is
    // passed.
    if (!data)
        return crc;
    for (uint i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            if (crc & 0x0001)
                crc = static_cast<quint16>((crc >> 1) ^ 0xA001);
            else
                crc = static_cast<quint16>(crc >> 1);
        }
    }
    return crc;
}

quint16 crc16Modbus(const QByteArray &data)
{
    return crc16Modbus(reinterpret_cast<const uchar *>(data.constData()), static_cast<uint>(data.size()));
}

QByteArray appendCrc16(const QByteArray &frame)
{
    const quint16 crc = crc16Modbus(frame);
    QByteArray out = frame;
    out.append(static_cast<char>(crc & 0xFF));
    out.append(static_cast<char>((crc >> 8) & 0xFF));
    return out;
}

QByteArray appendCrc16HighFirst(const QByteArray &frame)
{
    const quint16 crc = crc16Modbus(frame);
    QByteArray out = frame;
    out.append(static_cast<char>((crc >> 8) & 0xFF));
    out.append(static_cast<char>(crc & 0xFF));
    return out;
}

bool checkCrc16(const QByteArray &frame)
{
    // With two bytes or fewer there is no data in front of the CRC bytes, so such a frame is
    // rejected rather than checked.
    if (frame.size() < 3)
        return false;
    const int n = frame.size() - 2;
    const quint16 crc = crc16Modbus(reinterpret_cast<const uchar *>(frame.constData()), static_cast<uint>(n));
    const quint8 lo = static_cast<quint8>(frame.at(n));
    const quint8 hi = static_cast<quint8>(frame.at(n + 1));
    return lo == (crc & 0xFF) && hi == ((crc >> 8) & 0xFF);
}
