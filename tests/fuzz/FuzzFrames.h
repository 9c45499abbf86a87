#pragma once

// Builders of byte streams for the frame hunters: the input chooses a sequence of pieces (good
// frames, damaged frames, cut-off frames, noise), so that the fuzzer spends its time on how
// frames meet noise rather than on guessing CRCs.

#include "FuzzSupport.h"

#include "common/Crc16.h"

#include <QVector>

// Where each piece went in the stream.
struct FuzzPiece
{
    int start = 0;
    int length = 0;
    bool good = false; // a complete frame with a good CRC
};

// Noise of the input's length and bytes, optionally rich in one value (a start byte, an address).
inline QByteArray fuzzNoise(FuzzInput &in, quint8 favourite)
{
    QByteArray noise = in.bytes(in.below(24));
    for (int i = 0; i < noise.size(); ++i) {
        if (quint8(noise.at(i)) % 4 == 0)
            noise[i] = char(favourite);
    }
    return noise;
}

// Damages a good frame: one byte flipped (never the whole frame unchanged).
inline QByteArray fuzzDamaged(QByteArray frame, FuzzInput &in)
{
    if (frame.isEmpty())
        return frame;
    const int at = in.below(frame.size());
    frame[at] = char(quint8(frame.at(at)) ^ (1 + in.below(255)));
    return frame;
}

// Chunk sizes of the line: how many bytes arrive at once.
inline QVector<QByteArray> fuzzChunks(const QByteArray &stream, FuzzInput &in)
{
    QVector<QByteArray> chunks;
    int pos = 0;
    while (pos < stream.size()) {
        const int n = in.atEnd() ? stream.size() - pos : 1 + in.below(64);
        chunks.append(stream.mid(pos, n));
        pos += n;
    }
    return chunks;
}
