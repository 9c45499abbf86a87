/*
 * Builds the request frames of the sensor link as byte arrays and checks the CRC of frames read
 * back. Each builder lays out its bytes in order and passes them to withCrc. withCrc appends the
 * CRC-16/MODBUS of everything before it, low byte first. checkCrc recomputes that CRC over all but
 * the last two bytes and compares them.
 */
#include "gauge/TgLinkFrames.h"

#include "common/Crc16.h"

namespace tglink {

namespace {
QByteArray withCrc(QByteArray frame)
{
    // The CRC covers every byte already in the frame, so it must be computed after all other
    // fields are appended; the low-then-high order is what checkCrc compares against.
    const quint16 crc = crc16Modbus(reinterpret_cast<const uchar *>(frame.constData()), uint(frame.size()));
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// Six payload bytes plus the two CRC bytes make an 8-byte frame, which reserve(8) sizes in one
// allocation.
QByteArray sixBytes(quint8 a, quint8 f, quint8 b2, quint8 b3, quint8 b4, quint8 b5)
{
    QByteArray frame;
    frame.reserve(8);
    for (quint8 b : {a, f, b2, b3, b4, b5})
        frame.append(char(b));
    return withCrc(frame);
}
} // namespace

QByteArray readRegisterRequest(quint8 address, quint16 reg)
{
    // Register number big-endian, then a count of 1: register 0x26 on station 5 gives 05 03 00 26
    // 00 01 followed by the CRC.
    return sixBytes(address, 0x03, quint8(reg >> 8), quint8(reg), 0x00, 0x01);
}

QByteArray writeRegisterRequest(quint8 address, quint16 reg, quint16 value)
{
    return sixBytes(address, 0x06, quint8(reg >> 8), quint8(reg), quint8(value >> 8), quint8(value));
}

QByteArray writeSyncRoleRequest(quint8 address, quint16 code)
{
    return writeRegisterRequest(address, kRegSyncRole, code);
}

QByteArray writeLatchDividerRequest(quint8 address, quint8 divider)
{
    // The divider goes in the high byte of the register value with a zero low byte: divider 4
    // writes 0x0400.
    return writeRegisterRequest(address, kRegSnapshot, quint16(divider) << 8);
}

QByteArray pollRequest(quint8 address)
{
    return sixBytes(address, 0x42, 0xB0, 0x01, 0x00, 0x02);
}

QByteArray snapshotRequest(quint8 address)
{
    // Asks for five registers from kRegSnapshot; its high byte is zero, so sending only
    // quint8(kRegSnapshot) with a 0x00 before it keeps the register number intact.
    return sixBytes(address, 0x03, 0x00, quint8(kRegSnapshot), 0x00, 0x05);
}

QByteArray startUploadRequest(quint8 address, quint8 format, quint8 skipOn, quint8 skipOff)
{
    QByteArray frame;
    // Only the low two bits of format are sent; seven bytes plus the CRC give the 9-byte frame.
    for (quint8 b : {address, quint8(0x42), quint8(0xB0), quint8(0x10), quint8(format & 3), skipOn, skipOff})
        frame.append(char(b));
    return withCrc(frame);
}

QByteArray stopUploadRequest(quint8 address)
{
    return sixBytes(address, 0x42, 0xB0, 0x11, 0x00, 0x00);
}

QByteArray stopBurst(int baud)
{
    return QByteArray(qMax(2, baud / 10), char(0xAA));
}

bool checkCrc(const char *data, int length)
{
    // Null data or fewer than 3 bytes fails, since two bytes are the CRC and at least one must be
    // covered by it.
    if (!data || length < 3)
        return false;
    const quint16 crc = crc16Modbus(reinterpret_cast<const uchar *>(data), uint(length - 2));
    return quint8(data[length - 2]) == (crc & 0xFF) && quint8(data[length - 1]) == (crc >> 8);
}

bool checkCrc(const QByteArray &frame)
{
    return checkCrc(frame.constData(), frame.size());
}

} // namespace tglink
