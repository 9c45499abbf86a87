#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The bootloader's own frames on the serial line, and the two Modbus-format frames that belong
// to moving the sensor between its user program and its bootloader. Pure functions, any thread.
//
// Request: cmd, frame number, payload length (u16 LE), payload, CRC-16/MODBUS high byte first.
// Reply:   status (0x00 ACK, 0x80 NACK), frame number, length (u16 LE), payload, CRC high first.

namespace LoaderCmd {
constexpr quint8 Handshake = 0x03;
constexpr quint8 FirmwareStart = 0x05;
constexpr quint8 FirmwareData = 0x06;
constexpr quint8 FirmwareEnd = 0x07;
constexpr quint8 JumpToUser = 0x09;
constexpr quint8 LutStart = 0x0A;
constexpr quint8 LutData = 0x0B;
constexpr quint8 LutEnd = 0x0C;
constexpr quint8 ImageCrc32 = 0x0F;
constexpr quint8 ForceLoader = 0x10;
} // namespace LoaderCmd

constexpr quint8 kLoaderAck = 0x00;
constexpr quint8 kLoaderNack = 0x80;
constexpr int kLoaderMaxPayload = 4090;
constexpr int kLoaderDataBlock = 2048;

// One request frame; a payload over 4090 bytes raises the runtime error "payload too long".
QByteArray encodeLoaderFrame(quint8 cmd, quint8 frameNo, const QByteArray &payload);

// The frame number to send after this reply: (reply byte 1 + 1) modulo 256.
int nextLoaderFrameNo(const QByteArray &reply);

// "NACK cmd=0x.., no=.., err=.., raw=.." for a refused command (err is reply byte 4).
QString loaderNackText(quint8 cmd, int frameNo, const QByteArray &reply);

// Reads the next valid reply frame (ACK or NACK) from a byte source. readSome(waitMs) returns
// the bytes that are available, waiting up to waitMs when there are none; isOpen() tells whether
// the line is still there. Raises "等待 bootloader 应答超时" or "bootloader 应答不完整或 CRC 错误"
// when no valid frame arrives within timeoutMs.
QByteArray readLoaderReplyFrom(const std::function<bool()> &isOpen,
                               const std::function<QByteArray(int waitMs)> &readSome, int timeoutMs);

// CRC-32 as IEEE 802.3 defines it (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement).
quint32 crc32Ieee(const QByteArray &data);

QByteArray u32LE(quint32 value);
quint32 readU32LE(const QByteArray &bytes, int offset);
// Writes value little-endian at offset .. offset + 3, growing the array when it is shorter.
void storeU32LE(QByteArray &bytes, int offset, quint32 value);

// The user program's order to restart into its bootloader: write single register 0x003C with
// the guard value, Modbus CRC low byte first.
QByteArray buildJumpToLoaderFrame(quint16 guard);

// The loader status poll (sub-command 0xB003, length 3), CRC high byte first.
QByteArray buildLoaderStatusRequest();
constexpr int kLoaderStatusReplySize = 11;

// Checks an 11-byte status reply (01 42 06, three words, CRC low byte first) and gives its state
// word; on failure fills error with the text for the user.
bool parseLoaderStatusReply(const QByteArray &reply, quint16 *state, QString *error);

// Boot mode from the 4 data bytes of the short version block: "loader" when the high nibble of
// byte 1 is 1, "user" when byte 1 is at most 0x0F, else "unknown" with the reason.
void bootModeFromShortVersion(const QByteArray &raw, QString *mode, QString *reason);
