#pragma once

#include <QByteArray>
#include <QtGlobal>

// CRC-16/MODBUS: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
// Computed bit by bit; "123456789" gives 0x4B37.
quint16 crc16Modbus(const uchar *data, uint length);
quint16 crc16Modbus(const QByteArray &data);

// The frame followed by its CRC, low byte first (Modbus frames).
QByteArray appendCrc16(const QByteArray &frame);
// The frame followed by its CRC, high byte first (bootloader frames, one LUT request form).
QByteArray appendCrc16HighFirst(const QByteArray &frame);
// True when the last two bytes are the CRC of everything before them, low byte first.
bool checkCrc16(const QByteArray &frame);
