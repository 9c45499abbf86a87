#include "device/DebugFrameCodec.h"

#include "common/Crc16.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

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
    const quint32 bits = qFromLittleEndian<quint32>(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void putFloat(uchar *p, double value)
{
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
    const int b = qMax(baud, 9600);
    const int t = int(10420000.0 / b * 2 + 50);
    return qMax(250, t);
}

bool decodeDebugPayload(const QByteArray &payload, DebugFrameInfo *frame)
{
    if (payload.size() < kDebugPayloadSize)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(payload.constData());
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
    if (frame)
        *frame = out;
    return true;
}

QByteArray encodeDebugFrame(const DebugFrameInfo &frame)
{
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
        const double clamped = std::isnan(v) ? 0.0 : qBound(0.0, std::round(v), 65535.0);
        qToLittleEndian<quint16>(quint16(clamped), p + 16 + 2 * i);
    }
    return appendCrc16(payload);
}

bool debugFrameCrcOk(const QByteArray &buffer, int offset)
{
    if (offset < 0 || offset + kDebugFrameSize > buffer.size())
        return false;
    const auto *p = reinterpret_cast<const uchar *>(buffer.constData()) + offset;
    const quint16 crc = crc16Modbus(p, kDebugPayloadSize);
    return p[kDebugPayloadSize] == (crc & 0xFF) && p[kDebugPayloadSize + 1] == (crc >> 8);
}
