#pragma once

// The stream reader's soak, shared by its test files: streams of many seeds with recurring faults,
// fed from memory in random pieces, and what the reader must hand out of them.
//  - Every frame handed out is one the sensor sent, in order, none twice.
//  - Every whole frame whose position is pinned is handed out: a whole frame is pinned when the
//    bytes since the last pinned one are whole spacings (damaged frames of full length, the same
//    stray gap), or when the frames on both sides of it are whole at the stream's spacing; the last
//    frame also when only bursts of chatter lie in front of the frames since the last pinned one
//    (the stream's end pins it).
//  - Once the bytes of the stream are in, the frames counted lost are the frames sent minus the
//    frames handed out: stray bytes are not frames.
//  - The stream ends only once all its bytes have come, whatever pauses the line makes, and no read
//    holds more than a window's look ahead and a piece.
// The damage is a burst of at most 16 bits, which CRC-16 always detects; wider damage passes the
// CRC once in 65536 frames (see the README). ZOR_STREAM_SOAK_SEEDS sets the last seed of each row
// (default 48), ZOR_STREAM_SOAK_FIRST_SEED the first (default 1; to replay one seed, set both).
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"
#include "support/PieceLine.h"

#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

#include <algorithm>

namespace streamsoak {

struct Faults
{
    QVector<int> brokenEvery; // a frame is broken when its index is a multiple of one of these (plus a phase)
    int damagePercent = 0;    // random damage of any frame
    int gapMin = 0, gapMax = 0; // stray bytes before every frame: one count per stream in this range
    int burstPercent = 0;     // now and then 1..20 more stray bytes before a frame
    int cutEvery = 0;         // every Nth frame is cut short (500 or 1040 bytes, or any length)
    bool cutAnyLength = false;
    bool firstCut = false;    // the first frame is cut to 500 bytes
    int dropEvery = 0;        // every Nth frame never comes
    int startBroken = 0;      // the first 1..N frames come with broken CRCs (a segment's damaged start)
    int strayPairEvery = 0;   // now and then (one frame in N) 35 stray bytes before a frame and 30 before the next
    int chatterMs = 0;        // one stray byte whenever a tick of this many ms passed since the last frame
                              // (a frame every 8.34 ms: the line at 1250000 baud)
    int cutLength = 0;        // cut frames have this length (0: as cutAnyLength says)
    int chatterMost = 1;      // each chatter tick brings 1..N stray bytes
    int startStray = 0;       // stray bytes in front of the first frame (the line while the stream starts)
    bool pauses = false;      // the line falls quiet now and then (the sensor pausing in its stream)
    bool chatterLast = false; // a burst of chatter (1..chatterMost stray bytes) right before the last
                              // frame: a tick falls there, or without ticks a burst comes there only
    int brokenTail = 0;       // the last 1..N frames come with broken CRCs (behind the last good one)
};

// Random waveforms shared by all frames: a frame is told by its index and seed.
inline const QVector<QVector<double>> &waveforms()
{
    static const QVector<QVector<double>> pool = [] {
        QVector<QVector<double>> out;
        QRandomGenerator random(4242);
        for (int k = 0; k < 32; ++k) {
            QVector<double> w(kDebugWaveformSamples);
            for (double &v : w)
                v = random.bounded(4096);
            out << w;
        }
        return out;
    }();
    return pool;
}

// Frame `index` of the stream of `seed`, as the sensor fills it in.
inline DebugFrameInfo soakInfo(quint32 seed, int index)
{
    DebugFrameInfo f;
    f.xc = 100 + index;
    f.y_fit_xc = seed;
    f.pos_lut = index;
    f.sens = qint16(index * 7);
    f.aese = qint16(seed);
    f.waveform = waveforms().at(int((seed * 31 + quint32(index)) % 32));
    return f;
}

// The first `count` frames of the stream of `seed`, encoded once per process: every row of the
// soak sends the same frames for a seed, only its faults differ.
inline QVector<QByteArray> soakFrames(quint32 seed, int count)
{
    static QHash<quint32, QVector<QByteArray>> encoded;
    QVector<QByteArray> &frames = encoded[seed];
    for (int i = frames.size(); i < count; ++i)
        frames << encodeDebugFrame(soakInfo(seed, i));
    return frames.mid(0, count);
}

// True when `f` is frame `index` of the stream of `seed`. A frame's fields go out as floats and
// whole samples below 4096 and come back exactly from its bytes, so this says what comparing the
// frame's bytes says, without encoding it again.
inline bool isSentFrame(const DebugFrameInfo &f, quint32 seed, int index, int frameCount)
{
    if (index < 0 || index >= frameCount)
        return false;
    const DebugFrameInfo sent = soakInfo(seed, index);
    return f.xc == double(float(sent.xc)) && f.y_fit_xc == double(float(sent.y_fit_xc)) && f.pos_lut == sent.pos_lut
           && f.sens == sent.sens && f.aese == sent.aese && f.waveform == sent.waveform;
}

struct Sent
{
    QByteArray wire;
    QVector<QByteArray> frames; // every frame by index, as the sensor encoded it
    QVector<int> whole;         // indices of the frames that went out whole
    QVector<int> required;      // of them, the frames whose position is pinned
    int sent = 0;               // frames whose bytes went out (whole, damaged or cut)
    QVector<int> sentAt;        // for each of them: index, where its bytes begin, how many
    int damaged = 0;
    int longStrays = 0;         // runs of stray bytes longer than a frame: each may hold a grid slot
    int shiftOffsets = 0;       // stray bytes beyond the gap and cut frames' bytes: a window there that
                                // passes by chance may be confirmed by the real frames behind it
};

inline Sent makeStream(const Faults &faults, quint32 seed, int frameCount)
{
    QRandomGenerator random(seed);
    Sent s;
    const int gap = faults.gapMin + random.bounded(faults.gapMax - faults.gapMin + 1);
    QVector<int> phase;
    for (int n : faults.brokenEvery)
        phase << random.bounded(n);
    const int startBroken = faults.startBroken > 0 ? 1 + random.bounded(faults.startBroken) : 0;
    // The ticks of the chatter fall anywhere between frames: the line's clock has its own phase in
    // every stream (drawn apart, so that the other faults of a seed stay as they were).
    const int tailBroken = faults.brokenTail > 0 ? 1 + random.bounded(faults.brokenTail) : 0;
    double tickPhase = 0;
    auto chatterTick = [&](int i) {
        return faults.chatterMs > 0 && i > 0
               && int((i * 8.34 + tickPhase) / faults.chatterMs) != int(((i - 1) * 8.34 + tickPhase) / faults.chatterMs);
    };
    if (faults.chatterMs > 0) {
        QRandomGenerator phaseRandom(seed * 2654435761u + 17);
        do
            tickPhase = phaseRandom.bounded(double(faults.chatterMs));
        while (faults.chatterLast && !chatterTick(frameCount - 1 - tailBroken));
    }
    int pairLeft = 0; // frames still to get the 35/30 stray bytes
    struct Item
    {
        int index;
        bool whole;
        bool shifted; // not one spacing after the item before (its stray gap differs, or that one was cut)
    };
    QVector<Item> items;
    QVector<int> strays;
    bool previousCut = false;
    s.frames = soakFrames(seed, frameCount);
    for (int i = 0; i < frameCount; ++i) {
        if (faults.dropEvery > 0 && i % faults.dropEvery == faults.dropEvery - 1)
            continue; // never sent: the next frame follows at once, on the grid
        int stray = gap;
        if (faults.burstPercent > 0 && random.bounded(100) < faults.burstPercent)
            stray += 1 + random.bounded(20);
        if (faults.strayPairEvery > 0 && pairLeft == 0 && random.bounded(faults.strayPairEvery) == 0)
            pairLeft = 2;
        if (pairLeft > 0)
            stray += pairLeft-- == 2 ? 35 : 30;
        if (chatterTick(i))
            stray += 1 + random.bounded(faults.chatterMost);
        if (faults.chatterMs == 0 && faults.chatterLast && i == frameCount - 1 - tailBroken)
            stray += 1 + random.bounded(faults.chatterMost);
        if (i == 0)
            stray += faults.startStray;
        const bool shifted = previousCut || stray != gap;
        for (int k = 0; k < stray; ++k)
            s.wire.append(char(random.bounded(256)));
        if (stray >= kDebugFrameSize)
            ++s.longStrays;
        // Before the reader has seen the gap twice, the gap is a shift too.
        s.shiftOffsets += std::min(std::max(0, i < 2 ? stray : stray - gap), kStreamStraySlack);
        QByteArray frame = s.frames.at(i);
        bool broken = false;
        for (int k = 0; k < faults.brokenEvery.size(); ++k)
            broken = broken || i % faults.brokenEvery.at(k) == phase.at(k);
        broken = broken || i < startBroken || i >= frameCount - tailBroken;
        if (broken)
            frame[kDebugFrameSize - 1] = char(frame.at(kDebugFrameSize - 1) ^ 0x5A);
        if (faults.damagePercent > 0 && random.bounded(100) < faults.damagePercent) {
            // A burst of one or two bytes anywhere in the frame.
            const int at = random.bounded(kDebugFrameSize - 1);
            frame[at] = char(frame.at(at) ^ (1 + random.bounded(255)));
            if (random.bounded(2))
                frame[at + 1] = char(frame.at(at + 1) ^ random.bounded(256));
            broken = frame != s.frames.at(i);
        }
        const bool cut = (faults.firstCut && i == 0)
                         || (faults.cutEvery > 0 && i % faults.cutEvery == faults.cutEvery - 1 && i + 1 < frameCount);
        if (cut) {
            // A frame cut to a few bytes cannot be told from stray bytes, nor one that lacks
            // only the last CRC byte from a whole one when the byte behind it happens to match.
            const int length = faults.cutLength > 0 ? faults.cutLength
                               : faults.cutAnyLength ? kStreamStraySlack + 1 + random.bounded(kDebugFrameSize - 2 - kStreamStraySlack)
                                                   : (i == 0 || random.bounded(2) ? 500 : 1040);
            frame.truncate(length);
            s.shiftOffsets += kStreamStraySlack;
        }
        s.sentAt << i << s.wire.size() << frame.size();
        s.wire.append(frame);
        ++s.sent;
        if (broken || cut)
            ++s.damaged;
        if (!broken && !cut)
            s.whole << i;
        items.append({i, !broken && !cut, shifted});
        strays << stray;
        previousCut = cut;
    }

    // Pinned: the frame at the stream's very start; whole spacings after a pinned frame, or
    // after the start when the next frame is whole at the spacing too; both neighbours whole at
    // the spacing; the first of three whole frames at the spacing.
    auto steady = [&](int m) { return m >= 0 && m < items.size() && items.at(m).whole; };
    auto next = [&](int m) { return steady(m + 1) && !items.at(m + 1).shifted; };
    // A gap of no more stray bytes than a burst of chatter brings is the stream's only once that
    // many whole frames in a row (and one more) have kept it; until then it pins no grid.
    const bool smallGap = gap > 0 && gap <= kStreamChatterMost;
    int run = 0;
    bool gapKept = !smallGap;
    bool pinnedSeen = false;
    bool inStep = true; // every item since the last pinned frame (or the start) at the spacing
    for (int m = 0; m < items.size(); ++m) {
        const Item &it = items.at(m);
        run = it.whole && !it.shifted && (m == 0 || items.at(m - 1).whole) ? run + 1 : 0;
        if (it.shifted)
            inStep = false;
        if (!it.whole)
            continue;
        const bool atStart = m == 0 && strays.at(0) == 0;
        const bool onGrid = inStep && gapKept && (pinnedSeen || atStart || next(m));
        gapKept = gapKept || run > kStreamGapWitnesses;
        const bool sandwich = steady(m - 1) && !it.shifted && next(m);
        const bool triple = next(m) && next(m + 1);
        if (onGrid || sandwich || triple) {
            s.required << it.index;
            pinnedSeen = true;
            inStep = true;
        }
    }
    // The stream's end pins the last good frame, whatever damaged frames of full length follow it,
    // when only bursts of chatter beyond the gap lie in front of the frames of full length since
    // the last pinned one (the count of frames is then right: no frame was left out or cut
    // anywhere, no longer run of stray bytes came).
    const bool countHolds = faults.dropEvery == 0 && faults.cutEvery == 0 && !faults.firstCut && faults.burstPercent == 0
                            && faults.strayPairEvery == 0 && faults.gapMin == faults.gapMax && faults.startStray == 0;
    int lastGood = items.size() - 1;
    while (lastGood >= 0 && !items.at(lastGood).whole)
        --lastGood;
    if (countHolds && pinnedSeen && lastGood >= 0 && !s.required.contains(items.at(lastGood).index)) {
        bool chatterOnly = true;
        for (int m = lastGood; m >= 0 && !s.required.contains(items.at(m).index); --m)
            chatterOnly = chatterOnly && strays.at(m) - gap >= 0 && strays.at(m) - gap <= kStreamChatterMost;
        if (chatterOnly)
            s.required << items.at(lastGood).index;
    }
    return s;
}

inline int seedsPerRow()
{
    const int n = qEnvironmentVariableIntValue("ZOR_STREAM_SOAK_SEEDS");
    return n > 0 ? n : 48;
}

inline int firstSeed()
{
    return std::max(1, qEnvironmentVariableIntValue("ZOR_STREAM_SOAK_FIRST_SEED"));
}

// Feeds every seed's stream with these faults to the reader and checks what it hands out.
inline void soakRow(const Faults &faults, qint64 *damagedTotal)
{
    const int kFrames = 500; // one segment
    int unpinnedKept = 0, unpinnedLost = 0;
    // Stray bytes longer than a frame read as a damaged frame on the grid (the line cannot tell
    // them apart), where a window passes the CRC by chance once in 65536; so do the offsets a
    // shift of the stream opens (stray bytes beyond the gap, a cut frame), where a window that
    // passes by chance is confirmed by the real frames behind it. Such a frame is foreign, at
    // that chance and no more often.
    int foreign = 0, longStrays = 0;
    for (quint32 seed = quint32(firstSeed()); seed <= quint32(seedsPerRow()); ++seed) {
        const Sent s = makeStream(faults, seed, kFrames);
        *damagedTotal += s.damaged;
        QRandomGenerator random(seed ^ 0x9E3779B9u);
        QVector<QByteArray> pieces; // split anywhere
        const int kMostPiece = 3000;
        for (int at = 0; at < s.wire.size();) {
            const int n = 1 + random.bounded(kMostPiece);
            pieces << s.wire.mid(at, n);
            at += n;
            if (faults.pauses && random.bounded(4) == 0)
                pieces << QByteArray(); // the line stays quiet for a while
        }

        PieceLine line(pieces);
        DebugStreamState stream;
        stream.reset(kFrames); // the sensor was asked for every frame, dropped ones included
        longStrays += s.longStrays + s.shiftOffsets;
        int foreignHere = 0;
        QSet<int> underForeign; // frames sent whose bytes a foreign frame's window overlaps
        QVector<int> out;
        for (int call = 0; call < 20 * kFrames; ++call) {
            DebugFrameInfo f;
            QString error;
            const bool ok = readStreamFrame(&line, stream, &f, &error, 0);
            if (!ok) {
                // Frames ready behind the one handed out may pile up (the pieces come faster
                // here than frames are taken); a read without a frame holds no more than an
                // undecided window's look ahead and a piece.
                QVERIFY2(stream.carry.size() <= kStreamMostHeld + kMostPiece,
                         qPrintable(QStringLiteral("seed %1: a read holds %2 bytes").arg(seed).arg(stream.carry.size())));
                QVERIFY2(error != streamEndedText() || line.pending().isEmpty(),
                         qPrintable(QStringLiteral("seed %1: the stream ended with %2 bytes still to come after %3 frames")
                                        .arg(seed)
                                        .arg(line.pending().size())
                                        .arg(out.size())));
                if (line.drained())
                    break;
                continue;
            }
            const int index = f.pos_lut;
            if (s.longStrays + s.shiftOffsets > 0 && !isSentFrame(f, seed, index, kFrames)) {
                ++foreignHere;
                const qint64 end = s.wire.size() - line.pending().size() - stream.carry.size();
                for (int k = 0; k < s.sentAt.size(); k += 3) {
                    if (s.sentAt.at(k + 1) < end && s.sentAt.at(k + 1) + s.sentAt.at(k + 2) > end - kDebugFrameSize)
                        underForeign << s.sentAt.at(k);
                }
                continue;
            }
            QVERIFY2(isSentFrame(f, seed, index, kFrames),
                     qPrintable(QStringLiteral("seed %1: a frame the sensor never sent (pos_lut %2, after %3)")
                                    .arg(seed)
                                    .arg(index)
                                    .arg(out.isEmpty() ? -1 : out.last())));
            QVERIFY2(out.isEmpty() || index > out.last(),
                     qPrintable(QStringLiteral("seed %1: frame %2 after %3").arg(seed).arg(index).arg(out.last())));
            out << index;
        }
        // A foreign frame takes the place of the real frames it overlaps.
        for (int index : foreignHere > 0 ? QVector<int>() : s.required)
            QVERIFY2(out.contains(index),
                     qPrintable(QStringLiteral("seed %1: pinned whole frame %2 was not handed out").arg(seed).arg(index)));
        for (int index : s.whole) {
            if (!s.required.contains(index))
                ++(out.contains(index) ? unpinnedKept : unpinnedLost);
        }
        // Lost: what was sent and not handed out, never stray bytes. A foreign frame counts as
        // one of the frames its window overlaps, or as all of them: with the bytes beside it
        // within a few stray bytes, a broken frame and a cut one read as a frame between stray
        // bytes (the line cannot tell them apart).
        int overlapped = 0;
        for (int index : underForeign)
            overlapped += out.contains(index) ? 0 : 1;
        const int lostCounted = stream.framesAccounted() - stream.taken;
        const int notOut = s.sent - out.size();
        QVERIFY2(lostCounted <= notOut - foreignHere && lostCounted >= notOut - std::max(foreignHere, overlapped),
                 qPrintable(QStringLiteral("seed %1: %2 frames counted lost, %3 sent and not handed out, %4 foreign")
                                .arg(seed)
                                .arg(lostCounted)
                                .arg(notOut)
                                .arg(foreignHere)));
        foreign += foreignHere;
    }
    QVERIFY2(foreign <= 1 + longStrays / 16384,
             qPrintable(QStringLiteral("%1 foreign frames at %2 chances").arg(foreign).arg(longStrays)));
    if (longStrays > 0)
        qInfo("foreign frames: %d at %d chances (runs of stray bytes longer than a frame, offsets of shifts)",
              foreign, longStrays);
    qInfo("whole frames not pinned by the oracle: %d kept, %d dropped", unpinnedKept, unpinnedLost);
}

} // namespace streamsoak

Q_DECLARE_METATYPE(streamsoak::Faults)
