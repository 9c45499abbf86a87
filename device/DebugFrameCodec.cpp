/*
 * Builds the debug request commands, converts between the 1040-byte payload and DebugFrameInfo,
 * and checks the CRC of frames lying at any offset in a received buffer. Requests get their CRC
 * from the shared CRC helper, while the frame checks use a local byte-wise table.
 * firstDebugFrameCrcOk keeps a running CRC of a 1040-byte window and slides it one byte at a time
 * using RollingCrc's precomputed terms. This way a search for a frame start does not recompute the
 * whole payload at every offset. Both tables are built on first use and only read afterwards.
 */
#include "device/DebugFrameCodec.h"

#include "common/Crc16.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Room for the command bytes plus the two CRC bytes.
QByteArray commandFrame(std::initializer_list<quint8> bytes)
{
    QByteArray frame;
    frame.reserve(int(bytes.size()) + 2);
    for (quint8 b : bytes)
        frame.append(char(b));
    return appendCrc16(frame);
}

float floatAt(const uchar *p)
{
    // The four little-endian bytes are reinterpreted as the bits of a single-precision float;
    // memcpy copies the bits without breaking the aliasing rules.
    const quint32 bits = qFromLittleEndian<quint32>(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void putFloat(uchar *p, double value)
{
    // Values outside float's range or precision are narrowed here before being sent.
    const float f = float(value);
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    qToLittleEndian<quint32>(bits, p);
}

} // namespace

QByteArray buildDebugFrameRequest()
{
    return commandFrame({0x01, 0x41, 0x00, 0x00, 0x00, 0x00});
}

QByteArray buildDebugStreamStartRequest(quint16 frames, quint8 baudLevel)
{
    return commandFrame({0x01, 0x42, 0xB0, 0x20, quint8(frames >> 8), quint8(frames & 0xFF), baudLevel});
}

QByteArray buildDebugStreamStopRequest()
{
    return commandFrame({0x01, 0x42, 0xB0, 0x21, 0x00, 0x00});
}

int debugFrameReplyTimeoutMs(int baud)
{
    // Rates below 9600 count as 9600. At 9600 the limit is 1085.4 * 2 + 50, about 2220 ms; at
    // 115200 it is about 230 ms, which the floor raises to 250.
    const int b = qMax(baud, 9600);
    const int t = int(10420000.0 / b * 2 + 50);
    return qMax(250, t);
}

bool decodeDebugPayload(const QByteArray &payload, DebugFrameInfo *frame)
{
    if (payload.size() < kDebugPayloadSize)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(payload.constData());
    // Layout: xc at offset 0, y_fit_xc at 4, pos_lut at 8, sens at 12, aese at 14, then 512
    // two-byte samples from 16 to 1039.
    DebugFrameInfo out;
    out.xc = double(floatAt(p));
    out.y_fit_xc = double(floatAt(p + 4));
    out.pos_lut = qFromLittleEndian<qint32>(p + 8);
    out.sens = qFromLittleEndian<qint16>(p + 12);
    out.aese = qFromLittleEndian<qint16>(p + 14);
    out.waveform.resize(kDebugWaveformSamples);
    double *w = out.waveform.data();
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        w[i] = double(qFromLittleEndian<quint16>(p + 16 + 2 * i));
    // A null frame is allowed, which makes the call a length check only.
    if (frame)
        *frame = out;
    return true;
}

QByteArray encodeDebugFrame(const DebugFrameInfo &frame)
{
    // Zero-filled, so samples the waveform lacks go out as 0.
    QByteArray payload(kDebugPayloadSize, '\0');
    auto *p = reinterpret_cast<uchar *>(payload.data());
    putFloat(p, frame.xc);
    putFloat(p + 4, frame.y_fit_xc);
    qToLittleEndian<qint32>(frame.pos_lut, p + 8);
    qToLittleEndian<qint16>(frame.sens, p + 12);
    qToLittleEndian<qint16>(frame.aese, p + 14);
    const int n = qMin(frame.waveform.size(), kDebugWaveformSamples);
    for (int i = 0; i < n; ++i) {
        const double v = frame.waveform.at(i);
        // NaN is sent as 0. Other values are rounded half away from zero and clamped: 12.5 becomes
        // 13, -3 becomes 0 and 70000 becomes 65535.
        const double clamped = std::isnan(v) ? 0.0 : qBound(0.0, std::round(v), 65535.0);
        qToLittleEndian<quint16>(quint16(clamped), p + 16 + 2 * i);
    }
    return appendCrc16(payload);
}

namespace {

// CRC-16/MODBUS a byte at a time: the stream reader checks many windows after a damaged frame.
struct CrcTable
{
    quint16 entry[256];
    CrcTable()
    {
        // The reflected Modbus polynomial 0xA001, applied to each index one bit at a time.
        for (int i = 0; i < 256; ++i) {
            quint16 crc = quint16(i);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
            entry[i] = crc;
        }
    }
};

const CrcTable &crcTable()
{
    static const CrcTable table;
    return table;
}

quint16 crcStep(quint16 crc, uchar byte)
{
    return quint16((crc >> 8) ^ crcTable().entry[(crc ^ byte) & 0xFF]);
}

// Start 0xFFFF gives the Modbus CRC; start 0 gives the linear form that the rolling scan needs.
quint16 tableCrc16(const uchar *p, int n, quint16 crc = 0xFFFF)
{
    for (int i = 0; i < n; ++i)
        crc = crcStep(crc, p[i]);
    return crc;
}

// The CRC is linear: the CRC of a payload with start 0xFFFF is its CRC with start 0 plus that of
// as many zero bytes with start 0xFFFF, and with start 0 a byte leaving the front of the window
// takes out what it alone, followed by a payload's length of zeros, contributes.
struct RollingCrc
{
    quint16 zerosCrc = 0;   // CRC of kDebugPayloadSize zero bytes with start 0xFFFF
    quint16 leaving[256];   // CRC with start 0 of one byte followed by kDebugPayloadSize zeros
    RollingCrc()
    {
        const QByteArray zeros(kDebugPayloadSize + 1, '\0');
        const auto *z = reinterpret_cast<const uchar *>(zeros.constData());
        // Start-0xFFFF CRC of an all-zero payload, used to convert a start-0 CRC into the real
        // one.
        zerosCrc = tableCrc16(z, kDebugPayloadSize);
        for (int a = 0; a < 256; ++a)
            leaving[a] = tableCrc16(z, kDebugPayloadSize, crcStep(0, uchar(a)));
    }
};

bool crcMatches(const uchar *frame, quint16 crc)
{
    // CRC low byte at offset 1040, high byte at 1041.
    return frame[kDebugPayloadSize] == (crc & 0xFF) && frame[kDebugPayloadSize + 1] == (crc >> 8);
}

} // namespace

int firstDebugFrameCrcOk(const QByteArray &buffer, int from, int to)
{
    static const RollingCrc rolling;
    from = std::max(from, 0);
    // Only offsets with a whole frame behind them are checked. A 1050-byte buffer allows offsets 0
    // to 8 at most.
    to = std::min(to, buffer.size() - kDebugFrameSize + 1);
    if (from >= to)
        return -1;
    const auto *b = reinterpret_cast<const uchar *>(buffer.constData());
    // plain is the start-0 CRC of the window at offset q; XOR with zerosCrc gives its Modbus CRC.
    quint16 plain = tableCrc16(b + from, kDebugPayloadSize, 0); // start 0
    for (int q = from;; ++q) {
        if (crcMatches(b + q, quint16(plain ^ rolling.zerosCrc)))
            return q;
        // Stops before rolling, so the byte after the last allowed window is never read.
        if (q + 1 >= to)
            return -1;
        // The next byte joins at the back, and the byte that leaves the front is cancelled out.
        plain = quint16(crcStep(plain, b[q + kDebugPayloadSize]) ^ rolling.leaving[b[q]]);
    }
}

bool debugFrameCrcOk(const QByteArray &buffer, int offset)
{
    // A negative offset, or a frame running past the buffer's end, fails the check without reading
    // anything.
    if (offset < 0 || offset + kDebugFrameSize > buffer.size())
        return false;
    const auto *p = reinterpret_cast<const uchar *>(buffer.constData()) + offset;
    return crcMatches(p, tableCrc16(p, kDebugPayloadSize));
}
