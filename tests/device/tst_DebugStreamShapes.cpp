// The stream reader against the shapes of damage a sensor's stream shows, fed from memory in
// pieces of several sizes: which frames come out, and how many are counted lost once the stream
// has run its course.
#include "common/Crc16.h"
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"
#include "support/PieceLine.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <cstring>

namespace {

DebugFrameInfo shapeFrame(int index)
{
    DebugFrameInfo f;
    f.xc = 200.5 + index;
    f.y_fit_xc = 17 * index;
    f.pos_lut = index;
    f.sens = qint16(index * 3);
    f.aese = qint16(-index);
    f.waveform.resize(kDebugWaveformSamples);
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        f.waveform[i] = (i * 29 + index * 7) % 4096;
    return f;
}

QByteArray frame(int index)
{
    return encodeDebugFrame(shapeFrame(index));
}

QByteArray broken(int index)
{
    QByteArray b = frame(index);
    b[kDebugFrameSize - 1] = char(b.at(kDebugFrameSize - 1) ^ 0x5A);
    return b;
}

// `n` stray bytes that never hold a frame.
QByteArray stray(int n, int salt = 0)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 61 + salt * 13 + 7) & 0xFF);
    return b;
}

// Frame `index` whose first byte is `first` (the low byte of its `xc`).
QByteArray frameStartingWith(int index, char first)
{
    DebugFrameInfo f = shapeFrame(index);
    float xc = float(f.xc);
    quint32 bits;
    std::memcpy(&bits, &xc, 4);
    bits = (bits & 0xFFFFFF00u) | quint8(first);
    std::memcpy(&xc, &bits, 4);
    f.xc = double(xc);
    return encodeDebugFrame(f);
}

// `wire` with two bytes at `free` chosen so that the window at `at` passes its CRC (a window that
// passes by chance, once in 65536).
QByteArray withPassingWindow(QByteArray wire, int at, int free)
{
    for (int v = 0; v < 65536; ++v) {
        wire[free] = char(v & 0xFF);
        wire[free + 1] = char(v >> 8);
        if (debugFrameCrcOk(wire, at))
            return wire;
    }
    return QByteArray();
}

// What the reader hands out of `wire` when the line delivers it in pieces of `pieceSize`, every
// call deciding on the bytes that have arrived.
// With `pauses`, the line falls quiet behind every piece (the sensor pausing in its stream).
QVector<int> readAll(const QByteArray &wire, int expected, int pieceSize, DebugStreamState &stream,
                     bool pauses = false)
{
    QVector<QByteArray> pieces;
    for (const QByteArray &piece : PieceLine::cut(wire, pieceSize))
        pieces << piece << (pauses ? QVector<QByteArray>{QByteArray()} : QVector<QByteArray>());
    PieceLine line(pieces);
    stream.reset(expected);
    QVector<int> out;
    for (int call = 0; call < 20 * expected + 100; ++call) {
        DebugFrameInfo f;
        QString error;
        if (readStreamFrame(&line, stream, &f, &error, 0)) {
            out << f.pos_lut;
            continue;
        }
        if (error == streamEndedText() || (line.drained() && stream.carry.size() < kDebugFrameSize))
            break;
    }
    return out;
}

// `frames` frames, every `brokenEvery`-th broken (from the third on), with `strays(i)` stray bytes
// in front of frame i; `kept` gets the frames sent whole.
template <typename Strays>
QByteArray streamOf(int frames, int brokenEvery, Strays strays, QVector<int> *kept)
{
    QByteArray wire;
    for (int i = 0; i < frames; ++i) {
        const bool isBroken = brokenEvery > 0 && i % brokenEvery == brokenEvery - 1;
        wire += stray(strays(i), i) + (isBroken ? broken(i) : frame(i));
        if (!isBroken)
            *kept << i;
    }
    return wire;
}

// One more stray byte whenever a tick of `tickMs` passed since the frame before (a frame every
// 8.34 ms at 1250000 baud).
bool chatterTick(int i, int tickMs)
{
    return i > 0 && int(i * 8.34 / tickMs) != int((i - 1) * 8.34 / tickMs);
}

// Ten frames, frame 6 behind 3 stray bytes (chatter), and frame 7 made so that the grid slot
// behind frame 6, which overlaps its last 3 bytes and frame 7, passes (by chance, once in 65536).
QByteArray chanceSlotBehindChatter()
{
    QVector<int> kept;
    QByteArray wire = streamOf(10, 0, [](int i) { return i == 6 ? 3 : 0; }, &kept);
    const int seventh = 7 * kDebugFrameSize + 3;
    for (int v = 0; v < 65536 && !debugFrameCrcOk(wire, seventh - 3); ++v) {
        wire[seventh + 500] = char(v & 0xFF);
        wire[seventh + 501] = char(v >> 8);
    }
    const quint16 crc = crc16Modbus(wire.mid(seventh, kDebugPayloadSize));
    wire[seventh + kDebugPayloadSize] = char(crc & 0xFF);
    wire[seventh + kDebugPayloadSize + 1] = char(crc >> 8);
    return debugFrameCrcOk(wire, seventh - 3) && debugFrameCrcOk(wire, seventh) ? wire : QByteArray();
}

// Ten frames, frame 2 cut to 1040 bytes, so that frame 3 begins 2 bytes in front of its grid
// slot; the first two bytes of frame 4 (the low bytes of its `xc`) are made the CRC of the slot's
// window, which then passes (by chance, once in 65536).
QByteArray chanceSlotBehindCutFrame()
{
    QByteArray wire;
    for (int i = 0; i < 10; ++i)
        wire += i == 2 ? frame(i).left(kDebugFrameSize - 2) : frame(i);
    const int slot = 3 * kDebugFrameSize;
    const int fourth = 4 * kDebugFrameSize - 2;
    const quint16 slotCrc = crc16Modbus(wire.mid(slot, kDebugPayloadSize));
    wire[fourth] = char(slotCrc & 0xFF);
    wire[fourth + 1] = char(slotCrc >> 8);
    const quint16 crc = crc16Modbus(wire.mid(fourth, kDebugPayloadSize));
    wire[fourth + kDebugPayloadSize] = char(crc & 0xFF);
    wire[fourth + kDebugPayloadSize + 1] = char(crc >> 8);
    return debugFrameCrcOk(wire, slot) && debugFrameCrcOk(wire, fourth) && debugFrameCrcOk(wire, fourth - kDebugFrameSize)
               ? wire
               : QByteArray();
}

// `wire` with the stray bytes from `at` to the frame at `frameAt` and two bytes of that frame (its
// CRC made anew) chosen so that the window at `at`, which overlaps the frame, passes its CRC too (by
// chance, once in 65536). (Such a window passes or fails by the stray bytes in it and the frame's
// last bytes, which it leaves out, alone.)
QByteArray withPassingOverlap(QByteArray wire, int frameAt, int at)
{
    const int free = frameAt + 600;
    for (int v = 0; v < (1 << 24); ++v) {
        int bits = v;
        for (int k = at; k < frameAt; ++k, bits >>= 8)
            wire[k] = char(bits & 0xFF);
        wire[free] = char(bits & 0xFF);
        wire[free + 1] = char((bits >> 8) & 0xFF);
        const quint16 crc = crc16Modbus(wire.mid(frameAt, kDebugPayloadSize));
        wire[frameAt + kDebugPayloadSize] = char(crc & 0xFF);
        wire[frameAt + kDebugPayloadSize + 1] = char(crc >> 8);
        if (debugFrameCrcOk(wire, at))
            return wire;
    }
    return QByteArray();
}

} // namespace

class tst_DebugStreamShapes : public QObject
{
    Q_OBJECT

private slots:
    void shapes_data();
    void shapes();
    void junkBehindTheLastFrameEndsTheStream();
    void unconfirmedWindowsHoldNoMoreThanTheLookAhead();
    void aPauseDoesNotEndAStreamOnACountOfStrayBytes();
    void aGridSlotPassingByChanceGivesWayToTheFrameItOverlaps_data();
    void aGridSlotPassingByChanceGivesWayToTheFrameItOverlaps();
    void lastFrameBehindChatter_data();
    void lastFrameBehindChatter();
};

void tst_DebugStreamShapes::shapes_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("expected"); // frames asked for
    QTest::addColumn<QVector<int>>("out");
    QTest::addColumn<bool>("pauses"); // the line falls quiet behind every piece
    // A damaged first frame: the good frames on the grid behind it are kept.
    QTest::newRow("damaged first frame, one good frame behind it") << broken(0) + frame(1) << 2 << QVector<int>{1} << false;
    QTest::newRow("damaged first frame, every second broken")
        << broken(0) + frame(1) + broken(2) + frame(3) + broken(4) << 5 << QVector<int>{1, 3} << false;
    QTest::newRow("two damaged frames at the start, then a lone good one")
        << broken(0) + broken(1) + frame(2) + broken(3) << 4 << QVector<int>{2} << false;
    QTest::newRow("damaged first frame, chatter, every third broken")
        << broken(0) + stray(1) + frame(1) + broken(2) + stray(1, 1) + frame(3) + frame(4) + broken(5) << 6
        << QVector<int>{1, 3, 4} << false;

    // Stray bytes now and then, more than the slack together, are never a lost frame: the count
    // does not reach the total early, so the frames behind them are kept to the last. The frame
    // between the two runs of stray bytes is confirmed by the one behind it, a frame and a few
    // stray bytes on.
    for (int at : {5, 9}) {
        QByteArray wire;
        QVector<int> kept;
        for (int i = 0; i < 12; ++i) {
            wire += (i == at ? stray(35) : i == at + 1 ? stray(30, 1) : QByteArray()) + frame(i);
            kept << i;
        }
        QTest::addRow("35 then 30 stray bytes before frames %d and %d of 12", at, at + 1) << wire << 12 << kept << false;
    }

    // 1100 stray bytes before every frame: a spacing of 2142 bytes, one frame each.
    {
        QByteArray wire;
        QVector<int> all;
        for (int i = 0; i < 12; ++i) {
            wire += stray(1100, i) + frame(i);
            all << i;
        }
        QTest::newRow("1100 stray bytes before every frame") << wire << 12 << all << false;
        // The count must not take the stray bytes for frames: a pause is not the stream's end.
        QTest::newRow("1100 stray bytes before every frame, pauses") << wire << 12 << all << true;
    }

    // Chatter: one stray byte whenever the line was idle at a 20 ms tick (a frame every 8.34 ms
    // at 1250000 baud), and every third CRC broken.
    {
        QByteArray wire;
        QVector<int> good;
        const int frames = 90;
        for (int i = 0; i < frames; ++i) {
            const int tick = int(i * 8.34 / 20.0);
            const int before = i == 0 ? -1 : int((i - 1) * 8.34 / 20.0);
            if (tick != before && i > 0)
                wire += stray(1, i);
            wire += i % 3 == 2 ? broken(i) : frame(i);
            if (i % 3 != 2)
                good << i;
        }
        QTest::newRow("chatter, every third CRC broken") << wire << frames << good << false;
    }

    // A frame cut to 1041 bytes whose missing CRC byte equals the next frame's first byte: the
    // window passes by borrowing that byte, and the next frame begins at 1041.
    {
        const QByteArray f2 = frame(2);
        QByteArray wire = frame(0) + frame(1) + f2.left(kDebugFrameSize - 1)
                          + frameStartingWith(3, f2.at(kDebugFrameSize - 1)) + frame(4) + frame(5);
        QTest::newRow("frame cut to 1041 bytes, next frame starts with its missing byte")
            << wire << 6 << QVector<int>{0, 1, 2, 3, 4, 5} << false;
        QByteArray wire2 = frame(0) + f2.left(kDebugFrameSize - 1) + frameStartingWith(3, f2.at(kDebugFrameSize - 1))
                           + broken(4) + frame(5);
        QTest::newRow("frame cut to 1041 bytes, the next but one broken")
            << wire2 << 5 << QVector<int>{0, 2, 3, 5} << false;
    }

    // Chatter as a line shows it: a few bytes while the stream starts, then a byte whenever the
    // line was idle at a 20 ms tick; nothing learned from the bytes before the first frame keeps
    // the frames behind it out.
    for (int lead : {3, 7}) {
        QVector<int> kept;
        const QByteArray wire = streamOf(90, 3, [=](int i) { return i == 0 ? lead : chatterTick(i, 20) ? 1 : 0; }, &kept);
        QTest::addRow("%d stray bytes at the start, chatter every 20 ms, every third CRC broken", lead)
            << wire << 90 << kept << false;
    }
    // Chatter of one to three bytes at each tick.
    for (int every : {3, 5}) {
        QVector<int> kept;
        const QByteArray wire = streamOf(90, every, [](int i) { return chatterTick(i, 20) ? 1 + i % 3 : 0; }, &kept);
        QTest::addRow("chatter of 1 to 3 bytes every 20 ms, every %d. CRC broken", every) << wire << 90 << kept << false;
    }
    // A cut first frame: the frames behind it are found by the ones behind them. (A frame cut to
    // 40 bytes or fewer reads as stray bytes.)
    for (int cut : {41, 500, 1030}) {
        QVector<int> kept;
        QByteArray wire = streamOf(30, 3, [](int) { return 0; }, &kept);
        wire.remove(cut, kDebugFrameSize - cut);
        kept.removeAll(0);
        QTest::addRow("first frame cut to %d bytes, every third CRC broken", cut) << wire << 30 << kept << false;
    }
    // 8 stray bytes before every frame, the third and fourth frames broken: the second frame,
    // which confirmed the first, is a frame too (the pair shows the gap twice).
    {
        QVector<int> kept;
        const QByteArray wire = streamOf(10, 0, [](int) { return 8; }, &kept);
        QByteArray damaged = wire;
        for (int i : {2, 3}) {
            const int end = (i + 1) * (8 + kDebugFrameSize) - 1;
            damaged[end] = char(damaged.at(end) ^ 0x5A);
            kept.removeAll(i);
        }
        QTest::newRow("8 stray bytes before every frame, the third and fourth broken") << damaged << 10 << kept << false;
    }
    // A frame cut to 510 bytes, the next one broken, and in it a window that passes by chance,
    // 1127 bytes behind the last frame: its own confirmation would look past the stream's end,
    // but the frame behind it that overlaps it is confirmed, and so are the ones behind that.
    {
        QVector<int> kept;
        QByteArray wire = streamOf(10, 0, [](int) { return 0; }, &kept);
        const int cutAt = 4 * kDebugFrameSize + 510;
        wire.remove(cutAt, kDebugFrameSize - 510);
        wire[cutAt + kDebugFrameSize - 1] = char(wire.at(cutAt + kDebugFrameSize - 1) ^ 0x5A);
        const int chance = 4 * kDebugFrameSize + 1127;
        wire = withPassingWindow(wire, chance, chance + 3);
        kept.removeAll(4);
        kept.removeAll(5);
        QTest::newRow("a window passing by chance in a broken frame, a confirmed frame overlapping it")
            << wire << 10 << kept << false;
    }
    // A window that passes by chance teaches the stream no gap its frames do not show. Half way
    // between two frames behind 2000 stray bytes, a window would put the next frame behind the
    // same 479 stray bytes; that frame lies on the stream's grid, so the window is not a frame.
    {
        QVector<int> kept;
        QByteArray wire = streamOf(12, 3, [](int) { return 2000; }, &kept);
        wire.replace(7 * (2000 + kDebugFrameSize) + 479, kDebugFrameSize, frame(999));
        QTest::newRow("2000 stray bytes before every frame, a window passing by chance half way between two")
            << wire << 12 << kept << false;
    }
    // Chatter: frame 5 broken behind a stray byte, frame 6 behind 3, and a window passing by chance
    // in frame 5, 523 bytes behind frame 4, which would put frame 6 behind the same 523 bytes: frame
    // 6 lies on the stream's grid with the chatter in front of two frames, so the window is not a
    // frame.
    {
        QVector<int> kept;
        QByteArray wire = streamOf(12, 0, [](int i) { return i == 5 ? 1 : i == 6 ? 3 : 0; }, &kept);
        const int fifth = 5 * kDebugFrameSize + 1;
        wire[fifth + kDebugFrameSize - 1] = char(wire.at(fifth + kDebugFrameSize - 1) ^ 0x5A);
        kept.removeAll(5);
        wire = withPassingWindow(wire, 5 * kDebugFrameSize + 523, fifth + 600);
        QTest::newRow("chatter, a window passing by chance half way to the frame behind a broken one")
            << wire << 12 << kept << false;
    }
    // Chatter once the stream has shown its gap: frame 5 behind 3 stray bytes, frame 6 broken right
    // behind it with a window passing by chance 3 bytes in, frame 7 behind 2 stray bytes. The
    // window confirms frame 5 (a frame and a few stray bytes on) but is no frame itself.
    {
        QVector<int> kept;
        QByteArray wire = streamOf(12, 0, [](int i) { return i == 5 ? 3 : i == 7 ? 2 : 0; }, &kept);
        const int sixth = 6 * kDebugFrameSize + 3;
        wire[sixth + kDebugFrameSize - 1] = char(wire.at(sixth + kDebugFrameSize - 1) ^ 0x5A);
        kept.removeAll(6);
        wire = withPassingWindow(wire, sixth + 3, sixth + 100);
        QTest::newRow("chatter, a window passing by chance confirms a frame behind chatter")
            << wire << 12 << kept << false;
    }
    // Every second frame broken from frame 9 on, a burst of 14 stray bytes, a frame never sent
    // (frame 8), and a window passing by chance 4 bytes in front of frame 10: frame 12 confirms
    // frame 10 at the stream's exact spacing, and the window only a few stray bytes further on, so
    // frame 10 wins. The frames behind show the gap the stream had before (none) with a damaged
    // frame between each, not a gap of a frame: each damaged frame is counted lost.
    {
        QByteArray wire;
        QVector<int> kept;
        for (int i = 0; i < 24; ++i) {
            if (i == 8)
                continue; // never sent
            const bool isBroken = i == 5 || i == 7 || (i >= 9 && i % 2 == 1);
            wire += (i == 6 ? stray(14) : QByteArray()) + (isBroken ? broken(i) : frame(i));
            if (!isBroken && i != 6)
                kept << i;
        }
        const int chance = 6 * kDebugFrameSize + 14 + 3 * kDebugFrameSize - 4;
        wire = withPassingWindow(wire, chance, chance);
        QTest::newRow("every second frame broken, a window passing by chance 4 bytes in front of a frame")
            << wire << 23 << kept << false; // 23 frames sent
    }
    // A window that begins inside a burst of chatter and passes by chance overlaps the frame behind
    // the burst; the next frame confirms both (the chatter slack), but it lies at the stream's exact
    // spacing (or closer) behind the real frame: that one wins. Also with chatter in front of the
    // next frame.
    // (A window with one stray byte in it never passes here: the frame's CRC leaves it no choice.)
    for (int into : {1, 2, 3}) {
        const int burst = into + 2;
        {
            for (int nextChatter : {0, 1}) {
                QVector<int> kept;
                QByteArray wire = streamOf(12, 0, [=](int i) { return i == 5 ? burst : i == 6 ? nextChatter : 0; }, &kept);
                const int window = 5 * kDebugFrameSize + into;
                wire = withPassingOverlap(wire, 5 * kDebugFrameSize + burst, window);
                QTest::addRow("a window %d bytes into a burst of %d passing by chance, %d before the next frame", into,
                              burst, nextChatter)
                    << wire << 12 << kept << false;
            }
        }
    }
    // Chatter every 8 ms, a little faster than the frames come (every 8.34 ms): nearly every frame
    // behind a stray byte or a few, two in a row behind the same count now and then. Stray bytes
    // are the stream's gap only when its frames keep them: every frame is kept.
    for (int most : {1, 3}) {
        for (int every : {0, 5}) {
            QVector<int> kept;
            const QByteArray wire = streamOf(60, every, [=](int i) { return chatterTick(i, 8) ? 1 + (i * 7 + i / 3) % most : 0; }, &kept);
            QTest::addRow("chatter of 1 to %d bytes every 8 ms, every %d. CRC broken", most, every) << wire << 60 << kept << false;
        }
    }
    // A gap repeated frame after frame is the stream's spacing, whatever its size.
    for (int gap : {60, 500, 2000}) {
        QVector<int> kept;
        const QByteArray wire = streamOf(20, 3, [=](int) { return gap; }, &kept);
        QTest::addRow("%d stray bytes before every frame, every third CRC broken", gap) << wire << 20 << kept << false;
        QVector<int> all;
        QTest::addRow("%d stray bytes before every frame, pauses", gap)
            << streamOf(20, 0, [=](int) { return gap; }, &all) << 20 << all << true;
    }
}

void tst_DebugStreamShapes::shapes()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, expected);
    QFETCH(QVector<int>, out);
    QFETCH(bool, pauses);
    QVERIFY(!wire.isEmpty());
    for (int piece : {97, 1042, 4000}) {
        DebugStreamState stream;
        const QVector<int> got = readAll(wire, expected, piece, stream, pauses);
        // The stream ran its course by the count: a read after it ends at once, not with a
        // timeout (the poll thread would count failures and take it for a stall).
        QVERIFY(stream.complete());
        QVERIFY2(got == out, qPrintable(QStringLiteral("pieces of %1: got %2 frames, first missing %3")
                                            .arg(piece)
                                            .arg(got.size())
                                            .arg([&] {
                                                for (int i : out)
                                                    if (!got.contains(i))
                                                        return i;
                                                return -1;
                                            }())));
        // Lost: what the sensor sent and the reader did not hand out.
        QCOMPARE(stream.framesAccounted() - stream.taken, expected - out.size());
    }
}

// The count says every frame has come, and junk keeps coming without a pause (a line that
// chatters behind the stream's end): the stream ends all the same, without waiting for the junk
// to stop.
void tst_DebugStreamShapes::junkBehindTheLastFrameEndsTheStream()
{
    QVector<QByteArray> pieces = PieceLine::cut(frame(0) + frame(1) + frame(2), 1042);
    for (int i = 0; i < 100; ++i)
        pieces << stray(1000, i);
    PieceLine line(pieces);
    DebugStreamState stream;
    stream.reset(3);
    for (int k = 0; k < 3; ++k)
        QVERIFY(readStreamFrame(&line, stream, nullptr, nullptr, 0));
    QString error;
    QVERIFY(!readStreamFrame(&line, stream, nullptr, &error, 0));
    QCOMPARE(error, streamEndedText());
    QVERIFY(!line.drained());
}

// Windows that pass their CRC one after another at no repeated spacing (frames between stray runs
// of changing length): none is confirmed, each waits for its look ahead and is then dropped, and no
// read holds more than an undecided window's look ahead and a piece in front of it.
void tst_DebugStreamShapes::unconfirmedWindowsHoldNoMoreThanTheLookAhead()
{
    QByteArray wire;
    for (int i = 0; i < 60; ++i)
        wire += stray(300 + 97 * (i % 7) + 13 * i, i) + frame(i);
    const int piece = 1042;
    PieceLine line(PieceLine::cut(wire, piece));
    DebugStreamState stream;
    stream.reset();
    int most = 0;
    for (int call = 0; call < 1000 && !line.drained(); ++call) {
        QString error;
        QVERIFY(!readStreamFrame(&line, stream, nullptr, &error, 0));
        most = std::max(most, int(stream.carry.size()));
    }
    QVERIFY(line.drained());
    QVERIFY2(most <= kStreamMostHeld + piece, qPrintable(QStringLiteral("a read held %1 bytes").arg(most)));
}

// A line whose second piece comes only after a pause of real time.
class PausingLine : public QIODevice
{
public:
    PausingLine(const QByteArray &first, const QByteArray &second, int pauseMs)
        : first(first), second(second), pauseMs(pauseMs)
    {
        open(QIODevice::ReadOnly);
        clock.start();
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending().size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int msecs) override
    {
        if (!pending().isEmpty())
            return true;
        const qint64 due = secondDue();
        if (due < 0 || due > msecs) {
            QThread::msleep(ulong(std::max(0, msecs)));
            return !pending().isEmpty();
        }
        QThread::msleep(ulong(due));
        return true;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const QByteArray bytes = pending().left(int(maxSize));
        std::memcpy(data, bytes.constData(), size_t(bytes.size()));
        read += bytes.size();
        return bytes.size();
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Milliseconds until the second piece comes; -1 when it has come.
    qint64 secondDue() const { return clock.elapsed() >= pauseMs ? -1 : pauseMs - clock.elapsed(); }
    QByteArray pending() const
    {
        const QByteArray all = secondDue() < 0 ? first + second : first;
        return all.mid(int(read));
    }
    QByteArray first, second;
    int pauseMs;
    QElapsedTimer clock;
    qint64 read = 0;
};

// Before the stream's long gap is learned, the bytes held count as more frames than came: the count
// says the stream has run its course while the sensor pauses. The stream does not end on that count
// within a short quiet spell: the frames that come after the pause are handed out.
void tst_DebugStreamShapes::aPauseDoesNotEndAStreamOnACountOfStrayBytes()
{
    PausingLine line(stray(1100, 0) + frame(0), stray(1100, 1) + frame(1), 300);
    DebugStreamState stream;
    stream.reset(2);
    QVector<int> out;
    for (int call = 0; call < 10 && out.size() < 2; ++call) {
        DebugFrameInfo f;
        QString error;
        if (readStreamFrame(&line, stream, &f, &error, 3000))
            out << f.pos_lut;
        else
            QVERIFY2(error != streamEndedText(), qPrintable(QStringLiteral("ended after %1 frames").arg(out.size())));
    }
    QCOMPARE(out, (QVector<int>{0, 1}));
}

// A window on the grid that passes is the frame unless the frames around show it passed by chance
// (the next slot fails, a window a few bytes behind it or in front of it that overlaps it is
// confirmed); then that window is the frame. A slot waits for the bytes behind it that may tell.
void tst_DebugStreamShapes::aGridSlotPassingByChanceGivesWayToTheFrameItOverlaps_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QVector<int>>("out");
    QTest::addColumn<int>("lost");
    QTest::addColumn<QVector<int>>("pieces"); // read sizes
    const QByteArray right = chanceSlotBehindChatter();
    // The slot waits for the bytes behind it, also when they come in a later read (the first read
    // ending with the slot's window, or a byte at a time).
    QTest::newRow("frame 3 bytes behind the slot (chatter)")
        << right << QVector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << 0
        << QVector<int>{1, 62, 8 * kDebugFrameSize, 4000, int(right.size())};
    // Frame 2 cut to 1040 bytes: frame 3 begins 2 bytes in front of its slot, and the first two
    // bytes of frame 4 are the CRC of the slot's window. The frame in front has come before the
    // slot: the slot waits for the next one's bytes at any read size.
    const QByteArray left = chanceSlotBehindCutFrame();
    QTest::newRow("frame 2 bytes in front of the slot (a cut frame)")
        << left << QVector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9} << 1 << QVector<int>{1, 62, 4000, int(left.size())};
}

void tst_DebugStreamShapes::aGridSlotPassingByChanceGivesWayToTheFrameItOverlaps()
{
    QFETCH(QByteArray, wire);
    QFETCH(QVector<int>, out);
    QFETCH(int, lost);
    QFETCH(QVector<int>, pieces);
    QVERIFY(!wire.isEmpty());
    for (int piece : pieces) {
        DebugStreamState stream;
        const QVector<int> got = readAll(wire, 10, piece, stream);
        QVERIFY2(got == out, qPrintable(QStringLiteral("reads of %1: %2 frames, frame 6 %3, frame 7 %4")
                                            .arg(piece)
                                            .arg(got.size())
                                            .arg(got.contains(6) ? "kept" : "lost")
                                            .arg(got.contains(7) ? "kept" : "lost")));
        QCOMPARE(stream.framesAccounted() - stream.taken, lost);
    }
}

// The last frame of a stream behind a burst of chatter: nothing comes behind it to confirm it, but
// the stream's end does (it is the last frame asked for, a burst of chatter past its slot, and
// nothing follows it). It is handed out at any read size, and the line is not waited on for the
// rest of the read's time limit once it has come. A window there that fails its CRC is counted
// lost, and no window a burst of chatter past the slot of a frame not the last is taken for it.
void tst_DebugStreamShapes::lastFrameBehindChatter_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QVector<int>>("out");
    for (int chatter = 1; chatter <= kStreamChatterMost; ++chatter) {
        QVector<int> kept;
        QByteArray wire = streamOf(31, 0, [=](int i) { return i == 30 ? chatter : 0; }, &kept);
        QTest::addRow("%d bytes before the last frame", chatter) << wire << 31 << kept;
        kept.clear();
        // Every third frame broken, the one in front of the last frame among them.
        wire = streamOf(31, 3, [=](int i) { return i == 30 ? chatter : chatterTick(i, 20) ? 1 : 0; }, &kept);
        QTest::addRow("%d bytes before the last frame, chatter, every third CRC broken", chatter) << wire << 31 << kept;
        kept.clear();
        wire = streamOf(30, 0, [=](int i) { return i == 29 ? chatter : 0; }, &kept);
        wire.chop(1); // the last frame's last byte never came
        kept.removeAll(29);
        QTest::addRow("%d bytes before a cut last frame", chatter) << wire << 30 << kept;
    }
    // Two ticks of chatter may fall between two frames: two bursts before the last frame are
    // chatter too, more stray bytes than that are not, and nothing but the CRC pins the frame
    // then. (A burst in front of each damaged frame between is chatter too.)
    for (int stray : {2 * kStreamChatterMost, 2 * kStreamChatterMost + 1}) {
        QVector<int> kept;
        QByteArray wire = streamOf(12, 0, [=](int i) { return i == 11 ? stray : 0; }, &kept);
        if (stray > 2 * kStreamChatterMost)
            kept.removeAll(11);
        QTest::addRow("%d bytes before the last frame", stray) << wire << 12 << kept;
    }
    for (int stray : {kStreamChatterMost + 1, kStreamChatterMost + 2}) {
        QVector<int> kept;
        QByteArray wire = streamOf(12, 0, [=](int i) { return i == 10 || i == 11 ? stray : 0; }, &kept);
        const int tenthEnd = 11 * kDebugFrameSize + stray - 1;
        wire[tenthEnd] = char(wire.at(tenthEnd) ^ 0x5A); // frame 10 broken
        kept.removeAll(10);
        if (2 * stray > 3 * kStreamChatterMost)
            kept.removeAll(11);
        QTest::addRow("%d bytes before a broken frame and %d before the last one", stray, stray) << wire << 12 << kept;
    }
    // A frame past the ones asked for, behind a broken one and a burst: the stream's end confirms
    // the last frame asked for only.
    {
        QVector<int> kept;
        QByteArray wire = streamOf(31, 0, [](int i) { return i == 30 ? 2 : 0; }, &kept);
        wire[30 * kDebugFrameSize - 1] = char(wire.at(30 * kDebugFrameSize - 1) ^ 0x5A); // frame 29 broken
        kept.removeAll(29);
        kept.removeAll(30);
        QTest::newRow("2 bytes before a frame past the last one asked for") << wire << 30 << kept;
    }
    // The last good frame of a stream behind a burst, the frames behind it damaged: the stream's
    // end keeps it at its slot on the grid (a burst of chatter for it and each damaged frame before
    // it), whatever fails to come behind it.
    for (int chatter = 1; chatter <= kStreamChatterMost; ++chatter) {
        QVector<int> kept;
        QByteArray wire = streamOf(40, 5, [=](int i) { return i == 38 ? chatter : chatterTick(i, 20) ? 1 : 0; }, &kept);
        QTest::addRow("%d bytes before the last good frame, chatter, every fifth CRC broken", chatter)
            << wire << 40 << kept;
        kept.clear();
        wire = streamOf(20, 0, [=](int i) { return i == 17 ? chatter : 0; }, &kept);
        for (int i : {18, 19}) {
            const int end = (i + 1) * kDebugFrameSize + chatter - 1;
            wire[end] = char(wire.at(end) ^ 0x5A);
            kept.removeAll(i);
        }
        QTest::addRow("%d bytes before the last good frame, two broken frames behind it", chatter) << wire << 20 << kept;
    }
    // The sensor falls silent: fewer frames came than were asked for. The last one, behind a burst,
    // is kept once the line stays quiet for a read's time limit.
    for (int chatter = 1; chatter <= kStreamChatterMost; ++chatter) {
        QVector<int> kept;
        const QByteArray wire = streamOf(20, 0, [=](int i) { return i == 19 ? chatter : 0; }, &kept);
        QTest::addRow("%d bytes before the last frame, the sensor silent behind it", chatter) << wire << 21 << kept;
        kept.clear();
        const QByteArray wire2 = streamOf(20, 3, [=](int i) { return i == 19 ? chatter : chatterTick(i, 20) ? 1 : 0; }, &kept);
        QTest::addRow("%d bytes before the last frame, chatter, every third CRC broken, then silence", chatter)
            << wire2 << 30 << kept;
    }
}

void tst_DebugStreamShapes::lastFrameBehindChatter()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, expected);
    QFETCH(QVector<int>, out);
    for (int piece : {1, 62, 4096}) {
        PieceLine line(PieceLine::cut(wire, piece));
        DebugStreamState stream;
        stream.reset(expected);
        QVector<int> got;
        QString error;
        // The capture's read limit where every frame comes, else none: a stream whose bytes fall
        // short of the frames asked for never ends by its count (its reads time out at once), and
        // one that ends without its last frame waits out the limit for it.
        const int limitMs = out.size() == expected ? 2000 : 0;
        const bool complete = wire.size() >= expected * kDebugFrameSize;
        for (int call = 0; call < 20 * expected && error != streamEndedText(); ++call) {
            DebugFrameInfo f;
            if (readStreamFrame(&line, stream, &f, &error, limitMs))
                got << f.pos_lut;
            else if (!complete && line.drained())
                break;
        }
        QVERIFY2(got == out, qPrintable(QStringLiteral("pieces of %1: got %2 frames, last %3")
                                            .arg(piece)
                                            .arg(got.size())
                                            .arg(got.isEmpty() ? -1 : got.last())));
        if (!complete)
            continue;
        QCOMPARE(error, streamEndedText());
        QCOMPARE(stream.framesAccounted() - stream.taken, expected - out.size());
        if (out.size() == expected) {
            // Every frame asked for came: the reader waited only for the line to fall quiet.
            QVERIFY2(line.longestWaitAfterLastPiece() <= kStreamQuietMs,
                     qPrintable(QStringLiteral("pieces of %1: waited up to %2 ms on a quiet line")
                                    .arg(piece)
                                    .arg(line.longestWaitAfterLastPiece())));
        }
    }
}

QTEST_GUILESS_MAIN(tst_DebugStreamShapes)
#include "tst_DebugStreamShapes.moc"
