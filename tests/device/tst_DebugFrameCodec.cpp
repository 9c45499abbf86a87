// Wire form of the debug frame, the debug requests and the stream's resynchronising reader,
// fed from memory.
#include "common/Crc16.h"
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"
#include "device/HexText.h"
#include "support/PieceLine.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <cstring>

namespace {

DebugFrameInfo sampleFrame(int seed)
{
    DebugFrameInfo f;
    f.xc = 100.25 + seed;
    f.y_fit_xc = 3000.5 - seed;
    f.pos_lut = 1000 + seed;
    f.sens = qint16(-seed);
    f.aese = qint16(2 * seed);
    f.waveform.resize(kDebugWaveformSamples);
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        f.waveform[i] = (i * 7 + seed) % 4096;
    return f;
}

QByteArray junk(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 37 + 11) & 0xFF);
    return b;
}

QByteArray frames(int first, int count)
{
    QByteArray b;
    for (int i = 0; i < count; ++i)
        b += encodeDebugFrame(sampleFrame(first + i));
    return b;
}

// `n` bytes of noise with a window planted at `at` whose CRC passes: what a sensor's garbled
// stream start holds by chance somewhere in thousands of offsets.
QByteArray noiseWithPassingWindow(quint32 seed, int n, int at)
{
    QRandomGenerator random(seed);
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(random.bounded(256));
    QByteArray fake = b.mid(at, kDebugPayloadSize);
    fake = appendCrc16(fake);
    b.replace(at, kDebugFrameSize, fake);
    return b;
}

// A serial line at speed: one frame's worth of bytes arrives each time the reader waits.
class TrickleLine : public PieceLine
{
public:
    explicit TrickleLine(const QByteArray &bytes) : PieceLine(cut(bytes, kDebugFrameSize)) {}
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

} // namespace

class tst_DebugFrameCodec : public QObject
{
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void replyTimeout_data();
    void replyTimeout();
    void wireLayout();
    void decodeNeedsWholePayload();
    void encodeSamples_data();
    void encodeSamples();
    void resynchronise_data();
    void resynchronise();
    void streamTakesBufferedFrameFirst();
    void streamResynchronises();
    void streamTimeoutKeepsBytes();
    void streamCrcFailureKeepsTail();
    void streamTakesOnlyConfirmedBoundaries();
    void streamKeepsReadingThroughDamage_data();
    void streamKeepsReadingThroughDamage();
    void rollingScanFindsEveryPassingWindow();
};

void tst_DebugFrameCodec::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("one frame") << buildDebugFrameRequest() << hex("0141000000003DC5");
    QTest::newRow("stream 100 frames level 12") << buildDebugStreamStartRequest(100, 12)
                                                << hex("0142B02000640C643D");
    QTest::newRow("stream keeps rate") << buildDebugStreamStartRequest(0x1234, 255)
                                       << appendCrc16(hex("0142B0201234FF"));
    QTest::newRow("stream stop") << buildDebugStreamStopRequest() << appendCrc16(hex("0142B0210000"));
}

void tst_DebugFrameCodec::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QCOMPARE(hexDumpText(request), hexDumpText(expected));
}

void tst_DebugFrameCodec::replyTimeout_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("limitMs");
    QTest::newRow("unset") << 0 << 2220;
    QTest::newRow("below 9600") << 4800 << 2220;
    QTest::newRow("9600") << 9600 << 2220;
    QTest::newRow("38400") << 38400 << 592;
    QTest::newRow("57600") << 57600 << 411;
    QTest::newRow("115200") << 115200 << 250;
    QTest::newRow("1250000") << 1250000 << 250;
}

void tst_DebugFrameCodec::replyTimeout()
{
    QFETCH(int, baud);
    QFETCH(int, limitMs);
    QCOMPARE(debugFrameReplyTimeoutMs(baud), limitMs);
}

void tst_DebugFrameCodec::wireLayout()
{
    DebugFrameInfo f;
    f.xc = 1.5;
    f.y_fit_xc = 2.25;
    f.pos_lut = 9999999;
    f.sens = -5;
    f.aese = 300;
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        f.waveform.append(i * 8);

    const QByteArray wire = encodeDebugFrame(f);
    QCOMPARE(wire.size(), kDebugFrameSize);
    QCOMPARE(hexDumpText(wire.left(16)), QStringLiteral("00 00 C0 3F 00 00 10 40 7F 96 98 00 FB FF 2C 01"));
    QCOMPARE(hexDumpText(wire.mid(16, 4)), QStringLiteral("00 00 08 00"));
    QCOMPARE(hexDumpText(wire.mid(1038, 2)), QStringLiteral("F8 0F"));
    QVERIFY(checkCrc16(wire));

    DebugFrameInfo back;
    QVERIFY(decodeDebugPayload(wire.left(kDebugPayloadSize), &back));
    QCOMPARE(back.xc, 1.5);
    QCOMPARE(back.y_fit_xc, 2.25);
    QCOMPARE(back.pos_lut, 9999999);
    QCOMPARE(back.sens, qint16(-5));
    QCOMPARE(back.aese, qint16(300));
    QCOMPARE(back.waveform, f.waveform);
}

void tst_DebugFrameCodec::decodeNeedsWholePayload()
{
    DebugFrameInfo untouched = sampleFrame(3);
    QVERIFY(!decodeDebugPayload(encodeDebugFrame(sampleFrame(9)).left(kDebugPayloadSize - 1), &untouched));
    QCOMPARE(untouched.pos_lut, 1003);
    QVERIFY(decodeDebugPayload(encodeDebugFrame(sampleFrame(9)), nullptr));
}

void tst_DebugFrameCodec::encodeSamples_data()
{
    QTest::addColumn<QVector<double>>("samples");
    QTest::addColumn<QVector<double>>("sent");
    QTest::newRow("rounded and clamped") << QVector<double>{-3, 70000, 2.6, std::nan("")}
                                         << QVector<double>{0, 65535, 3, 0};
    QTest::newRow("missing samples are zero") << QVector<double>{} << QVector<double>{0, 0, 0, 0};
}

void tst_DebugFrameCodec::encodeSamples()
{
    QFETCH(QVector<double>, samples);
    QFETCH(QVector<double>, sent);
    DebugFrameInfo f;
    f.waveform = samples;
    DebugFrameInfo back;
    QVERIFY(decodeDebugPayload(encodeDebugFrame(f), &back));
    QCOMPARE(back.waveform.size(), kDebugWaveformSamples);
    QCOMPARE(back.waveform.mid(0, sent.size()), sent);
}

// A frame whose CRC byte was flipped: its bytes are all there, damaged.
QByteArray broken(int seed)
{
    QByteArray b = encodeDebugFrame(sampleFrame(seed));
    b[kDebugFrameSize - 1] = char(b.at(kDebugFrameSize - 1) ^ 0x5A);
    return b;
}

// `n` stray bytes.
QByteArray gap(int n)
{
    return QByteArray(n, char(0xA5));
}

// Frame `seed` broken, with 20 stray bytes behind it chosen so that the window 3 bytes into the
// broken frame passes its CRC by chance: a window 23 bytes behind the previous frame's end, where
// the stream's spacing (20 stray bytes before every frame) does not put a frame.
QByteArray brokenWithChanceWindow(int seed)
{
    QByteArray b = broken(seed) + gap(20);
    const int at = 3;
    QByteArray window = b.mid(at, kDebugPayloadSize);
    window = appendCrc16(window);
    b.replace(at, kDebugFrameSize, window);
    return b;
}

// Three stray bytes, the first two chosen so that the window beginning with them passes its CRC
// by chance, then frame `seed`: two overlapping windows pass.
QByteArray overlappingChanceWindow(int seed)
{
    const QByteArray frame = encodeDebugFrame(sampleFrame(seed));
    QByteArray b = QByteArray(3, char(0x77)) + frame;
    for (int v = 0; v < 65536; ++v) {
        b[0] = char(v & 0xFF);
        b[1] = char(v >> 8);
        if (debugFrameCrcOk(b, 0))
            return b;
    }
    return QByteArray();
}

void tst_DebugFrameCodec::resynchronise_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("expected"); // frames the stream was started for, 0 unknown
    QTest::addColumn<QVector<int>>("out");
    QTest::addColumn<int>("lost");
    const QByteArray f1 = frames(1, 1), f2 = frames(2, 1), f3 = frames(3, 1), f4 = frames(4, 1), f5 = frames(5, 1);
    QTest::newRow("17 stray bytes") << junk(17) + frames(1, 3) << 3 << QVector<int>{1, 2, 3} << 0;
    QTest::newRow("three stray bytes before every frame")
        << junk(3) + f1 + junk(3) + f2 + junk(3) + f3 + junk(3) + f4 << 4 << QVector<int>{1, 2, 3, 4} << 0;
    QTest::newRow("every second frame broken")
        << f1 + broken(2) + f3 + broken(4) + f5 << 5 << QVector<int>{1, 3, 5} << 2;
    QTest::newRow("broken frames and stray bytes")
        << junk(3) + f1 + junk(3) + broken(2) + junk(3) + f3 + junk(3) + broken(4) + junk(3) + f5 << 5
        << QVector<int>{1, 3, 5} << 2;
    QTest::newRow("lone good frame at the end after two broken ones")
        << f1 + f2 + broken(3) + broken(4) + f5 << 5 << QVector<int>{1, 2, 5} << 2;
    QTest::newRow("one broken frame keeps the alignment, length unknown")
        << f1 + broken(2) + f3 << 0 << QVector<int>{1, 3} << 1;
    // Nothing pins a lone frame behind stray bytes: a window passing by chance looks the same.
    QTest::newRow("chance window in a broken frame, 20 stray bytes before every frame")
        << gap(20) + f1 + gap(20) + brokenWithChanceWindow(2) + f3 + gap(20) + f4 + gap(20) + f5 << 5
        << QVector<int>{1, 3, 4, 5} << 1;
    QTest::newRow("40 stray bytes before every frame: stray bytes are not frames")
        << gap(40) + f1 + gap(40) + f2 + gap(40) + f3 + gap(40) + f4 + gap(40) + f5 << 5
        << QVector<int>{1, 2, 3, 4, 5} << 0;
    QTest::newRow("40 stray bytes before every frame, every second broken")
        << gap(40) + f1 + gap(40) + broken(2) + gap(40) + f3 + gap(40) + broken(4) + gap(40) + f5 + gap(40)
               + broken(6) + gap(40) + frames(7, 1)
        << 7 << QVector<int>{1, 3, 5, 7} << 3;
    QTest::newRow("two broken frames in a row keep the grid")
        << f1 + broken(2) + broken(3) + f4 + broken(5) + broken(6) + frames(7, 1) << 7 << QVector<int>{1, 4, 7} << 4;
    QTest::newRow("a frame cut to 500 bytes is lost and counted")
        << f1 + f2.left(500) + f3 + f4 + f5 << 5 << QVector<int>{1, 3, 4, 5} << 1;
    QTest::newRow("first frame cut to 500 bytes, then every second broken")
        << f1.left(500) + f2 + broken(3) + f4 + broken(5) + frames(6, 1) + broken(7) + frames(8, 1) << 8
        << QVector<int>{2, 4, 6, 8} << 4;
    QTest::newRow("1100 stray bytes before the only frame") << junk(1100) + f1 << 1 << QVector<int>{} << 1;
    QTest::newRow("last frame broken") << f1 + f2 + broken(3) << 3 << QVector<int>{1, 2} << 1;
    // The chance window lies where the next frame is due, but the frames behind the real one
    // confirm the real one.
    QTest::newRow("overlapping chance window: the confirmed frame is taken")
        << f1 + overlappingChanceWindow(2) + f3 + f4 << 4 << QVector<int>{1, 2, 3, 4} << 0;
}

// Whole streams from memory: which frames come out and how many are counted lost.
void tst_DebugFrameCodec::resynchronise()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, expected);
    QVERIFY(!wire.isEmpty());
    QBuffer device(&wire);
    QVERIFY(device.open(QIODevice::ReadOnly));
    DebugStreamState stream;
    stream.reset(expected);
    QVector<int> out;
    QString error;
    for (int call = 0; call < 20; ++call) {
        DebugFrameInfo f;
        if (readStreamFrame(&device, stream, &f, &error, 20)) {
            QCOMPARE(encodeDebugFrame(f), encodeDebugFrame(sampleFrame(f.pos_lut - 1000)));
            out << f.pos_lut - 1000;
        } else if (device.atEnd() && stream.carry.size() < kDebugFrameSize) {
            break;
        }
    }
    QTEST(out, "out");
    QTEST(stream.framesAccounted() - stream.taken, "lost");
    if (expected > 0) {
        QVERIFY(stream.complete());
        // Once the stream has run its course a read ends at once.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!readStreamFrame(&device, stream, nullptr, &error, 60000));
        QCOMPARE(error, streamEndedText());
        QVERIFY(clock.elapsed() < 30000); // not its time limit
    }
}

void tst_DebugFrameCodec::streamTakesBufferedFrameFirst()
{
    DebugStreamState stream;
    stream.carry = frames(1, 2);
    QByteArray more = frames(3, 1);
    QBuffer device(&more);
    QVERIFY(device.open(QIODevice::ReadOnly));

    DebugFrameInfo f;
    QString error = QStringLiteral("stale");
    QVERIFY(readStreamFrame(&device, stream, &f, &error, 50));
    QCOMPARE(f.pos_lut, 1001);
    QVERIFY(error.isEmpty());
    QCOMPARE(stream.carry, frames(2, 1));
    QCOMPARE(device.pos(), qint64(0));
}

void tst_DebugFrameCodec::streamResynchronises()
{
    QByteArray wire = junk(17) + frames(1, 3);
    QBuffer device(&wire);
    QVERIFY(device.open(QIODevice::ReadOnly));
    DebugStreamState stream;
    for (int expected = 1001; expected <= 1003; ++expected) {
        DebugFrameInfo f;
        QString error;
        QVERIFY2(readStreamFrame(&device, stream, &f, &error, 50), qPrintable(error));
        QCOMPARE(f.pos_lut, expected);
        QCOMPARE(f.sens, qint16(1000 - expected));
    }
    QVERIFY(stream.carry.isEmpty());
}

void tst_DebugFrameCodec::streamTimeoutKeepsBytes()
{
    const QByteArray whole = frames(7, 1);
    QByteArray first = whole.left(500);
    QBuffer device(&first);
    QVERIFY(device.open(QIODevice::ReadOnly));
    DebugStreamState stream;
    DebugFrameInfo f = sampleFrame(1);
    QString error;
    QVERIFY(!readStreamFrame(&device, stream, &f, &error, 30));
    QCOMPARE(error, QStringLiteral("流式 debug 帧超时 (got 500B)"));
    QCOMPARE(stream.carry, whole.left(500));
    QCOMPARE(f.pos_lut, 1001);

    QByteArray rest = whole.mid(500);
    QBuffer later(&rest);
    QVERIFY(later.open(QIODevice::ReadOnly));
    QVERIFY(readStreamFrame(&later, stream, &f, &error, 30));
    QCOMPARE(f.pos_lut, 1007);
    QVERIFY(stream.carry.isEmpty());
}

void tst_DebugFrameCodec::streamCrcFailureKeepsTail()
{
    QByteArray wire = junk(2500);
    QBuffer device(&wire);
    QVERIFY(device.open(QIODevice::ReadOnly));
    DebugStreamState stream;
    QString error;
    QVERIFY(!readStreamFrame(&device, stream, nullptr, &error, 30));
    QCOMPARE(error, QStringLiteral("流式 debug 帧 CRC 错误"));
    QCOMPARE(stream.carry, wire.right(kDebugFrameSize - 1));

    // A frame that began in the kept tail is found once the rest arrives (and the frames behind
    // it confirm its place).
    QByteArray tailFrame = junk(1541) + frames(4, 3);
    QByteArray rest = tailFrame.mid(1041);
    stream.carry = tailFrame.left(1041);
    QBuffer later(&rest);
    QVERIFY(later.open(QIODevice::ReadOnly));
    DebugFrameInfo f;
    QVERIFY2(readStreamFrame(&later, stream, &f, &error, 30), qPrintable(error));
    QCOMPARE(f.pos_lut, 1004);
}

// A stream whose start is garbled (twenty frames of noise, a window in it passing the CRC by
// chance), then five good frames: whatever the noise, only the good frames come out, each once
// and in order.
void tst_DebugFrameCodec::streamTakesOnlyConfirmedBoundaries()
{
    const int noiseBytes = 20 * kDebugFrameSize;
    for (quint32 seed = 1; seed <= 16; ++seed) {
        QRandomGenerator place(seed);
        // Far enough before the good frames that no scan sees both at once.
        const int at = place.bounded(noiseBytes - 4 * kDebugFrameSize);
        TrickleLine line(noiseWithPassingWindow(seed, noiseBytes, at) + frames(1, 5));
        DebugStreamState stream; // a fresh stream
        QVector<int> out;
        for (int call = 0; call < 100 && !(line.drained() && stream.carry.isEmpty()); ++call) {
            DebugFrameInfo f;
            QString error;
            if (!readStreamFrame(&line, stream, &f, &error, 50)) {
                if (line.drained())
                    break;
                continue;
            }
            out << f.pos_lut;
            QVERIFY2(f.pos_lut >= 1001 && f.pos_lut <= 1005
                         && encodeDebugFrame(f) == encodeDebugFrame(sampleFrame(f.pos_lut - 1000)),
                     qPrintable(QStringLiteral("seed %1: a frame made of noise came out (pos_lut %2)")
                                    .arg(seed)
                                    .arg(f.pos_lut)));
        }
        QCOMPARE(out, (QVector<int>{1001, 1002, 1003, 1004, 1005}));
    }
}

void tst_DebugFrameCodec::streamKeepsReadingThroughDamage_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("whole");
    QByteArray oneBroken = frames(1, 3) + broken(4) + frames(5, 4);
    QByteArray everySecond;
    QByteArray stray;
    for (int i = 1; i <= 8; ++i) {
        everySecond += i % 2 == 0 ? broken(i) : frames(i, 1);
        stray += junk(3) + (i == 4 ? broken(i) : frames(i, 1));
    }
    for (int piece : {64, 128, 256}) {
        QTest::addRow("one broken frame, %d-byte pieces", piece) << piece << oneBroken << 7;
        QTest::addRow("every second broken, %d-byte pieces", piece) << piece << everySecond << 4;
        QTest::addRow("three stray bytes before every frame, one broken, %d-byte pieces", piece) << piece << stray << 7;
    }
}

// The line delivers the stream in small pieces, as it does at speed: a read that holds a frame's
// worth of bytes but no frame yet (a broken frame, stray bytes) reads on within its time limit.
// No read fails until the stream is complete, or the poll thread would count failures and stop.
void tst_DebugFrameCodec::streamKeepsReadingThroughDamage()
{
    QFETCH(int, pieceSize);
    QFETCH(QByteArray, wire);
    QFETCH(int, whole);
    PieceLine line(PieceLine::cut(wire, pieceSize));
    DebugStreamState stream;
    stream.reset(8);
    for (int k = 0; k < whole; ++k) {
        DebugFrameInfo f;
        QString error;
        QVERIFY2(readStreamFrame(&line, stream, &f, &error, 60000),
                 qPrintable(QStringLiteral("read %1 failed: %2").arg(k).arg(error)));
    }
    // A broken last frame: the read that takes in its bytes ends the stream at once.
    QString error;
    QVERIFY(!readStreamFrame(&line, stream, nullptr, &error, 60000));
    QCOMPARE(error, streamEndedText());
    QVERIFY(stream.complete());
    QCOMPARE(stream.framesAccounted() - stream.taken, 8 - whole);
}

// The rolling scan finds the same first passing window as a CRC at every offset.
void tst_DebugFrameCodec::rollingScanFindsEveryPassingWindow()
{
    for (quint32 seed = 1; seed <= 20; ++seed) {
        QRandomGenerator place(seed);
        const int n = 3000 + place.bounded(3000);
        const QByteArray b = noiseWithPassingWindow(seed, n, place.bounded(n - kDebugFrameSize));
        const int from = place.bounded(n - kDebugFrameSize);
        const int to = from + place.bounded(n - from);
        int expected = -1;
        for (int q = from; q < to && expected < 0; ++q)
            if (debugFrameCrcOk(b, q))
                expected = q;
        QCOMPARE(firstDebugFrameCrcOk(b, from, to), expected);
    }
    const QByteArray two = frames(1, 2);
    QCOMPARE(firstDebugFrameCrcOk(two, 0, two.size()), 0);
    QCOMPARE(firstDebugFrameCrcOk(two, 1, two.size()), kDebugFrameSize);
    QCOMPARE(firstDebugFrameCrcOk(two, 1, kDebugFrameSize), -1);
}

QTEST_GUILESS_MAIN(tst_DebugFrameCodec)
#include "tst_DebugFrameCodec.moc"
