#pragma once

// Line shapes of one debug stream and what the reader handed out of them: stray bytes in front of
// frames (a steady prefix, a prefix that changes, bursts of chatter), damaged frames, a damaged
// tail, a sensor that falls silent, cut frames; fed in reads of a fixed size, or in pieces with a
// read that times out on a silent line between them.
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"

#include <QByteArray>
#include <QIODevice>
#include <QRandomGenerator>
#include <QString>

#include <QVector>

#include <algorithm>
#include <cstring>

namespace streamshapes {

struct Shape
{
    const char *name;
    int frames = 100;
    int prefix = 0;         // stray bytes in front of every frame
    int prefixAfter = -1;   // from frame `changeAt` on the prefix is this (-1: no change)
    int changeAt = 50;
    int chatterPercent = 0; // a 1..3 byte burst in front of a frame with this chance
    int chatterMs = 0;      // a 1..3 byte burst whenever a tick of this many ms passed (a frame every 8.34 ms)
    int brokenEvery = 0;    // every Nth frame's CRC broken
    int tail = 0;           // the last 1..tail frames broken (random per stream), nothing behind
    int sentPercent = 100;  // the sensor falls silent after this share of the frames
    int cutEvery = 0;       // every Nth frame is cut to 500 bytes
    int startStray = 0;     // stray bytes in front of the first frame
};

struct Stream
{
    QByteArray wire;
    QVector<QByteArray> frames; // by index, as encoded
    QVector<bool> whole;        // frame went out whole
    int sent = 0;               // frames whose bytes went out
    int lastWhole = -1;
    QVector<int> strays;
};

inline DebugFrameInfo shapeInfo(quint32 seed, int index)
{
    DebugFrameInfo f;
    f.xc = 100 + index;
    f.y_fit_xc = double(seed % 100000);
    f.pos_lut = index;
    f.sens = qint16(index * 7);
    f.aese = qint16(seed);
    QRandomGenerator r(seed * 977u + quint32(index));
    f.waveform.resize(kDebugWaveformSamples);
    for (double &v : f.waveform)
        v = r.bounded(4096);
    return f;
}

inline Stream makeStream(const Shape &shape, quint32 seed)
{
    QRandomGenerator random(seed);
    Stream s;
    const int tail = shape.tail > 0 ? 1 + random.bounded(shape.tail) : 0;
    const int brokenPhase = shape.brokenEvery > 0 ? random.bounded(shape.brokenEvery) : 0;
    const double tickPhase = shape.chatterMs > 0 ? random.bounded(double(shape.chatterMs)) : 0;
    // Ticks of the line's chatter between frame i - 1 and frame i: each brings a burst.
    auto ticks = [&](int i) {
        return shape.chatterMs > 0 && i > 0
                   ? int((i * 8.34 + tickPhase) / shape.chatterMs) - int(((i - 1) * 8.34 + tickPhase) / shape.chatterMs)
                   : 0;
    };
    const int sentCount = shape.frames * shape.sentPercent / 100;
    for (int i = 0; i < shape.frames; ++i)
        s.frames << encodeDebugFrame(shapeInfo(seed, i));
    for (int i = 0; i < sentCount; ++i) {
        int stray = shape.prefixAfter >= 0 && i >= shape.changeAt ? shape.prefixAfter : shape.prefix;
        if (i == 0)
            stray += shape.startStray;
        if (shape.chatterPercent > 0 && int(random.bounded(100)) < shape.chatterPercent)
            stray += 1 + random.bounded(3);
        for (int t = ticks(i); t > 0; --t)
            stray += 1 + random.bounded(3);
        for (int k = 0; k < stray; ++k)
            s.wire.append(char(random.bounded(256)));
        s.strays << stray;
        QByteArray frame = s.frames.at(i);
        const bool broken = (shape.brokenEvery > 0 && i % shape.brokenEvery == brokenPhase) || i >= shape.frames - tail;
        if (broken)
            frame[kDebugFrameSize - 1] = char(frame.at(kDebugFrameSize - 1) ^ 0x5A);
        const bool cut = shape.cutEvery > 0 && i % shape.cutEvery == shape.cutEvery - 1 && i + 1 < sentCount;
        if (cut)
            frame.truncate(500);
        s.wire.append(frame);
        s.whole << (!broken && !cut);
        if (!broken && !cut)
            s.lastWhole = i;
        ++s.sent;
    }
    return s;
}

// A line fed from memory. Reads of a fixed size; an empty piece is a wait that sees nothing (the
// read that waits times out on a silent line).
class ShapeLine : public QIODevice
{
public:
    explicit ShapeLine(const QVector<QByteArray> &pieces) : pieces(pieces) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return arrived.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int) override
    {
        if (next >= pieces.size())
            return false;
        const QByteArray &p = pieces.at(next++);
        arrived += p;
        return !p.isEmpty();
    }
    bool drained() const { return next >= pieces.size() && arrived.isEmpty(); }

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
    QVector<QByteArray> pieces;
    QByteArray arrived;
    int next = 0;
};

// readSize > 0: pieces of that size. 0: pieces of 1..4096 bytes with a silent wait between some.
inline QVector<QByteArray> cut(const QByteArray &wire, int readSize, quint32 seed)
{
    QVector<QByteArray> out;
    QRandomGenerator random(seed ^ 0x5bd1e995u);
    for (int at = 0; at < wire.size();) {
        const int n = readSize > 0 ? readSize : 1 + random.bounded(4096);
        out << wire.mid(at, n);
        at += n;
        if (readSize == 0 && random.bounded(4) == 0)
            out << QByteArray();
    }
    return out;
}

struct Outcome
{
    int whole = 0;       // frames sent whole
    int kept = 0;        // of them handed out
    int foreign = 0;     // rows not a frame the sensor sent (or out of order)
    bool lastLost = false; // the last frame sent whole was not handed out
    bool countRight = true; // frames counted lost == frames sent - frames handed out
    int lostCounted = 0;
    QVector<int> missing; // frames sent whole and not handed out
};

inline bool sameFrame(const DebugFrameInfo &f, const QByteArray &encoded)
{
    return encodeDebugFrame(f) == encoded;
}

inline Outcome runStream(const Shape &shape, quint32 seed, int readSize)
{
    const Stream s = makeStream(shape, seed);
    ShapeLine line(cut(s.wire, readSize, seed));
    DebugStreamState state;
    state.reset(shape.frames);
    Outcome o;
    for (bool w : s.whole)
        o.whole += w ? 1 : 0;
    int last = -1;
    int failsInRow = 0;
    QVector<bool> out(shape.frames, false);
    for (int call = 0; call < 40 * shape.frames + 1000 && failsInRow < 5; ++call) {
        DebugFrameInfo f;
        QString error;
        if (!readStreamFrame(&line, state, &f, &error, 0)) {
            if (line.drained())
                ++failsInRow;
            if (error == streamEndedText())
                break;
            continue;
        }
        failsInRow = 0;
        const int index = f.pos_lut;
        if (index <= last || index >= s.sent || !sameFrame(f, s.frames.at(index))) {
            ++o.foreign;
            continue;
        }
        last = index;
        out[index] = true;
        if (s.whole.at(index))
            ++o.kept;
    }
    int handed = 0;
    for (bool b : out)
        handed += b ? 1 : 0;
    o.lastLost = s.lastWhole >= 0 && !out.at(s.lastWhole);
    for (int i = 0; i < s.sent; ++i) {
        if (s.whole.at(i) && !out.at(i))
            o.missing << i;
    }
    o.lostCounted = state.framesAccounted() - state.taken;
    o.countRight = o.lostCounted == s.sent - handed - o.foreign;
    return o;
}

inline QVector<Shape> shapeList()
{
    QVector<Shape> v;
    auto add = [&](Shape s) { v << s; };
    for (int p = 0; p <= 3; ++p) {
        Shape s{nullptr};
        static const char *steady[] = {"prefix0", "prefix1", "prefix2", "prefix3"};
        static const char *c40[] = {"prefix0+burst40%", "prefix1+burst40%", "prefix2+burst40%", "prefix3+burst40%"};
        static const char *c20[] = {"prefix0+chat20ms", "prefix1+chat20ms", "prefix2+chat20ms", "prefix3+chat20ms"};
        static const char *c8[] = {"prefix0+chat8ms", "prefix1+chat8ms", "prefix2+chat8ms", "prefix3+chat8ms"};
        s.prefix = p;
        s.name = steady[p];
        add(s);
        s.name = c40[p];
        s.chatterPercent = 40;
        add(s);
        s.chatterPercent = 0;
        s.name = c20[p];
        s.chatterMs = 20;
        add(s);
        s.name = c8[p];
        s.chatterMs = 8;
        add(s);
    }
    {
        Shape s{"gap0to2+chat20ms"};
        s.prefix = 0, s.prefixAfter = 2, s.chatterMs = 20;
        add(s);
        s = Shape{"gap2to4+broken/3"};
        s.prefix = 2, s.prefixAfter = 4, s.brokenEvery = 3;
        add(s);
        s = Shape{"gap4to2+chat20ms"};
        s.prefix = 4, s.prefixAfter = 2, s.chatterMs = 20;
        add(s);
        s = Shape{"gap4to2+burst40%"};
        s.prefix = 4, s.prefixAfter = 2, s.chatterPercent = 40;
        add(s);
    }
    {
        static const char *names[] = {"tail1", "tail2", "tail3", "tail4", "tail5", "tail6", "tail7", "tail8"};
        for (int d = 1; d <= 8; d *= 2) {
            Shape s{names[d - 1]};
            s.tail = d;
            add(s);
        }
        Shape s{"tail8+chat20ms"};
        s.tail = 8, s.chatterMs = 20;
        add(s);
        s = Shape{"tail3+prefix2+chat8ms"};
        s.tail = 3, s.prefix = 2, s.chatterMs = 8;
        add(s);
    }
    {
        Shape s{"silent@70%"};
        s.sentPercent = 70;
        add(s);
        s = Shape{"silent@70%+chat8ms"};
        s.sentPercent = 70, s.chatterMs = 8;
        add(s);
        s = Shape{"cut/25"};
        s.cutEvery = 25;
        add(s);
        s = Shape{"cut/25+prefix2+chat20ms"};
        s.cutEvery = 25, s.prefix = 2, s.chatterMs = 20;
        add(s);
        s = Shape{"broken/5+prefix3+chat20ms"};
        s.brokenEvery = 5, s.prefix = 3, s.chatterMs = 20;
        add(s);
        s = Shape{"start16+prefix3+chat20ms"};
        s.startStray = 13, s.prefix = 3, s.chatterMs = 20;
        add(s);
    }
    return v;
}

} // namespace streamshapes
