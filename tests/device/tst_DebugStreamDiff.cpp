// The stream reader over every line shape at every read size: what each shape must give (every
// frame the sensor sent whole kept, no row for bytes the sensor did not send as one frame, the
// last frame kept, the frames counted lost those sent and not handed out), with seeds. Rows for
// the faults of the reader that such shapes showed, and a recorded stream.
// ZOR_STREAM_DIFF_SEEDS sets the seeds per read size (default 4; the byte-wise reads run one
// seed in eight of them, at least one); bench_stream and a longer run here measure the rates.
#include "DebugStreamShapesRig.h"
#include "common/Crc16.h"
#include "support/PieceLine.h"

#include <QFile>
#include <QSet>
#include <QtTest>

using namespace streamshapes;

namespace {

int seeds()
{
    const int n = qEnvironmentVariableIntValue("ZOR_STREAM_DIFF_SEEDS");
    return n > 0 ? n : 4;
}

// Everything the reader hands out of `wire` fed in pieces, and the frames it counted lost.
QVector<QByteArray> readAll(const QVector<QByteArray> &pieces, int expected, int *lost = nullptr)
{
    PieceLine line(pieces);
    DebugStreamState state;
    state.reset(expected);
    QVector<QByteArray> out;
    int failsInRow = 0;
    for (int call = 0; call < 40 * expected + 100 && failsInRow < 5; ++call) {
        DebugFrameInfo f;
        QString error;
        if (readStreamFrame(&line, state, &f, &error, 0)) {
            out << encodeDebugFrame(f);
            failsInRow = 0;
        } else if (error == streamEndedText()) {
            break;
        } else if (line.drained()) {
            ++failsInRow;
        }
    }
    if (lost)
        *lost = state.framesAccounted() - state.taken;
    return out;
}

QByteArray withCrc(QByteArray frame)
{
    const quint16 crc = crc16Modbus(frame.left(kDebugPayloadSize));
    frame[kDebugPayloadSize] = char(crc & 0xFF);
    frame[kDebugPayloadSize + 1] = char(crc >> 8);
    return frame;
}

} // namespace

class tst_DebugStreamDiff : public QObject
{
    Q_OBJECT

private slots:
    void shapes_data();
    void shapes();
    void gapChangeUnderChatter_data();
    void gapChangeUnderChatter();
    void recordedStreamWithPrefixAndChatter();
    void noRowForAWindowInADamagedTail_data();
    void noRowForAWindowInADamagedTail();
};

void tst_DebugStreamDiff::shapes_data()
{
    QTest::addColumn<int>("index");
    const QVector<Shape> all = shapeList();
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all.at(i).name) << i;
}

void tst_DebugStreamDiff::shapes()
{
    QFETCH(int, index);
    const Shape shape = shapeList().at(index);
    // A cut frame may leave the frame behind it where nothing pins it: only the rest must be kept.
    const bool keepsAll = shape.cutEvery == 0;
    // A window that passes its CRC by chance where the line allows two readings (a frame on its
    // slot and a window a burst behind it that the next frame confirms at its spacing) is written:
    // the CRC-16 chance, a few in a million frames (see the README). A seed may show one; a
    // window the reader itself lets through shows in every seed.
    QSet<quint32> foreignSeeds;
    const int n = seeds();
    for (int readSize : {1, 62, 64, 4096, 0}) {
        for (quint32 seed = 1; seed <= quint32(readSize == 1 ? std::max(1, n / 8) : n); ++seed) {
            const Outcome o = runStream(shape, seed, readSize);
            const QString where = QStringLiteral("seed %1, reads of %2").arg(seed).arg(readSize);
            QVERIFY2(o.foreign <= 1, qPrintable(where + QStringLiteral(": %1 rows the sensor did not send").arg(o.foreign)));
            if (o.foreign > 0) {
                foreignSeeds << seed;
                continue; // the chance row stands for a frame it overlaps
            }
            if (keepsAll) {
                QVERIFY2(o.missing.isEmpty(),
                         qPrintable(where + QStringLiteral(": whole frames not handed out: %1")
                                                .arg([&] {
                                                    QStringList l;
                                                    for (int m : o.missing)
                                                        l << QString::number(m);
                                                    return l.join(',');
                                                }())));
                QVERIFY2(o.countRight, qPrintable(where + QStringLiteral(": %1 counted lost").arg(o.lostCounted)));
            }
            QVERIFY2(!o.lastLost, qPrintable(where + QStringLiteral(": the last whole frame was lost")));
        }
    }
    const qint64 frames = qint64(n) * shape.frames;
    QVERIFY2(foreignSeeds.size() <= 1 + frames / 100000,
             qPrintable(QStringLiteral("%1 of %2 seeds wrote a row the sensor did not send").arg(foreignSeeds.size()).arg(n)));
    if (!foreignSeeds.isEmpty())
        qInfo("%d seed(s) of %d with a chance row", int(foreignSeeds.size()), n);
}

// Streams where two frames in a row behind the same burst of chatter would raise the gap by it: a
// prefix that shrinks from 4 to 2 bytes under bursts (a frame, or a run of six, lost), and a
// steady 2-byte prefix under chatter every 8 ms ending in damaged frames (the frames counted lost
// one short). A gap is raised by a burst's worth only when none of the last frames showed fewer
// stray bytes; every frame is kept and the count is right.
void tst_DebugStreamDiff::gapChangeUnderChatter_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("seed");
    QTest::newRow("gap 4 to 2, bursts before 40 %, seed 14") << QStringLiteral("gap4to2+burst40%") << 14;
    QTest::newRow("gap 4 to 2, bursts before 40 %, seed 130") << QStringLiteral("gap4to2+burst40%") << 130;
    QTest::newRow("prefix 2, chatter every 8 ms, 3 damaged at the end, seed 34")
        << QStringLiteral("tail3+prefix2+chat8ms") << 34;
}

void tst_DebugStreamDiff::gapChangeUnderChatter()
{
    QFETCH(QString, shape);
    QFETCH(int, seed);
    for (const Shape &s : shapeList()) {
        if (shape != QLatin1String(s.name))
            continue;
        for (int readSize : {62, 4096}) {
            const Outcome o = runStream(s, quint32(seed), readSize);
            QVERIFY2(o.missing.isEmpty() && o.foreign == 0 && o.countRight,
                     qPrintable(QStringLiteral("reads of %1: %2 whole frames lost, %3 foreign, %4 counted lost")
                                    .arg(readSize)
                                    .arg(o.missing.size())
                                    .arg(o.foreign)
                                    .arg(o.lostCounted)));
        }
        return;
    }
    QFAIL("no such shape");
}

// A stream a sensor sent with a 3-byte prefix in front of every frame and a 1 to 3 byte burst of
// chatter every 20 ms, 16 stray bytes in front of the first: all 200 frames are whole.
void tst_DebugStreamDiff::recordedStreamWithPrefixAndChatter()
{
    QFile file(QStringLiteral(ZOR_TEST_SOURCE_DIR "/device/data/stream-prefix3-chatter20.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray wire = file.readAll();
    QVector<QByteArray> sent;
    for (int at = 0;;) {
        const int hit = firstDebugFrameCrcOk(wire, at, wire.size() - kDebugFrameSize + 1);
        if (hit < 0)
            break;
        sent << wire.mid(hit, kDebugFrameSize);
        at = hit + kDebugFrameSize;
    }
    QCOMPARE(sent.size(), 200);
    int lost = -1;
    const QVector<QByteArray> out = readAll(PieceLine::cut(wire, 4096), 200, &lost);
    QCOMPARE(out.size(), sent.size());
    QVERIFY(out == sent);
    QCOMPARE(lost, 0);
}

// The last good frame of a stream, then damaged frames of full length to the end, and in one of
// them (not the last) a window that passes its CRC a few bytes past its slot (by chance, once in
// 65536; made so here). Nothing behind confirms it and more frames are due behind it: it is no
// frame. The last
// good frame is kept and the damaged ones are counted lost.
void tst_DebugStreamDiff::noRowForAWindowInADamagedTail_data()
{
    QTest::addColumn<int>("damaged"); // frames at the end, all damaged
    QTest::addColumn<int>("in");      // the damaged frame the window lies in (0: the first)
    QTest::addColumn<int>("past");    // bytes past its slot
    QTest::newRow("8 damaged, in the fourth, 5 bytes past") << 8 << 3 << 5;
    QTest::newRow("8 damaged, in the seventh, 2 bytes past") << 8 << 6 << 2;
    QTest::newRow("4 damaged, in the third, 3 bytes past") << 4 << 2 << 3;
}

void tst_DebugStreamDiff::noRowForAWindowInADamagedTail()
{
    QFETCH(int, damaged);
    QFETCH(int, in);
    QFETCH(int, past);
    const int frames = 20;
    QByteArray wire;
    QVector<QByteArray> sent;
    for (int i = 0; i < frames; ++i) {
        QByteArray f = encodeDebugFrame(shapeInfo(7, i));
        if (i >= frames - damaged)
            f[kDebugFrameSize - 1] = char(f.at(kDebugFrameSize - 1) ^ 0x5A);
        else
            sent << f;
        wire += f;
    }
    // The window: a frame the sensor never sent, its bytes written over the damaged frames.
    const int at = (frames - damaged + in) * kDebugFrameSize + past;
    const QByteArray foreign = withCrc(encodeDebugFrame(shapeInfo(99, 999)));
    const int room = std::min<int>(kDebugFrameSize, wire.size() - at);
    wire.replace(at, room, foreign.left(room));
    if (room < kDebugFrameSize)
        wire += foreign.mid(room);
    QVERIFY(debugFrameCrcOk(wire, at));
    for (int piece : {62, 4096, int(wire.size())}) {
        int lost = -1;
        const QVector<QByteArray> out = readAll(PieceLine::cut(wire, piece), frames, &lost);
        QVERIFY2(out == sent, qPrintable(QStringLiteral("reads of %1: %2 rows, %3 frames sent whole")
                                             .arg(piece)
                                             .arg(out.size())
                                             .arg(sent.size())));
        QCOMPARE(lost, damaged);
    }
}

QTEST_GUILESS_MAIN(tst_DebugStreamDiff)
#include "tst_DebugStreamDiff.moc"
