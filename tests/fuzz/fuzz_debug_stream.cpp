// The debug frame decoder and the stream reader that finds frame boundaries by the CRC: frames
// come out whole, with good CRCs, in stream order and without overlap; after a lost boundary only
// a confirmed one (a good frame followed by a good frame) is taken; a timeout keeps every byte; a
// CRC failure is reported only when no offset of the scanned bytes holds a confirmed boundary.
#include "FuzzFrames.h"

#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"

#include <QIODevice>

#include <array>
#include <cmath>
#include <cstring>

namespace {

// A line that hands out its bytes a chunk at a time: a chunk arrives whenever the reader waits.
class ChunkedLine : public QIODevice
{
public:
    explicit ChunkedLine(const QVector<QByteArray> &chunks) : chunks(chunks) { open(QIODevice::ReadOnly); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return arrived.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int) override
    {
        if (next >= chunks.size())
            return false;
        arrived.append(chunks.at(next++));
        return true;
    }
    // Everything not yet read by the reader, arrived or not.
    QByteArray pending() const
    {
        QByteArray all = arrived;
        for (int i = next; i < chunks.size(); ++i)
            all.append(chunks.at(i));
        return all;
    }
    void takeAllPending(QByteArray *into)
    {
        into->append(pending());
        arrived.clear();
        next = chunks.size();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, arrived.size());
        std::memcpy(data, arrived.constData(), size_t(n));
        arrived.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QVector<QByteArray> chunks;
    QByteArray arrived;
    int next = 0;
};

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

void checkDebugStream(const QByteArray &input)
{
    FuzzInput in(input);
    const QByteArray stream = in.byte() % 4 == 0 ? in.rest() : buildStream(in);
    const QVector<QByteArray> chunks = fuzzChunks(stream, in);
    ChunkedLine line(chunks);

    QByteArray carry;
    bool aligned = true; // the stream starts at a frame boundary
    int consumed = 0;    // stream position up to which frames were handed out or bytes dropped
    for (int call = 0; call < 64; ++call) {
        // Bytes the reader will see in this call: the carry, then everything still on the line.
        const QByteArray visible = carry + line.pending();
        const bool wasAligned = aligned;
        const bool willFill = visible.size() >= 3 * kDebugFrameSize
                              || (aligned && visible.size() >= kDebugFrameSize && frameOk(visible, 0));
        int timeoutMs = 60000;
        if (!willFill) {
            // The reader would wait for bytes that never come: hand it all now, with no time.
            line.takeAllPending(&carry);
            timeoutMs = 0;
        }
        const int before = stream.size() - visible.size();
        FUZZ_REQUIRE(before >= consumed, QStringLiteral("bytes handed out twice"));

        DebugFrameInfo frame;
        QString error;
        const bool ok = readStreamFrame(&line, carry, aligned, &frame, &error, timeoutMs);
        const int readUpTo = stream.size() - line.pending().size();
        const QByteArray scanned = stream.mid(before, readUpTo - before);
        // A boundary found by scanning counts only when the frame behind it is good as well.
        auto good = [&](int off) { return frameOk(scanned, off); };
        auto confirmed = [&](int off) { return good(off) && good(off + kDebugFrameSize); };
        const int firstScanned = wasAligned ? 1 : 0;
        if (ok) {
            FUZZ_REQUIRE(error.isEmpty(), QStringLiteral("success with an error text"));
            FUZZ_REQUIRE(aligned, QStringLiteral("not aligned after a frame"));
            const int end = readUpTo - carry.size();
            const int start = end - kDebugFrameSize;
            FUZZ_REQUIRE(start >= before && stream.mid(end, carry.size()) == carry,
                         QStringLiteral("carry is not the bytes behind the frame"));
            FUZZ_REQUIRE(debugFrameCrcOk(stream, start), QStringLiteral("handed out a frame with a bad CRC"));
            // The reader's choice: the frame at the start of its bytes when the boundary was known
            // and that frame is good; else the first confirmed boundary.
            if (wasAligned && good(0)) {
                FUZZ_REQUIRE(start == before, QStringLiteral("skipped the aligned frame"));
            } else {
                FUZZ_REQUIRE(confirmed(start - before),
                             QStringLiteral("handed out an unconfirmed frame at %1").arg(start));
                for (int off = firstScanned; off < start - before; ++off)
                    FUZZ_REQUIRE(!confirmed(off), QStringLiteral("skipped a confirmed frame at %1 for one at %2")
                                                      .arg(before + off)
                                                      .arg(start));
            }
            checkDecoded(frame, stream.mid(start, kDebugFrameSize));
            consumed = end;
            continue;
        }
        FUZZ_REQUIRE(!error.isEmpty(), QStringLiteral("failure without an error text"));
        if (scanned.size() < kDebugFrameSize) {
            FUZZ_REQUIRE(carry == scanned, QStringLiteral("a timeout lost bytes"));
            FUZZ_REQUIRE(aligned == wasAligned, QStringLiteral("a timeout changed the alignment"));
            break;
        }
        FUZZ_REQUIRE(!aligned, QStringLiteral("aligned after a CRC failure"));
        FUZZ_REQUIRE(!(wasAligned && good(0)), QStringLiteral("reported a CRC error with the aligned frame good"));
        // Kept: from the first good frame whose successor is not complete yet, else the last 1041.
        int keepFrom = qMax(0, scanned.size() - (kDebugFrameSize - 1));
        for (int off = firstScanned; off + kDebugFrameSize <= scanned.size(); ++off) {
            FUZZ_REQUIRE(!confirmed(off), QStringLiteral("reported a CRC error with a confirmed frame at %1").arg(off));
            if (good(off) && off + 2 * kDebugFrameSize > scanned.size()) {
                keepFrom = off;
                break;
            }
        }
        FUZZ_REQUIRE(carry == scanned.mid(keepFrom), QStringLiteral("kept other bytes than those worth keeping"));
        consumed = readUpTo - carry.size();
        if (timeoutMs == 0 && line.pending().isEmpty() && (carry.size() < kDebugFrameSize || carry == scanned))
            break;
    }
}

ZOR_FUZZ_TARGET(checkDebugStream)
