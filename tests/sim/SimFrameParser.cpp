/*
 * Decides how many bytes at the front of the receive buffer form the next request, and whether
 * their CRC holds. simParseRequest dispatches on the first byte: 0x01 goes to the Modbus-style
 * parser, loader command codes go to the loader parser only in loader mode, and anything else is
 * noise. Both parsers return NeedMore until the length they derive is in the buffer.
 */
#include "sim/SimFrameParser.h"

#include "sim/SimCrc.h"

namespace {
quint8 at(const QByteArray &b, int i) { return static_cast<quint8>(b.at(i)); }

SimParsed parseModbus(const QByteArray &buf)
{
    SimParsed r;
    if (buf.size() < 2)
        return r;
    const quint8 f = at(buf, 1);
    int len = 0;
    switch (f) {
    case 0x03:
    case 0x06:
    case 0x41:
    case 0x52:
        len = 8;
        break;
    case 0x10:
        if (buf.size() < 7)
            return r;
        // Byte 6 carries the byte count: with 4 data bytes the frame is 9 + 4 = 13 bytes.
        len = 9 + at(buf, 6);
        break;
    case 0x42:
        if (buf.size() < 4)
            return r;
        r.sub = (at(buf, 2) << 8) | at(buf, 3);
        // The sub-command is read before the length is set, because only 0xB020 carries the extra
        // level byte.
        len = r.sub == 0xB020 ? 9 : 8;
        break;
    default:
        r.status = SimParsed::Noise;
        return r;
    }
    if (buf.size() < len)
        return r;
    const QByteArray frame = buf.left(len);
    r.code = f;
    r.length = len;
    if (simCrc16Ok(frame, false)) {
        r.status = SimParsed::Frame;
    } else if ((f == 0x52 || (f == 0x42 && r.sub == 0xB003)) && simCrc16Ok(frame, true)) {
        r.status = SimParsed::Frame;
        // The handler receives the matched byte order; simReadLutSegment uses it to choose whether
        // to answer.
        r.crcHighFirst = true;
    } else {
        r.status = SimParsed::BadCrc;
    }
    return r;
}

SimParsed parseLoader(const QByteArray &buf)
{
    SimParsed r;
    if (buf.size() < 4)
        return r;
    // The payload length is little-endian in bytes 2-3. The frame adds 4 header bytes and 2 CRC
    // bytes, so n = 10 needs 16 bytes.
    const int n = at(buf, 2) | (at(buf, 3) << 8);
    // A length over 4090 counts as noise rather than something to wait for, so the first byte is
    // dropped instead of holding the buffer.
    if (n > 4090) {
        r.status = SimParsed::Noise;
        return r;
    }
    if (buf.size() < n + 6)
        return r;
    r.code = at(buf, 0);
    r.length = n + 6;
    r.crcHighFirst = true;
    r.status = simCrc16Ok(buf.left(n + 6), true) ? SimParsed::Frame : SimParsed::BadCrc;
    return r;
}
} // namespace

bool simIsLoaderCommand(quint8 code)
{
    switch (code) {
    case 0x03: case 0x05: case 0x06: case 0x07: case 0x09:
    case 0x0A: case 0x0B: case 0x0C: case 0x0F: case 0x10:
        return true;
    default:
        return false;
    }
}

SimParsed simParseRequest(const QByteArray &buffer, SimMode mode)
{
    SimParsed r;
    if (buffer.isEmpty())
        return r;
    const quint8 first = at(buffer, 0);
    // 0x01 is not among the loader command codes, so it means a Modbus-style frame in either mode.
    if (first == 0x01)
        return parseModbus(buffer);
    if (mode == SimMode::Loader && simIsLoaderCommand(first))
        return parseLoader(buffer);
    r.status = SimParsed::Noise;
    return r;
}
