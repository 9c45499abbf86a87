// The debug frame decoder and the stream reader that finds frame boundaries by the CRC: frames
// come out whole, with good CRCs, in stream order and without overlap (but for the one byte a frame
// cut to 1041 bytes borrowed from the frame behind it); a frame is taken only on a grid of the
// previous frame (or of the stream's start), when a good frame follows it within the reader's
// look ahead, or as the last frame asked for once every byte has come, no more than two bursts of
// chatter off a slot; frames come out in order, none overlapping another; a timeout keeps the bytes a frame may still begin in, and no read holds more than a
// look ahead and a piece; a CRC failure keeps the bytes that may still begin a frame; a stream of
// known length ends only once its frames are accounted for.
#include "FuzzFrames.h"
#include "../support/PieceLine.h"

#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"

#include <QIODevice>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// A line that hands out its bytes a chunk at a time: a chunk arrives whenever the reader waits.
using ChunkedLine = PieceLine;

// The same test as debugFrameCrcOk, table-driven: the checks below look at every offset, and the
// reader's own scan is slow enough under the sanitizers.
bool frameOk(const QByteArray &buffer, int offset)
{
    static const auto table = [] {
        std::array<quint16, 256> t{};
        for (int i = 0; i < 256; ++i) {
            quint16 c = quint16(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? quint16((c >> 1) ^ 0xA001) : quint16(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    if (offset < 0 || offset + kDebugFrameSize > buffer.size())
        return false;
    const auto *p = reinterpret_cast<const uchar *>(buffer.constData()) + offset;
    quint16 crc = 0xFFFF;
    for (int i = 0; i < kDebugPayloadSize; ++i)
        crc = quint16((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
    return p[kDebugPayloadSize] == (crc & 0xFF) && p[kDebugPayloadSize + 1] == (crc >> 8);
}

QByteArray goodFrame(FuzzInput &in)
{
    DebugFrameInfo frame;
    frame.xc = double(in.u16()) / 7.0;
    frame.y_fit_xc = double(qint16(in.u16()));
    frame.pos_lut = in.flag() ? 9999999 : qint32(in.u32());
    frame.sens = qint16(in.u16());
    frame.aese = qint16(in.u16());
    const quint16 seed = in.u16();
    frame.waveform.resize(kDebugWaveformSamples);
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        frame.waveform[i] = double(quint16(seed * (i + 1)));
    return encodeDebugFrame(frame);
}

QByteArray buildStream(FuzzInput &in)
{
    QByteArray stream;
    const int pieces = 1 + in.below(6);
    for (int p = 0; p < pieces && !in.atEnd(); ++p) {
        const quint8 kind = in.byte() % 6;
        if (kind <= 2) {
            stream.append(goodFrame(in));
        } else if (kind == 3) {
            stream.append(fuzzDamaged(goodFrame(in), in));
        } else if (kind == 4) {
            stream.append(goodFrame(in).left(in.below(kDebugFrameSize)));
        } else {
            const int n = in.flag() ? in.below(24) : in.below(2 * kDebugFrameSize);
            QByteArray noise = in.bytes(n);
            noise.append(QByteArray(n - noise.size(), char(0x55)));
            stream.append(noise);
        }
    }
    return stream;
}

// The decoded frame against its bytes on the wire.
void checkDecoded(const DebugFrameInfo &frame, const QByteArray &wire)
{
    const auto *p = reinterpret_cast<const uchar *>(wire.constData());
    float xc;
    std::memcpy(&xc, p, 4);
    FUZZ_REQUIRE((std::isnan(xc) && std::isnan(frame.xc)) || double(xc) == frame.xc, QStringLiteral("xc differs"));
    FUZZ_REQUIRE(frame.pos_lut == qint32(quint32(p[8]) | quint32(p[9]) << 8 | quint32(p[10]) << 16 | quint32(p[11]) << 24),
                 QStringLiteral("pos_lut differs"));
    FUZZ_REQUIRE(frame.sens == qint16(p[12] | p[13] << 8) && frame.aese == qint16(p[14] | p[15] << 8),
                 QStringLiteral("sens/aese differ"));
    FUZZ_REQUIRE(frame.waveform.size() == kDebugWaveformSamples, QStringLiteral("waveform size"));
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        FUZZ_REQUIRE(frame.waveform.at(i) == double(p[16 + 2 * i] | p[17 + 2 * i] << 8), QStringLiteral("sample %1").arg(i));
}

} // namespace

// Whether a window at `start` (good CRC) may be handed out: it lies on a grid of the previous
// frame (or of the stream's start): whole spacings of the frame and the same stray bytes behind it
// (a gap of up to kStreamMostGap); or a good window begins behind it within the reader's look
// ahead (one byte less when the frame behind it lent it its first byte).
bool anchoredOrConfirmed(const QByteArray &stream, int start, int previousEnd)
{
    const int since = start - previousEnd;
    for (int gap = 0; gap <= kStreamMostGap && since >= gap; ++gap)
        if ((since - gap) % (kDebugFrameSize + gap) == 0)
            return true;
    for (int n = start + kDebugFrameSize - 1; n <= start + kStreamLookAhead - kDebugFrameSize; ++n)
        if (frameOk(stream, n))
            return true;
    return false;
}

// Whether a window at `start` lies where the stream's end may confirm it: whole spacings of some
// gap behind the previous frame (or the stream's start), and no more than two bursts of chatter
// past that slot (a burst more for each damaged frame between), or a burst in front of it.
bool nearSlotAtEnd(int start, int previousEnd)
{
    const int since = start - previousEnd;
    for (int gap = 0; gap <= kStreamMostGap; ++gap) {
        for (int k = 0; qint64(k) * (kDebugFrameSize + gap) <= since + kStreamChatterMost; ++k) {
            const qint64 lead = since - qint64(k) * (kDebugFrameSize + gap) - gap;
            if (lead >= -kStreamChatterMost && lead <= kStreamChatterMost * (k + 2))
                return true;
        }
    }
    return false;
}

void checkDebugStream(const QByteArray &input)
{
    FuzzInput in(input);
    const QByteArray stream = in.byte() % 4 == 0 ? in.rest() : buildStream(in);
    const QVector<QByteArray> chunks = fuzzChunks(stream, in);
    ChunkedLine line(chunks);
    int mostChunk = 0;
    for (const QByteArray &chunk : chunks)
        mostChunk = std::max(mostChunk, int(chunk.size()));

    DebugStreamState state;
    const int expected = in.flag() ? in.below(8) : 0; // frames asked for; 0: unknown
    state.reset(expected);
    int consumed = 0;       // stream position up to which frames were handed out or bytes dropped
    int previousEnd = 0;    // end of the last frame handed out
    for (int call = 0; call < 256; ++call) {
        line.waitForReadyRead(0); // one more chunk arrives between two calls
        const QByteArray visible = state.carry + line.pending();
        const int before = stream.size() - visible.size();
        FUZZ_REQUIRE(before >= consumed, QStringLiteral("bytes handed out twice"));

        DebugFrameInfo frame;
        QString error;
        // No time to wait: every call decides on the bytes that have arrived.
        const bool ok = readStreamFrame(&line, state, &frame, &error, 0);
        const int readUpTo = stream.size() - line.pending().size();
        // A read without a frame holds no more than an undecided window's look ahead and a chunk.
        FUZZ_REQUIRE(ok || state.carry.size() <= kStreamMostHeld + mostChunk,
                     QStringLiteral("a read holds %1 bytes").arg(state.carry.size()));
        if (ok) {
            FUZZ_REQUIRE(error.isEmpty(), QStringLiteral("success with an error text"));
            const int end = readUpTo - state.carry.size();
            int start = end - kDebugFrameSize;
            // Only the frame behind a frame cut to 1041 bytes begins in bytes handed out: the one
            // byte that frame borrowed.
            FUZZ_REQUIRE(start >= before || (start == previousEnd - 1 && previousEnd > 0),
                         QStringLiteral("a frame began in bytes already handed out"));
            FUZZ_REQUIRE(stream.mid(end, state.carry.size()) == state.carry,
                         QStringLiteral("carry is not the bytes behind the frame"));
            FUZZ_REQUIRE(frameOk(stream, start), QStringLiteral("handed out a frame with a bad CRC"));
            // The stream's end confirms the last frame asked for once every byte has come.
            const bool lastAtEnd = expected > 0 && state.allDecided() && line.pending().isEmpty();
            FUZZ_REQUIRE(anchoredOrConfirmed(stream, start, previousEnd) || (lastAtEnd && nearSlotAtEnd(start, previousEnd)),
                         QStringLiteral("handed out an unconfirmed frame at %1").arg(start));
            // Frames come out in stream order, none overlapping another.
            FUZZ_REQUIRE(start >= previousEnd - 1, QStringLiteral("frames out of order or overlapping"));
            checkDecoded(frame, stream.mid(start, kDebugFrameSize));
            consumed = previousEnd = end;
            continue;
        }
        FUZZ_REQUIRE(!error.isEmpty(), QStringLiteral("failure without an error text"));
        FUZZ_REQUIRE(stream.mid(readUpTo - state.carry.size(), state.carry.size()) == state.carry,
                     QStringLiteral("kept bytes that are not the stream's latest"));
        if (error == streamEndedText()) {
            FUZZ_REQUIRE(expected > 0 && state.complete() && state.carry.isEmpty(),
                         QStringLiteral("the stream ended before its frames were accounted for"));
        } else if (error.startsWith(QStringLiteral("流式 debug 帧超时"))) {
            // The bytes a frame may still begin in stay: all of them, or a window waiting for the
            // bytes that confirm it and everything behind it.
            FUZZ_REQUIRE(state.carry.size() >= std::min(readUpTo - before, kDebugFrameSize - 1),
                         QStringLiteral("a timeout lost bytes"));
        } else {
            FUZZ_REQUIRE(error == QStringLiteral("流式 debug 帧 CRC 错误"), QStringLiteral("unexpected error %1").arg(error));
            FUZZ_REQUIRE(state.carry.size() == kDebugFrameSize - 1, QStringLiteral("a CRC failure kept %1 bytes")
                                                                        .arg(state.carry.size()));
        }
        consumed = readUpTo - state.carry.size();
        if (line.pending().isEmpty() && state.carry.size() < kDebugFrameSize)
            break;
    }
    // A frame counted lost holds more than a few stray bytes (a cut frame may hold few more).
    FUZZ_REQUIRE(qint64(state.framesAccounted()) * (kStreamStraySlack + 1) <= stream.size() + kStreamStraySlack,
                 QStringLiteral("more frames accounted for than the bytes hold: %1 in %2 bytes")
                     .arg(state.framesAccounted())
                     .arg(stream.size()));
}

ZOR_FUZZ_TARGET(checkDebugStream)
