// The stream reader against recurring faults, many seeds, fed from memory in random pieces:
// stray bytes before every frame, a broken CRC every N frames, frames that never come, frames
// split anywhere. Every frame handed out is one the sensor sent, in order, none twice; every frame
// whose bytes arrived whole is handed out; the frames counted lost are the damaged ones.
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"
#include "support/PieceLine.h"

#include <QRandomGenerator>
#include <QtTest>


namespace {

DebugFrameInfo soakFrame(quint32 seed, int index)
{
    QRandomGenerator random(seed * 7919u + quint32(index));
    DebugFrameInfo f;
    f.xc = 100 + index;
    f.y_fit_xc = random.bounded(4096);
    f.pos_lut = index;
    f.sens = qint16(random.bounded(1000));
    f.aese = qint16(seed);
    f.waveform.resize(kDebugWaveformSamples);
    for (double &v : f.waveform)
        v = random.bounded(4096);
    return f;
}

} // namespace

class tst_DebugStreamSoak : public QObject
{
    Q_OBJECT

private slots:
    void recurringFaults_data()
    {
        QTest::addColumn<int>("maxStray");
        QTest::addColumn<int>("brokenEvery");
        QTest::addColumn<int>("dropPercent");
        QTest::newRow("three stray bytes before every frame") << 3 << 0 << 0;
        QTest::newRow("up to 20 stray bytes before every frame") << 20 << 0 << 0;
        QTest::newRow("every second frame broken") << 0 << 2 << 0;
        QTest::newRow("every third frame broken, stray bytes") << 8 << 3 << 0;
        QTest::newRow("every 37th frame broken, drops") << 3 << 37 << 2;
        QTest::newRow("every fifth frame broken, stray bytes, drops") << 20 << 5 << 3;
        QTest::newRow("drops only") << 0 << 0 << 5;
    }

    void recurringFaults()
    {
        QFETCH(int, maxStray);
        QFETCH(int, brokenEvery);
        QFETCH(int, dropPercent);
        const int kFrames = 100;
        int ambiguous = 0;
        for (quint32 seed = 1; seed <= 12; ++seed) {
            QRandomGenerator random(seed);
            QByteArray wire;
            QVector<int> whole;     // frames whose bytes went out whole, in order
            QVector<int> wholeAt;   // where each of them begins on the wire
            int damaged = 0;
            const int phase = brokenEvery > 0 ? random.bounded(brokenEvery) : 0;
            for (int i = 0; i < kFrames; ++i) {
                if (dropPercent > 0 && random.bounded(100) < dropPercent)
                    continue;
                const int stray = maxStray > 0 ? random.bounded(maxStray + 1) : 0;
                for (int k = 0; k < stray; ++k)
                    wire.append(char(random.bounded(256)));
                QByteArray frame = encodeDebugFrame(soakFrame(seed, i));
                if (brokenEvery > 0 && i % brokenEvery == phase) {
                    frame[kDebugFrameSize - 1] = char(frame.at(kDebugFrameSize - 1) ^ 0x5A);
                    ++damaged;
                } else {
                    whole << i;
                    wholeAt << wire.size();
                }
                wire.append(frame);
            }
            QVector<QByteArray> pieces; // split anywhere
            for (int at = 0; at < wire.size();) {
                const int n = 1 + random.bounded(3000);
                pieces << wire.mid(at, n);
                at += n;
            }

            PieceLine line(pieces);
            DebugStreamState stream;
            stream.reset(kFrames); // the sensor was asked for every frame, dropped ones included
            QVector<int> out;
            for (int call = 0; call < 4 * kFrames && !(line.drained() && stream.carry.isEmpty()); ++call) {
                DebugFrameInfo f;
                QString error;
                if (!readStreamFrame(&line, stream, &f, &error, 2))
                    continue;
                const int index = f.pos_lut;
                QVERIFY2(index >= 0 && index < kFrames
                             && encodeDebugFrame(f) == encodeDebugFrame(soakFrame(seed, index)),
                         qPrintable(QStringLiteral("seed %1: a frame the sensor never sent").arg(seed)));
                QVERIFY2(out.isEmpty() || index > out.last(),
                         qPrintable(QStringLiteral("seed %1: frame %2 after %3").arg(seed).arg(index).arg(out.last())));
                out << index;
            }

            // A whole frame may be missing only where a window overlapping it passed its CRC by
            // chance, so that the two could not be told apart.
            int excused = 0;
            for (int k = 0; k < whole.size(); ++k) {
                if (out.contains(whole.at(k)))
                    continue;
                bool rival = false;
                for (int q = qMax(0, wholeAt.at(k) - 1041); q < wholeAt.at(k) + kDebugFrameSize && !rival; ++q)
                    rival = q != wholeAt.at(k) && debugFrameCrcOk(wire, q);
                QVERIFY2(rival, qPrintable(QStringLiteral("seed %1: whole frame %2 was not handed out").arg(seed).arg(whole.at(k))));
                ++excused;
            }
            ambiguous += excused;
            QCOMPARE(out.size(), whole.size() - excused);
            // Lost: the damaged frames (and one for each ambiguous place).
            QCOMPARE(stream.framesAccounted() - stream.taken, damaged + excused);
        }
        qInfo("ambiguous places over all seeds: %d", ambiguous);
    }
};

QTEST_GUILESS_MAIN(tst_DebugStreamSoak)
#include "tst_DebugStreamSoak.moc"
