/*
 * Produces simulated debug frames. simDemoFrame draws a Gaussian peak on a noisy baseline whose
 * centre and height drift with the index, and stamps the index into the first two samples.
 * simEncodeDebugFrame writes the fields little-endian and appends the CRC-16 low byte first.
 * simFrameIndex reads the stamped index back.
 */
#include "sim/SimDebugFrame.h"

#include "sim/SimCrc.h"

#include <QtEndian>
#include <cmath>
#include <cstring>

namespace {
template <typename T> void putLe(QByteArray &b, T v)
{
    char raw[sizeof(T)];
    qToLittleEndian(v, raw);
    b.append(raw, int(sizeof(T)));
}

void putFloat(QByteArray &b, float f)
{
    quint32 bits;
    // Sends the float's bit pattern unchanged, as a 32-bit integer.
    std::memcpy(&bits, &f, sizeof bits);
    putLe<quint32>(b, bits);
}
} // namespace

QByteArray simEncodeDebugFrame(const SimDebugFrameData &frame)
{
    QByteArray b;
    // 16 bytes of fields, 1024 of samples and 2 of CRC.
    b.reserve(1042);
    putFloat(b, frame.xc);
    putFloat(b, frame.yFitXc);
    putLe<qint32>(b, frame.posLut);
    putLe<qint16>(b, frame.sens);
    putLe<qint16>(b, frame.aese);
    for (int i = 0; i < 512; ++i)
        putLe<quint16>(b, i < frame.waveform.size() ? frame.waveform.at(i) : 0);
    return simWithCrc16(b);
}

SimDebugFrameData simDemoFrame(quint32 index, bool laserOn)
{
    SimDebugFrameData f;
    const double centre = 256.0 + 150.0 * std::sin(index * 0.004) + 10.0 * std::sin(index * 0.05);
    const double height = laserOn ? 2800.0 + 400.0 * std::sin(index * 0.013) : 0.0;
    quint32 seed = index * 2654435761u + 12345u;
    f.waveform.resize(512);
    for (int i = 0; i < 512; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Noise from 0 to 59 is taken from the seed's upper bits.
        const double noise = double((seed >> 16) % 60);
        const double d = (i - centre) / 7.0;
        const double v = 180.0 + noise + height * std::exp(-0.5 * d * d);
        f.waveform[i] = quint16(qBound(0.0, v, 65535.0));
    }
    // Overwrites samples 0 and 1 with the index's low and high halves; index 0x12345 gives 0x2345
    // and 0x0001.
    f.waveform[0] = quint16(index & 0xFFFF);
    f.waveform[1] = quint16(index >> 16);
    f.xc = float(centre);
    f.yFitXc = float(180.0 + height);
    f.posLut = laserOn ? qint32(20000 + centre * 40.0) : 9999999;
    f.sens = qint16(laserOn ? 60 : 0);
    f.aese = qint16(1200 + (index % 7));
    return f;
}

quint32 simFrameIndex(const QVector<quint16> &waveform)
{
    if (waveform.size() < 2)
        return 0;
    return quint32(waveform.at(0)) | (quint32(waveform.at(1)) << 16);
}
