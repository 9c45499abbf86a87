#pragma once

#include <QByteArray>

// Checksums of the simulated sensor, kept apart from the program's own code so that the
// simulator stays an independent check of what the program sends and accepts.

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR ("123456789" -> 0x4B37).
quint16 simCrc16(const QByteArray &data);
// The frame followed by its CRC-16, low byte first (Modbus frames) or high byte first (loader frames).
QByteArray simWithCrc16(const QByteArray &frame, bool highFirst = false);
// True when the last two bytes are the CRC-16 of the bytes before them in the given order.
bool simCrc16Ok(const QByteArray &frame, bool highFirst = false);
// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement.
quint32 simCrc32(const QByteArray &data);
// Bytes written as "01 03 00 00" (blanks optional) to a byte array; used by tests and scripts.
QByteArray simHex(const char *text);
