// The stream reader against the shapes of damage a sensor's stream shows, fed from memory in
// pieces of several sizes: which frames come out, and how many are counted lost once the stream
// has run its course.
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"
#include "support/PieceLine.h"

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

// What the reader hands out of `wire` when the line delivers it in pieces of `pieceSize`, every
// call deciding on the bytes that have arrived.
QVector<int> readAll(const QByteArray &wire, int expected, int pieceSize, DebugStreamState &stream)
{
    PieceLine line(PieceLine::cut(wire, pieceSize));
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

} // namespace

class tst_DebugStreamShapes : public QObject
{
    Q_OBJECT

private slots:
    void shapes_data();
    void shapes();
    void junkBehindTheLastFrameEndsTheStream();
};

void tst_DebugStreamShapes::shapes_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("expected"); // frames asked for
    QTest::addColumn<QVector<int>>("out");
    // A damaged first frame: the good frames on the grid behind it are kept.
    QTest::newRow("damaged first frame, one good frame behind it") << broken(0) + frame(1) << 2 << QVector<int>{1};
    QTest::newRow("damaged first frame, every second broken")
        << broken(0) + frame(1) + broken(2) + frame(3) + broken(4) << 5 << QVector<int>{1, 3};
    QTest::newRow("two damaged frames at the start, then a lone good one")
        << broken(0) + broken(1) + frame(2) + broken(3) << 4 << QVector<int>{2};
    QTest::newRow("damaged first frame, chatter, every third broken")
        << broken(0) + stray(1) + frame(1) + broken(2) + stray(1, 1) + frame(3) + frame(4) + broken(5) << 6
        << QVector<int>{1, 3, 4};

    // Stray bytes now and then, more than the slack together, are never a lost frame: the count
    // does not reach the total early, so the frames behind them are kept to the last. (The frame
    // between the two runs of stray bytes is pinned by nothing: a window that passes by chance
    // looks the same.)
    for (int at : {5, 9}) {
        QByteArray wire;
        QVector<int> kept;
        for (int i = 0; i < 12; ++i) {
            wire += (i == at ? stray(35) : i == at + 1 ? stray(30, 1) : QByteArray()) + frame(i);
            if (i != at)
                kept << i;
        }
        QTest::addRow("35 then 30 stray bytes before frames %d and %d of 12", at, at + 1) << wire << 12 << kept;
    }

    // 1100 stray bytes before every frame: a spacing of 2142 bytes, one frame each.
    {
        QByteArray wire;
        QVector<int> all;
        for (int i = 0; i < 12; ++i) {
            wire += stray(1100, i) + frame(i);
            all << i;
        }
        QTest::newRow("1100 stray bytes before every frame") << wire << 12 << all;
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
        QTest::newRow("chatter, every third CRC broken") << wire << frames << good;
    }

    // A frame cut to 1041 bytes whose missing CRC byte equals the next frame's first byte: the
    // window passes by borrowing that byte, and the next frame begins at 1041.
    {
        const QByteArray f2 = frame(2);
        QByteArray wire = frame(0) + frame(1) + f2.left(kDebugFrameSize - 1)
                          + frameStartingWith(3, f2.at(kDebugFrameSize - 1)) + frame(4) + frame(5);
        QTest::newRow("frame cut to 1041 bytes, next frame starts with its missing byte")
            << wire << 6 << QVector<int>{0, 1, 2, 3, 4, 5};
        QByteArray wire2 = frame(0) + f2.left(kDebugFrameSize - 1) + frameStartingWith(3, f2.at(kDebugFrameSize - 1))
                           + broken(4) + frame(5);
        QTest::newRow("frame cut to 1041 bytes, the next but one broken")
            << wire2 << 5 << QVector<int>{0, 2, 3, 5};
    }
}

void tst_DebugStreamShapes::shapes()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, expected);
    QFETCH(QVector<int>, out);
    for (int piece : {97, 1042, 4000}) {
        DebugStreamState stream;
        const QVector<int> got = readAll(wire, expected, piece, stream);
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

QTEST_GUILESS_MAIN(tst_DebugStreamShapes)
#include "tst_DebugStreamShapes.moc"
