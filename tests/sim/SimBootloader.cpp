/*
 * Simulates the sensor's bootloader. simLoaderCommand dispatches on the request code and keeps one
 * open transfer in s.transfer: kind 1 is firmware, kind 2 is a LUT segment. A start command resets
 * that transfer, data blocks pass through dataBlock and append to it, and the matching end command
 * checks the byte count, commits the bytes into s.firmware or s.lut and clears the transfer. Every
 * reply is built by ack or nack as a header, a payload and a CRC-16 sent high byte first.
 * simLoaderSubCommand separately answers the 0xB003 sub-request, choosing its reply by the
 * requested length.
 */
#include "sim/SimBootloader.h"

#include "sim/SimCrc.h"
#include "sim/SimModbus.h"

namespace {
constexpr int kMaxBlock = 2048;
constexpr int kMaxLutSegment = 0x10000;

// Builds the status or command byte, the frame number, then the length low byte first; length 300
// (0x012C) gives 0x2C, 0x01. Bits above 0xFFFF are dropped.
QByteArray header(quint8 status, quint8 frameNo, int length)
{
    QByteArray h;
    h.append(char(status));
    h.append(char(frameNo));
    h.append(char(length & 0xFF));
    h.append(char((length >> 8) & 0xFF));
    return h;
}

// Reads bytes 0 to 3 as a little-endian value by shifting from byte 3 down, so 00 10 00 00 gives
// 0x1000 (4096). Callers check for a 4-byte payload first.
quint32 u32le(const QByteArray &b)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<quint8>(b.at(i));
    return v;
}

QByteArray u32leBytes(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

SimReply ack(quint8 no, const QByteArray &payload = QByteArray()) { return SimReply::of(simLoaderAck(no, payload)); }
SimReply nack(quint8 no, quint8 error) { return SimReply::of(simLoaderNack(no, error)); }

// Runs its checks in a fixed order (transfer kind, block size from 1 to 2048, frame number if
// enabled, total against limit) and appends only when all pass. A NACK leaves received and nextNo
// untouched.
SimReply dataBlock(SimState &s, quint8 no, const QByteArray &payload, int kind, int limit)
{
    SimState::LoaderTransfer &t = s.transfer;
    if (t.kind != kind)
        return nack(no, SimNackNoTransfer);
    if (payload.isEmpty() || payload.size() > kMaxBlock)
        return nack(no, SimNackBadPayload);
    if (s.checkFrameNumbers && no != t.nextNo)
        return nack(no, SimNackFrameNumber);
    if (t.received.size() + payload.size() > limit)
        return nack(no, SimNackLength);
    t.received.append(payload);
    // The acknowledged number is shifted by loaderReplyNoShift and the next expected number
    // follows it. With shift 0, block 5 is acked as 5 and 6 is expected; with shift 1, it is acked
    // as 6 and 7 is expected; 255 wraps to 0.
    const quint8 replyNo = quint8((no + s.loaderReplyNoShift) % 256);
    t.nextNo = (replyNo + 1) % 256;
    return ack(replyNo);
}
} // namespace

QByteArray simLoaderAck(quint8 frameNo, const QByteArray &payload)
{
    return simWithCrc16(header(0x00, frameNo, payload.size()) + payload, true);
}

QByteArray simLoaderNack(quint8 frameNo, quint8 error)
{
    return simWithCrc16(header(0x80, frameNo, 1) + QByteArray(1, char(error)), true);
}

QByteArray simLoaderFrame(quint8 command, quint8 frameNo, const QByteArray &payload)
{
    return simWithCrc16(header(command, frameNo, payload.size()) + payload, true);
}

SimReply simLoaderCommand(const SimRequest &request, SimState &s)
{
    const quint8 no = static_cast<quint8>(request.bytes.at(1));
    const QByteArray payload = request.loaderPayload();
    SimState::LoaderTransfer &t = s.transfer;
    switch (request.code) {
    case 0x03: // handshake
        return ack(no);
    case 0x05: // firmware start
        if (payload.size() != 4 || u32le(payload) == 0)
            return nack(no, SimNackBadPayload);
        // Starting a transfer discards any unfinished firmware or LUT transfer, including its
        // frame counter.
        t = SimState::LoaderTransfer();
        t.kind = 1;
        t.expected = u32le(payload);
        return ack(no);
    case 0x06:
        // The announced size is capped at 0x7FFFFFFF so it fits the int limit; bytes beyond it get
        // SimNackLength.
        return dataBlock(s, no, payload, 1, int(qMin<quint32>(t.expected, 0x7FFFFFFF)));
    case 0x0F: { // CRC-32 of the first n bytes received
        if (payload.size() != 4)
            return nack(no, SimNackBadPayload);
        const quint32 n = u32le(payload);
        if (t.kind != 1)
            return nack(no, SimNackNoTransfer);
        // n equal to the received size is allowed, and n of 0 returns the CRC-32 of no bytes.
        if (n > quint32(t.received.size()))
            return nack(no, SimNackLength);
        return ack(no, u32leBytes(simCrc32(t.received.left(int(n)))));
    }
    case 0x07: // firmware end: commit
        if (payload.size() != 4)
            return nack(no, SimNackBadPayload);
        if (t.kind != 1)
            return nack(no, SimNackNoTransfer);
        // Both the end command's length and the number of bytes received must equal the size
        // announced at the start.
        if (u32le(payload) != t.expected || quint32(t.received.size()) != t.expected)
            return nack(no, SimNackLength);
        s.firmware = t.received;
        ++s.firmwareWrites;
        t = SimState::LoaderTransfer();
        return ack(no);
    case 0x0A: { // LUT segment start
        // Any payload other than a single byte yields id 0, which the check below rejects.
        const int id = payload.size() == 1 ? static_cast<quint8>(payload.at(0)) : 0;
        if (id != 1 && id != 2)
            return nack(no, SimNackBadPayload);
        t = SimState::LoaderTransfer();
        t.kind = 2;
        t.segmentId = id;
        return ack(no);
    }
    case 0x0B:
        return dataBlock(s, no, payload, 2, kMaxLutSegment);
    case 0x0C: // LUT segment end: commit
        if (payload.size() != 4)
            return nack(no, SimNackBadPayload);
        if (t.kind != 2)
            return nack(no, SimNackNoTransfer);
        if (u32le(payload) != quint32(t.received.size()))
            return nack(no, SimNackLength);
        // Segment id 1 or 2 selects lut[0] or lut[1].
        s.lut[t.segmentId - 1] = t.received;
        ++s.lutWrites;
        t = SimState::LoaderTransfer();
        return ack(no);
    case 0x09: { // jump to the user program: acknowledge, then restart
        SimReply r = ack(no);
        // The reply carries the reset delay and user mode for the caller to apply; any open
        // transfer is dropped.
        r.resetMs = s.resetMs;
        r.modeAfterReset = SimMode::User;
        t = SimState::LoaderTransfer();
        return r;
    }
    case 0x10: // force-loader grab
        return payload == s.forceTag ? ack(no) : nack(no, SimNackTag);
    default:
        return nack(no, SimNackUnknownCommand);
    }
}

SimReply simLoaderSubCommand(const SimRequest &request, SimState &s)
{
    if (request.sub != 0xB003)
        return SimReply::none();
    // The requested length is read big-endian from bytes 4 and 5.
    const int length = (static_cast<quint8>(request.bytes.at(4)) << 8) | static_cast<quint8>(request.bytes.at(5));
    QByteArray data;
    if (length == 2) {
        data.append(char(s.modelCode >> 8));
        data.append(char(s.loaderModeByte));
        data.append(char(s.loaderVersion >> 8));
        data.append(char(s.loaderVersion & 0xFF));
    } else if (length == 3) {
        data.append(char(s.loaderStateWord >> 8));
        data.append(char(s.loaderStateWord & 0xFF));
        // Four zero bytes follow the state word, giving six data bytes.
        data.append(QByteArray(4, '\0'));
    } else {
        return SimReply::none();
    }
    return SimReply::of(simCountedReply(0x42, data));
}
