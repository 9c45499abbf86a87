#pragma once

#include "device/DebugFrameInfo.h"

#include <QByteArray>

// The sensor's debug frame on the wire: 1040 bytes of little-endian payload followed by the
// CRC-16/MODBUS of that payload, low byte first. There is no address or function byte in front.
constexpr int kDebugFrameSize = 1042;
constexpr int kDebugPayloadSize = 1040;
constexpr int kDebugWaveformSamples = 512;

// 01 41 00 00 00 00 + CRC: asks for one debug frame.
QByteArray buildDebugFrameRequest();
// 01 42 B0 20 framesHi framesLo baudLevel + CRC: starts the debug stream.
QByteArray buildDebugStreamStartRequest(quint16 frames, quint8 baudLevel);
// 01 42 B0 21 00 00 + CRC: stops the debug stream.
QByteArray buildDebugStreamStopRequest();

// Reply limit of one requested frame: twice the frame's line time plus 50 ms, at least 250 ms.
int debugFrameReplyTimeoutMs(int baud);

// Decodes the first 1040 bytes of `payload`; false (and `frame` untouched) when fewer are given.
bool decodeDebugPayload(const QByteArray &payload, DebugFrameInfo *frame);
// The 1042-byte wire form of `frame`: samples are rounded and clamped to 0..65535, missing
// samples are sent as 0 and samples beyond 512 are not sent.
QByteArray encodeDebugFrame(const DebugFrameInfo &frame);

// True when the 1042 bytes at `offset` form a frame with a good CRC.
bool debugFrameCrcOk(const QByteArray &buffer, int offset);
// The first offset in from..to-1 whose 1042 bytes form a frame with a good CRC; -1 when none
// does (offsets whose frame does not fit in `buffer` do not count). The CRC is rolled from one
// offset to the next, so a scan costs about as much as one CRC per frame's worth of offsets.
int firstDebugFrameCrcOk(const QByteArray &buffer, int from, int to);
