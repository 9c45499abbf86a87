// The gauge's calculations: thickness formula and calibration, read-phase correction, line
// load of a stream, frame differences, port order, window sizes and the stream frame buffer.

#include "gauge/TgFormula.h"
#include "gauge/TgFrameBuffer.h"
#include "gauge/TgSyncMath.h"

#include <QtTest>

#include <algorithm>

class TestGaugeMath : public QObject
{
    Q_OBJECT

private slots:
    void formulaSigns_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("signA");
        QTest::addColumn<double>("signB");
        QTest::newRow("0 base-A-B") << 0 << -1.0 << -1.0;
        QTest::newRow("1 base+A+B") << 1 << 1.0 << 1.0;
        QTest::newRow("2 base+A-B") << 2 << 1.0 << -1.0;
        QTest::newRow("3 base-A+B") << 3 << -1.0 << 1.0;
        QTest::newRow("no combo") << -1 << -1.0 << -1.0;
        QTest::newRow("beyond") << 4 << -1.0 << -1.0;
    }

    void formulaSigns()
    {
        QFETCH(int, index);
        QFETCH(double, signA);
        QFETCH(double, signB);
        const TgFormulaSigns s = formulaSignsForIndex(index);
        QCOMPARE(s.signA, signA);
        QCOMPARE(s.signB, signB);
    }

    void formulaItems()
    {
        const QStringList items = formulaItemTexts();
        QCOMPARE(items.size(), 4);
        QCOMPARE(items[0], QStringLiteral("基准值 \u2212 A \u2212 B + 补偿"));
        QCOMPARE(items[2], QStringLiteral("基准值 + A \u2212 B + 补偿"));
    }

    // Calibration sets the base so that the same readings then give the known thickness.
    void calibration_data()
    {
        QTest::addColumn<int>("formula");
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("compensation");
        QTest::addColumn<double>("known");
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("thickness");
        QTest::newRow("formula 0") << 0 << 3.0 << 4.0 << 0.0 << 1.0 << 8.0 << 1.0;
        QTest::newRow("formula 1") << 1 << 3.0 << 4.0 << 0.0 << 1.0 << -6.0 << 1.0;
        QTest::newRow("formula 2 with compensation") << 2 << 3.0 << 4.0 << 0.5 << 2.0 << 2.5 << 2.0;
        QTest::newRow("formula 3") << 3 << 10.0 << 2.5 << -0.25 << 5.0 << 12.75 << 5.0;
        // 6000 + 5000 + 1 is beyond the base range: clamped, so the thickness misses the target.
        QTest::newRow("clamped high") << 0 << 6000.0 << 5000.0 << 0.0 << 1.0 << 10000.0 << -1000.0;
        QTest::newRow("clamped low") << 1 << 6000.0 << 5000.0 << 0.0 << 1.0 << -10000.0 << 1000.0;
    }

    void calibration()
    {
        QFETCH(int, formula);
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, compensation);
        QFETCH(double, known);
        QFETCH(double, base);
        QFETCH(double, thickness);
        const TgFormulaSigns signs = formulaSignsForIndex(formula);
        const double got = calibratedBase(signs, known, a, b, compensation, -10000, 10000);
        QCOMPARE(got, base);
        QCOMPARE(formulaThickness(signs, a, got, b, compensation), thickness);
    }

    void phaseOffset_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("d");
        QTest::addColumn<int>("divider");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("expected");
        QTest::newRow("div20 d+5 one step") << 0 << 5 << 20 << 100 << 1;
        QTest::newRow("div20 d+25 two steps") << 0 << 25 << 20 << 100 << 2;
        QTest::newRow("div20 d-25 two steps back") << 0 << -25 << 20 << 100 << -2;
        QTest::newRow("div20 d+41 beyond range") << 7 << 41 << 20 << 100 << 7;
        QTest::newRow("div20 d+40 at range") << 7 << 40 << 20 << 100 << 9;
        QTest::newRow("d 0 unchanged") << 7 << 0 << 20 << 100 << 7;
        QTest::newRow("limit 50 at 100 ms") << 50 << 5 << 20 << 100 << 50;
        QTest::newRow("limit -50 at 100 ms") << -49 << -25 << 20 << 100 << -50;
        QTest::newRow("div1 d1") << 0 << 1 << 1 << 100 << 1;
        QTest::newRow("div1 d2") << 0 << 2 << 1 << 100 << 2;
        QTest::newRow("div1 d3") << 0 << 3 << 1 << 100 << 2;
        QTest::newRow("div1 d4 ignored") << 0 << 4 << 1 << 100 << 0;
        QTest::newRow("interval 20 limits to 10") << 10 << 1 << 1 << 20 << 10;
        QTest::newRow("interval 1000 still 50") << 50 << 1 << 1 << 1000 << 50;
        QTest::newRow("interval 2 floor 2") << 2 << 1 << 1 << 2 << 2;
    }

    void phaseOffset()
    {
        QFETCH(int, offset);
        QFETCH(int, d);
        QFETCH(int, divider);
        QFETCH(int, interval);
        QFETCH(int, expected);
        QCOMPARE(nextPhaseOffset(offset, d, divider, interval), expected);
    }

    void lineLoad_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("percent");
        QTest::newRow("12 B, 333us, 460800") << 12 << 0 << 460800 << 78;
        QTest::newRow("12 B, 333us, 230400") << 12 << 0 << 230400 << 156;
        QTest::newRow("12 B, 1000us, 115200") << 12 << 2 << 115200 << 104;
        QTest::newRow("no baud") << 12 << 0 << 0 << 0;
        QTest::newRow("code clamped") << 8 << 9 << 115200 << 21;
    }

    void lineLoad()
    {
        QFETCH(int, bytes);
        QFETCH(int, code);
        QFETCH(int, baud);
        QFETCH(int, percent);
        const double frames = 1000000.0 / samplePeriodMicros(code);
        QCOMPARE(qRound(serialLineLoad(bytes, frames, baud) * 100), percent);
    }

    void frameDiff_data()
    {
        QTest::addColumn<quint32>("a");
        QTest::addColumn<quint32>("b");
        QTest::addColumn<int>("diff");
        QTest::newRow("plain") << 300u << 100u << 200;
        QTest::newRow("negative") << 100u << 300u << -200;
        QTest::newRow("wraps") << 2u << 65534u << 4;
        QTest::newRow("upper bits ignored") << 0x10005u << 0x20003u << 2;
    }

    void frameDiff()
    {
        QFETCH(quint32, a);
        QFETCH(quint32, b);
        QFETCH(int, diff);
        QCOMPARE(frameDiff16(a, b), diff);
    }

    void portOrder()
    {
        QStringList names = {QStringLiteral("COM10"), QStringLiteral("COM3"), QStringLiteral("COM1"),
                             QStringLiteral("ttyUSB0")};
        std::sort(names.begin(), names.end(), paddedPortLess);
        QCOMPARE(names, QStringList({"COM1", "COM3", "COM10", "ttyUSB0"}));
    }

    void initialSize_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<bool>("hasScreen");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << true << QSize(1480, 900);
        QTest::newRow("1366x728") << QRect(0, 0, 1366, 728) << true << QSize(1311, 684);
        QTest::newRow("no screen") << QRect() << false << QSize(1420, 846);
        QTest::newRow("900x600") << QRect(0, 0, 900, 600) << true << QSize(864, 564);
    }

    void initialSize()
    {
        QFETCH(QRect, available);
        QFETCH(bool, hasScreen);
        QFETCH(QSize, size);
        QCOMPARE(gaugeInitialSize(available, hasScreen), size);
    }

    void sidebarAndStaleness()
    {
        QCOMPARE(gaugeSidebarWidth(1239), 344);
        QCOMPARE(gaugeSidebarWidth(1240), 408);
        QCOMPARE(staleLimitMs(true, 100), 500);  // a polled mode (plain or snapshot)
        QCOMPARE(staleLimitMs(true, 300), 900);
        QCOMPARE(staleLimitMs(false, 300), 500); // the active stream
    }

    // Unmatched readings wait by time: until the sensor's newest reading is 2 s younger, and at
    // most 8192 of them; those that leave unpaired are remembered as lost and counted when the
    // other sensor's stream covers their frame number.
    void frameBufferPairsAndAges()
    {
        constexpr qint64 t0 = 5000000000;
        TgFrameBuffer buffer;
        TgFrameBuffer other;
        QCOMPARE(other.noteStream(0, buffer), 0); // the other sensor streams from frame 0 on
        TgReading r;
        int dropped = 0;
        for (quint32 n = 0; n < 3000; ++n) { // 3 s of readings, 1 ms apart
            r.frameNo = n;
            r.value = n;
            r.timestampUs = t0 + qint64(n) * 1000;
            buffer.noteStream(n, other); // as each reading is handed over
            buffer.insert(n, r);
            dropped += buffer.expire(r.timestampUs, other);
        }
        QCOMPARE(dropped, 999); // older than 2 s behind the newest (2999 ms): 0 .. 998 ms
        QCOMPARE(buffer.byFrame.size(), 2001);
        QVERIFY(!buffer.byFrame.contains(998)); // the oldest went first
        QVERIFY(buffer.byFrame.contains(999));
        QVERIFY(buffer.lost.contains(998));
        QVERIFY(buffer.takeLost(998));
        QVERIFY(!buffer.takeLost(998)); // known once
        QVERIFY(!buffer.takeLost(999)); // still waiting, not lost

        TgReading out;
        QVERIFY(buffer.take(2999, &out));
        QCOMPARE(out.value, 2999.0);
        QVERIFY(!buffer.take(2999, &out));
        QVERIFY(buffer.order.contains(2999)); // the number stays until it ages out

        // A replaced entry keeps its place.
        r.value = -1;
        buffer.insert(1000, r);
        QCOMPARE(buffer.order.count(1000), 1);
        QVERIFY(buffer.take(1000, nullptr));

        // However close together, at most 8192 readings wait.
        TgFrameBuffer burst;
        dropped = 0;
        r.timestampUs = t0;
        for (quint32 n = 0; n < 9000; ++n) {
            burst.noteStream(n, other);
            burst.insert(n, r);
            dropped += burst.expire(t0, other);
        }
        QCOMPARE(burst.byFrame.size(), TgFrameBuffer::kMaxWaiting);
        QCOMPARE(dropped, 9000 - TgFrameBuffer::kMaxWaiting);
        QVERIFY(!burst.byFrame.contains(807) && burst.byFrame.contains(808));
        QCOMPARE(burst.lost.size(), 808);

        // Numbers without readings are bounded too.
        TgFrameBuffer numbers;
        for (quint32 n = 0; n < 40000; ++n) {
            numbers.insert(n, r);
            numbers.take(n, nullptr);
            numbers.expire(t0, other);
        }
        QCOMPARE(numbers.order.size(), 0); // taken numbers leave once they reach the front
        QCOMPARE(numbers.byFrame.size(), 0);

        buffer.reset();
        QVERIFY(buffer.byFrame.isEmpty() && buffer.order.isEmpty() && buffer.lost.isEmpty() &&
                buffer.lostOrder.isEmpty() && !buffer.streaming && !buffer.reachedOther &&
                buffer.beforeOther.isEmpty());
    }

    // Lost numbers are remembered until the other sensor's stream passed them, at most half the
    // 16-bit number space of them: a partner that comes up to 10.9 s late at 3003 frames per
    // second is still known.
    void frameBufferLostMemory()
    {
        constexpr qint64 t0 = 5000000000;
        TgFrameBuffer other;
        TgFrameBuffer lagging; // 8 s of another sensor's frames while this one is held
        QCOMPARE(other.noteStream(0, lagging), 0);
        TgReading r;
        r.timestampUs = t0;
        int dropped = 0;
        for (quint32 n = 0; n < 8 * 3003; ++n) {
            lagging.noteStream(n & 0xFFFF, other);
            lagging.insert(n & 0xFFFF, r);
            dropped += lagging.expire(t0 + TgFrameBuffer::kWaitUs + 1, other);
        }
        QCOMPARE(dropped, 8 * 3003);
        QCOMPARE(lagging.lost.size(), 8 * 3003);
        QVERIFY(lagging.lost.contains(0)); // the oldest is still known

        lagging.forgetLostBefore(5000); // the other stream reached frame 5000
        QVERIFY(!lagging.lost.contains(4999));
        QVERIFY(lagging.lost.contains(5000));
        QCOMPARE(lagging.lost.size(), 8 * 3003 - 5000);
        QVERIFY(lagging.takeLost(5000));
        lagging.forgetLostBefore(5001);
        QVERIFY(lagging.lost.contains(5001));

        // However long the other link is held, memory stays bounded: the newest numbers are kept.
        TgFrameBuffer held;
        for (quint32 n = 0; n < 100000; ++n) {
            held.noteStream(n & 0xFFFF, other);
            held.insert(n & 0xFFFF, r);
            held.expire(t0 + TgFrameBuffer::kWaitUs + 1, other);
        }
        QCOMPARE(held.lost.size(), TgFrameBuffer::kMaxLost);
        QVERIFY(held.lostOrder.size() <= TgFrameBuffer::kMaxLost);
        QVERIFY(held.lost.contains((100000 - 1) & 0xFFFF));
        QVERIFY(!held.lost.contains((100000 - TgFrameBuffer::kMaxLost - 1) & 0xFFFF));
    }

    // Whether a reading that left unpaired is a lost pair depends on the other stream's frame
    // numbers, never on when the readings were parsed: before its first number nothing is lost
    // (also across the 16-bit wrap), at the stop nothing after its last, and in between
    // everything, however far the numbers have come from the first one.
    void frameBufferLossByNumber()
    {
        constexpr qint64 t0 = 5000000000;
        TgReading r;
        r.timestampUs = t0;
        const qint64 late = t0 + TgFrameBuffer::kWaitUs + 1;

        TgFrameBuffer early;
        TgFrameBuffer wrapped;
        QCOMPARE(wrapped.noteStream(2, early), 0); // the other stream begins at 2, after the wrap
        for (const quint32 n : {65533u, 65535u, 0u, 1u, 2u, 3u}) {
            early.noteStream(n, wrapped);
            early.insert(n, r);
        }
        QCOMPARE(early.expire(late, wrapped), 2); // 2 and 3
        QVERIFY(early.lost.contains(65533)); // remembered, uncounted

        // Readings that left before the other stream began count once it begins, from its number on.
        TgFrameBuffer first;
        TgFrameBuffer second;
        for (quint32 n = 10; n < 20; ++n) {
            first.noteStream(n, second);
            first.insert(n, r);
        }
        QCOMPARE(first.expire(late, second), 0);
        QCOMPARE(second.noteStream(15, first), 5);
        QCOMPARE(second.noteStream(16, first), 0); // once

        // At the stop, every waiting reading leaves; those the other stream covered count.
        TgFrameBuffer stopped;
        TgFrameBuffer partner;
        partner.noteStream(100, stopped);
        partner.noteStream(200, stopped);
        for (const quint32 n : {99u, 100u, 150u, 200u, 201u}) {
            stopped.noteStream(n, partner);
            stopped.insert(n, r);
        }
        QCOMPARE(stopped.settle(partner), 3); // 100, 150 and 200
        QVERIFY(stopped.byFrame.isEmpty() && stopped.order.isEmpty());
        QCOMPARE(stopped.settle(partner), 0);

        // Far into the streams (past half the 16-bit numbers and past their wrap) every reading
        // left unpaired is a lost pair.
        for (const quint32 sent : {40000u, 65535u, 85536u}) { // frames since the start
            TgFrameBuffer along;
            TgFrameBuffer begun;
            begun.noteStream(0, along);
            for (quint32 k = 0; k < sent; k += 1000) // the stream goes on
                along.noteStream(k & 0xFFFF, begun);
            along.noteStream(sent & 0xFFFF, begun);
            along.insert(sent & 0xFFFF, r);
            QCOMPARE(along.expire(late, begun), 1);
        }
    }

    // Where the other stream ended decides which readings of this one that leave unpaired are
    // lost pairs: up to its last frame when its stop was confirmed; all, up to this stream's
    // end, when it had fallen silent at the stop (nothing parsed for 0.5 s, or 65 frames behind)
    // and never reached after it the frame this one had then, when its line went away, or when
    // it had fallen silent as the links were closed. The same for readings that age out after the other's
    // end and for those that come later.
    void frameBufferStreamEnds_data()
    {
        QTest::addColumn<int>("how");          // TgFrameBuffer::End
        QTest::addColumn<quint32>("stopAt");   // the stop is sent as this stream's frame comes in (0: none)
        QTest::addColumn<qint64>("lastAtUs");  // time stamp of the other's frame 200, after frame 0's
        QTest::addColumn<quint32>("spokeTo");  // it delivers 201 .. this after the stop (0: nothing)
        QTest::addColumn<bool>("endless");
        const int confirmed = int(TgFrameBuffer::End::Confirmed);
        const int dropped = int(TgFrameBuffer::End::Dropped);
        QTest::newRow("confirmed, streaming at the stop") << confirmed << 230u << qint64(200000) << 0u << false;
        QTest::newRow("confirmed, quiet 0.5 s at the stop") << confirmed << 230u << qint64(-270000) << 0u << false;
        QTest::newRow("confirmed, silent at the stop") << confirmed << 230u << qint64(-270001) << 0u << true;
        QTest::newRow("confirmed, 64 frames behind at the stop") << confirmed << 264u << qint64(200000) << 0u << false;
        QTest::newRow("confirmed, 65 frames behind at the stop") << confirmed << 265u << qint64(200000) << 0u << true;
        QTest::newRow("confirmed, held at the stop, then past it") << confirmed << 230u << qint64(-3770000) << 230u << false;
        QTest::newRow("confirmed, held at the stop, short of it") << confirmed << 230u << qint64(-3770000) << 229u << true;
        QTest::newRow("line lost") << int(TgFrameBuffer::End::LineLost) << 230u << qint64(200000) << 0u << true;
        QTest::newRow("links closed while streaming") << dropped << 0u << qint64(-220000) << 0u << false;
        QTest::newRow("links closed, silent") << dropped << 0u << qint64(-220001) << 0u << true;
    }

    void frameBufferStreamEnds()
    {
        QFETCH(int, how);
        QFETCH(quint32, stopAt);
        QFETCH(qint64, lastAtUs);
        QFETCH(quint32, spokeTo);
        QFETCH(bool, endless);
        constexpr qint64 t0 = 5000000000;
        TgReading r;
        // Each check on a fresh pair: the other stream sent 100 .. 200 (and spokeTo), this one
        // 100 .. 280, of which 150 .. 280 wait (their partners never came whole). Frame n of this
        // one is parsed n ms after frame 0.
        const quint32 last = spokeTo ? spokeTo : 200;
        const auto run = [&](int check) {
            TgFrameBuffer own;
            TgFrameBuffer other;
            for (quint32 n = 100; n <= 280; ++n) {
                const qint64 at = t0 + qint64(n) * 1000;
                if (n <= 200)
                    other.noteStream(n, own, n == 200 ? t0 + lastAtUs : at);
                own.noteStream(n, other, at);
                r.timestampUs = at;
                if (n >= 150)
                    own.insert(n, r);
                if (n == stopAt) {
                    other.stopSent(own, at);
                    own.stopSent(other, at);
                    for (quint32 k = 201; k <= spokeTo; ++k) // what a held link thread still had
                        other.noteStream(k, own, at + 1);
                }
            }
            other.end(TgFrameBuffer::End(how), own);
            if (check == 0) // both over
                return own.settle(other);
            if (check == 1) // this one ages out while it streams on
                return own.expire(t0 + 280000 + TgFrameBuffer::kWaitUs + 1, other);
            // Later readings of this one, about the other's last frame.
            int counted = 0;
            for (quint32 n = last - 5; n <= last + 5; ++n) {
                own.noteStream(n, other);
                counted += own.endUnpaired(n, other);
            }
            return counted;
        };
        const int covered = endless ? 131 : int(last) - 149;
        QCOMPARE(run(0), covered);
        QCOMPARE(run(1), covered);
        QCOMPARE(run(2), endless ? 11 : 6);
    }
};

QTEST_MAIN(TestGaugeMath)
#include "tst_GaugeMath.moc"
