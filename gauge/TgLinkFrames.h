#pragma once

#include <QByteArray>
#include <QtGlobal>

// Request frames of the thickness sensor link. Every frame but the stop burst starts with the
// station address and ends with the CRC-16/MODBUS, low byte first; other fields are big-endian.

namespace tglink {

constexpr quint16 kRegSamplePeriod = 8;
constexpr quint16 kRegSyncRole = 0x19;
constexpr quint16 kRegSnapshot = 0x26;

constexpr quint16 kRoleMaster = 0xA300;
constexpr quint16 kRoleSlave = 0xA301;
constexpr quint16 kRoleOff = 0xA302;

// Raw value of a poll reply or snapshot that means "no valid value".
constexpr qint32 kInvalidRaw = 0x7FFFFFFF;

QByteArray readRegisterRequest(quint8 address, quint16 reg);
QByteArray writeRegisterRequest(quint8 address, quint16 reg, quint16 value);
QByteArray writeSyncRoleRequest(quint8 address, quint16 code);
QByteArray writeLatchDividerRequest(quint8 address, quint8 divider);
QByteArray pollRequest(quint8 address);
QByteArray snapshotRequest(quint8 address);
// 9 bytes: address, 0x42, 0xB0, 0x10, format & 3, skip counts, CRC.
QByteArray startUploadRequest(quint8 address, quint8 format, quint8 skipOn, quint8 skipOff);
QByteArray stopUploadRequest(quint8 address);
// max(2, baud / 10) bytes of 0xAA: one second of line time; no address, no CRC.
QByteArray stopBurst(int baud);

// True when the frame has at least 3 bytes and ends with the CRC of the rest, low byte first.
bool checkCrc(const QByteArray &frame);
bool checkCrc(const char *data, int length);

} // namespace tglink
