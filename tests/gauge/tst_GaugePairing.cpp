// What the gauge does with each reading a link delivers: stream frames paired by exact frame
// number with the formula copy, pairs during a sync error, and the read-phase correction of the
// snapshot mode. The window's links are replaced by links that only claim a mode, and the
// readings are handed to onReading as a link thread would.

#include "GaugeTestKit.h"

#include "dialogs/NoWheelComboBox.h"
#include "gauge/TgCsvRecorder.h"
#include "gauge/TgModeCard.h"
#include "support/DialogTestUtil.h"

#include <QFile>
#include <QLabel>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdlib>

namespace {

class ModeLink : public ThicknessSensorLink
{
public:
    ModeLink(const QString &name, QObject *parent) : ThicknessSensorLink(name, parent) {}
    void claim(Mode m) { currentMode = m; }
    // A link that claims an open port: its stop is confirmed (it answers "未连接" at once).
    void claimConnected(bool on) { connectedFlag = on; }
};

// Two sensors streaming the same frame clock into the window, as their link threads deliver
// them, with what goes wrong on the way: a link thread held for a while (its frames parsed in one
// burst after), frames lost on one line, one sensor that misses the stop and streams on until the
// stop is repeated, or one whose line goes away mid-run. Every frame number either sensor sent
// while both streams ran (from the later first frame up to the earlier stop; a sensor whose line
// went away is taken to run on to the end) is a pair or counted, once.
struct StreamScenario
{
    qint64 periodUs = 1000;
    quint32 firstTick = 0;
    int laterB = 0;           // B's first frame this many frames after A's (negative: A's later)
    qint64 latencyUs[2] = {500, 500}; // from a frame leaving to its parse, A and B
    int stallOf = -1;         // 0 A's link thread held, 1 B's
    qint64 stallAtUs = 0;
    qint64 stallUs = 0;
    // -1: the stall holds everything (a link thread held); else it is a bus stall in which the
    // USB-serial converter keeps its oldest overflowKeeps frames, loses the rest and releases
    // what it kept together with the new frames.
    int overflowKeeps = -1;
    int lossOf = -1;          // 0 A's frames lost on the line, 1 B's
    int lossAt = 0;           // frame index
    int lossLen = 0;
    int stopAt = 0;           // frame index at which the stop is sent
    int burstFrames = 0;      // frames sent after the stop until a sensor hears it
    int missOf = -1;          // 0 A misses the stop and streams on, 1 B
    int extraFrames = 0;      // frames it sends beyond the other's last
    qint64 ackUs[2] = {0, 0}; // from a sensor's last frame to its link taking the confirmation
    int goneOf = -1;          // 0 A's line goes away mid-run, 1 B's
    int goneAt = 0;           // frame index of its last frame
    bool goneQuiet = false;   // it only stops streaming: its link stays open and confirms the stop
    bool closedWithoutStop = false; // the links are closed instead of a stop after the other's last frame

    QString describe() const
    {
        return QStringLiteral("period %1 us, first %2, B later by %3, latency %4/%5 us, stall of %6 at %7 us for %8 us, "
                              "loss of %9 at %10 x%11, stop at %12 + %13, miss of %14 by %15, ack %16/%17 us, "
                              "gone %18 at %19%20")
            .arg(periodUs).arg(firstTick).arg(laterB).arg(latencyUs[0]).arg(latencyUs[1]).arg(stallOf)
            .arg(stallAtUs).arg(stallUs).arg(lossOf).arg(lossAt).arg(lossLen).arg(stopAt).arg(burstFrames)
            .arg(missOf).arg(extraFrames).arg(ackUs[0]).arg(ackUs[1]).arg(goneOf).arg(goneAt)
            .arg(goneQuiet ? QStringLiteral(", quiet") : QString())
            + (closedWithoutStop ? QStringLiteral(", closed without a stop") : QString())
            + (overflowKeeps >= 0 ? QStringLiteral(", the converter keeps %1 frames").arg(overflowKeeps) : QString());
    }
};

TgReading frame(quint32 n, double value, bool valid = true)
{
    TgReading r = gaugekit::reading(value, valid);
    r.hasFrameNo = true;
    r.frameNo = n;
    return r;
}

TgReading stamped(TgReading r, qint64 us)
{
    r.timestampUs = us;
    return r;
}

TgReading latched(quint32 n, qint64 stamp)
{
    TgReading r = gaugekit::snapshot(1.0, n);
    r.timestampUs = stamp;
    return r;
}

} // namespace

class TestGaugePairing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<ThicknessGaugeDialog> dlg;
    ModeLink *a = nullptr;
    ModeLink *b = nullptr;

    void makeWindow(ThicknessSensorLink::Mode mode)
    {
        dlg.reset(new ThicknessGaugeDialog);
        dlg->renderTimer->stop();
        delete dlg->linkA;
        delete dlg->linkB;
        dlg->linkA = a = new ModeLink(QStringLiteral("传感器A"), dlg.get());
        dlg->linkB = b = new ModeLink(QStringLiteral("传感器B"), dlg.get());
        a->claim(mode);
        b->claim(mode);
        a->claimConnected(true); // a stop is confirmed, as by links whose ports are open
        b->claimConnected(true);
    }

    // Runs one scenario from a fresh start through the stop; returns how many frame numbers must
    // be pairs or counted.
    qint64 runScenario(ThicknessGaugeDialog &w, const StreamScenario &sc)
    {
        ModeLink *links[2] = {a, b};
        for (ModeLink *link : links) {
            link->claim(ThicknessSensorLink::ActiveUpload);
            link->claimConnected(true);
        }
        w.resetPairing();
        w.pairCount = 0;
        w.unpairedDropCount = 0;
        w.unpairedUnknown = 0;
        w.streamRunning = true;

        // Frame index k (0 = A's first) of either sensor leaves at k x period.
        const int startOf[2] = {sc.laterB < 0 ? -sc.laterB : 0, sc.laterB > 0 ? sc.laterB : 0};
        int last[2];
        const int stopLast = sc.stopAt + sc.burstFrames;
        last[0] = last[1] = stopLast;
        if (sc.missOf >= 0)
            last[sc.missOf] = stopLast + sc.extraFrames;
        else
            last[1] = stopLast + int(sc.ackUs[1] % 3); // the stops land a frame or two apart
        if (sc.goneOf >= 0)
            last[sc.goneOf] = sc.goneAt;
        // The place of frame k among the frames the stall holds, -1 when it holds it not.
        const auto heldPlace = [&sc, &startOf](int side, int k) {
            const qint64 sent = qint64(k) * sc.periodUs + sc.latencyUs[side];
            if (side != sc.stallOf || sent < sc.stallAtUs || sent >= sc.stallAtUs + sc.stallUs)
                return -1;
            const qint64 firstHeld = qMax<qint64>(0, sc.stallAtUs - sc.latencyUs[side] + sc.periodUs - 1) / sc.periodUs;
            return int(k - qMax<qint64>(startOf[side], firstHeld));
        };
        const auto lost = [&sc, &heldPlace](int side, int k) {
            return (side == sc.lossOf && k >= sc.lossAt && k < sc.lossAt + sc.lossLen) ||
                   (sc.overflowKeeps >= 0 && heldPlace(side, k) >= sc.overflowKeeps);
        };
        const auto parsedAt = [&sc](int side, int k) {
            const qint64 sent = qint64(k) * sc.periodUs + sc.latencyUs[side];
            if (side == sc.stallOf && sent >= sc.stallAtUs && sent < sc.stallAtUs + sc.stallUs)
                return sc.stallAtUs + sc.stallUs;
            return sent;
        };

        enum Kind { Frame, StopSent, Confirmed, Gone };
        struct Event
        {
            qint64 atUs;
            Kind kind;
            int side;
            int k;
        };
        QVector<Event> events;
        for (int side = 0; side < 2; ++side) {
            for (int k = startOf[side]; k <= last[side]; ++k)
                if (!lost(side, k))
                    events.append({parsedAt(side, k), Frame, side, k});
            const qint64 lastParsed = parsedAt(side, last[side]);
            if (sc.closedWithoutStop && side != sc.goneOf)
                continue; // no stop: nothing is confirmed
            if (side == sc.goneOf && sc.goneQuiet) // it hears the stop and confirms it
                events.append({qint64(sc.stopAt + sc.burstFrames) * sc.periodUs + sc.ackUs[side], Confirmed, side, 0});
            else if (side == sc.goneOf)
                events.append({lastParsed + 300000, Gone, side, 0});
            else
                events.append({lastParsed + sc.ackUs[side], Confirmed, side, 0});
        }
        if (!sc.closedWithoutStop)
            events.append({qint64(sc.stopAt) * sc.periodUs, StopSent, -1, 0});
        std::stable_sort(events.begin(), events.end(), [](const Event &x, const Event &y) { return x.atUs < y.atUs; });

        const qint64 t0 = 1000000000000LL;
        qint64 now = t0;
        w.clockUs = [&now] { return now; };
        for (const Event &e : qAsConst(events)) {
            now = t0 + e.atUs;
            switch (e.kind) {
            case Frame:
                w.onReading(links[e.side], stamped(frame((sc.firstTick + quint32(e.k)) & 0xFFFF, 1.0), t0 + e.atUs));
                break;
            case StopSent:
                w.beginStreamStop();
                break;
            case Confirmed:
                links[e.side]->claim(ThicknessSensorLink::Idle);
                break;
            case Gone:
                links[e.side]->claim(ThicknessSensorLink::Idle);
                links[e.side]->claimConnected(false);
                break;
            }
        }
        w.acquiring = true;
        if (sc.closedWithoutStop)
            w.disconnectBoth();
        else
            w.stopAcquisition(); // both confirm at once now
        w.clockUs = &ThicknessSensorLink::nowUs;
        if (w.acquiring || !w.frameBufferA.byFrame.isEmpty() || !w.frameBufferB.byFrame.isEmpty())
            return -1;

        // Both ran from the later first frame to the earlier last one; a line that went away
        // leaves the other's last frame as the end.
        const int from = qMax(startOf[0], startOf[1]);
        int to = qMin(last[0], last[1]);
        if (sc.goneOf >= 0)
            to = last[1 - sc.goneOf];
        qint64 expected = 0;
        for (int k = from; k <= to; ++k) {
            const bool sentA = k <= last[0] && !lost(0, k);
            const bool sentB = k <= last[1] && !lost(1, k);
            expected += (sentA || sentB) ? 1 : 0;
        }
        return expected;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        testkit::isolateUserState(home);
        QStandardPaths::setTestModeEnabled(true);
    }

    void cleanup() { dlg.reset(); }

    void streamFramesPairByNumber()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.onReading(b, frame(100, 3.0));
        QCOMPARE(w.pairCount.load(), qint64(0));
        w.onReading(a, frame(100, 5.0)); // A new, B from the buffer
        QCOMPARE(w.pairCount.load(), qint64(1));
        QVERIFY(w.hasPairedA && w.hasPairedB);
        QCOMPARE(w.pairedA.value, 5.0);
        QCOMPARE(w.pairedB.value, 3.0);
        QVERIFY(!w.frameBufferA.byFrame.contains(100));
        QVERIFY(!w.frameBufferB.byFrame.contains(100));

        w.onReading(a, frame(101, 6.0)); // waits for its partner
        QCOMPARE(w.pairCount.load(), qint64(1));
        w.onReading(b, frame(102, 2.0));
        QCOMPARE(w.pairCount.load(), qint64(1)); // only an exact number pairs
        w.onReading(b, frame(101, 4.0)); // A from the buffer, B new
        QCOMPARE(w.pairCount.load(), qint64(2));
        QCOMPARE(w.pairedA.value, 6.0);
        QCOMPARE(w.pairedB.value, 4.0);

        TgReading noNumber = gaugekit::reading(1.0);
        w.onReading(a, noNumber); // a push frame without number is shown, never paired
        QCOMPARE(w.pairCount.load(), qint64(2));
        QCOMPARE(w.latestA.frameNo, 0u);
    }

    // The pair's thickness comes from the formula copy; during a sync error pairs are still made
    // and recorded, without thickness.
    void streamPairsThicknessAndSyncError()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        const QString path = home.path() + QStringLiteral("/pairs.csv");
        w.csvPathChooser = [path] { return path; };
        w.toggleCsv();
        QVERIFY(w.csvActive());

        w.formulaCombo->setCurrentIndex(2); // base + A - B
        w.onReading(a, frame(7, 5.0));
        w.onReading(b, frame(7, 3.0));
        w.syncError = true;
        w.onReading(a, frame(8, 5.0));
        w.onReading(b, frame(8, 3.0));
        w.syncError = false;
        w.onReading(a, frame(9, 5.0, false));
        w.onReading(b, frame(9, 3.0));
        QCOMPARE(w.pairCount.load(), qint64(3));
        w.stopCsv();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 5); // header, three rows, the empty rest
        QVERIFY2(lines[1].endsWith(",7,5.0000,3.0000,102.0000\r"), lines[1].constData());
        QVERIFY2(lines[2].endsWith(",8,5.0000,3.0000,无效\r"), lines[2].constData());
        QVERIFY2(lines[3].endsWith(",9,无效,3.0000,无效\r"), lines[3].constData());
    }

    // Unmatched frames wait 2 s by their time stamps, then leave counted; a partner that still
    // comes is not counted twice.
    void unmatchedFramesAgeOut()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        const qint64 t0 = ThicknessSensorLink::nowUs();
        w.onReading(b, stamped(frame(0, 1.0), t0)); // B streams from here on
        for (quint32 n = 1; n <= 300; ++n)
            w.onReading(a, stamped(frame(n, 1.0), t0 + n * 1000));
        QCOMPARE(w.frameBufferA.byFrame.size(), 300); // 300 ms of readings all wait
        QCOMPARE(w.unpairedDropCount.load(), qint64(0));

        w.onReading(a, stamped(frame(301, 1.0), t0 + 2043000)); // 2 s after frame 43
        QCOMPARE(w.unpairedDropCount.load(), qint64(42));
        QVERIFY(!w.frameBufferA.byFrame.contains(42)); // the oldest went first
        QVERIFY(w.frameBufferA.byFrame.contains(43));
        w.onReading(b, stamped(frame(42, 1.0), t0 + 2044000)); // its partner comes too late
        w.onReading(b, stamped(frame(43, 1.0), t0 + 2044000));
        QCOMPARE(w.pairCount.load(), qint64(1));
        QCOMPARE(w.unpairedDropCount.load(), qint64(42));
        QVERIFY(!w.frameBufferB.byFrame.contains(42));
    }

    // Both sensors stream at 3003 frames per second; A's link thread is held for a while and then
    // parses what its sensor sent meanwhile in one burst. Up to the buffers' 2 s wait nothing is
    // lost; beyond it, the frames that were lost are counted, each once, and shown in the header.
    void laggingLinkThread_data()
    {
        QTest::addColumn<qint64>("holdAtUs"); // when A's thread is held, from the start
        QTest::addColumn<qint64>("holdUs");
        QTest::addColumn<quint32>("firstFrame"); // the streams' first frame number
        QTest::addColumn<bool>("lossExpected");
        QTest::newRow("held 300 ms") << qint64(1000000) << qint64(300000) << 0u << false;
        QTest::newRow("held 1.9 s") << qint64(1000000) << qint64(1900000) << 0u << false;
        QTest::newRow("held 2.5 s") << qint64(1000000) << qint64(2500000) << 0u << true;
        QTest::newRow("held 4 s") << qint64(1000000) << qint64(4000000) << 0u << true;
        // Partners later than the memory of lost numbers once held (2.7 s) are not counted again.
        QTest::newRow("held 6 s") << qint64(1000000) << qint64(6000000) << 0u << true;
        QTest::newRow("held 8 s") << qint64(1000000) << qint64(8000000) << 0u << true;
        // Later in the acquisition, when the 16-bit numbers have left the first one far behind
        // (half their range after 10.9 s) or wrapped past it.
        QTest::newRow("held 4 s, 13 s in") << qint64(13000000) << qint64(4000000) << 0u << true;
        QTest::newRow("held 2.5 s, 20 s in") << qint64(20000000) << qint64(2500000) << 30000u << true;
        QTest::newRow("held 3 s across the wrap, 11 s in") << qint64(11000000) << qint64(3000000) << 35000u << true;
        QTest::newRow("held 1.9 s, 18 s in") << qint64(18000000) << qint64(1900000) << 0u << false;
        // From the start: B's first frames leave before A's stream is seen to begin.
        QTest::newRow("held 3 s from the start") << qint64(0) << qint64(3000000) << 65000u << true;
    }

    void laggingLinkThread()
    {
        QFETCH(qint64, holdAtUs);
        QFETCH(qint64, holdUs);
        QFETCH(quint32, firstFrame);
        QFETCH(bool, lossExpected);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        constexpr qint64 periodUs = 333; // 3003 frames per second
        const int frames = int((holdAtUs + holdUs + 3000000) / periodUs);

        // Deliveries in time order: B as its sensor sends, A late by the hold, stamped when parsed.
        struct Delivery
        {
            qint64 atUs;
            bool fromA;
            quint32 frameNo;
        };
        QVector<Delivery> deliveries;
        for (int k = 0; k < frames; ++k) {
            const qint64 sent = k * periodUs;
            const bool held = sent >= holdAtUs && sent < holdAtUs + holdUs;
            const quint32 n = (firstFrame + quint32(k)) & 0xFFFF;
            deliveries.append({sent, false, n});
            deliveries.append({held ? holdAtUs + holdUs : sent, true, n});
        }
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const Delivery &x, const Delivery &y) { return x.atUs < y.atUs; });
        const qint64 t0 = ThicknessSensorLink::nowUs();
        for (const Delivery &d : deliveries)
            w.onReading(d.fromA ? a : b, stamped(frame(d.frameNo, 1.0), t0 + d.atUs));

        const qint64 lost = frames - w.pairCount.load();
        QCOMPARE(w.unpairedDropCount.load(), lost);
        QVERIFY(w.frameBufferA.byFrame.isEmpty() && w.frameBufferB.byFrame.isEmpty()); // nothing still waits
        if (!lossExpected) {
            QCOMPARE(lost, qint64(0));
        } else {
            // The frames B sent more than 2 s before A's thread ran again.
            const qint64 expected = (holdUs - TgFrameBuffer::kWaitUs) / periodUs;
            QVERIFY2(qAbs(lost - expected) <= 2, qPrintable(QStringLiteral("%1 lost, about %2 expected").arg(lost).arg(expected)));
        }

        // The header shows the count while acquiring and after the stop.
        w.modeActiveCard->radio->setChecked(true);
        w.acquiring = true;
        w.rateLastUs = ThicknessSensorLink::nowUs() - 2000000;
        w.updateRateLine();
        const QString shown = QStringLiteral("未配对丢弃 %1 帧").arg(lost);
        QCOMPARE(w.headerStatusLabel->text().contains(shown), lossExpected);
        if (lossExpected) {
            w.resize(1480, 900);
            saveScreenshot(w.headerStatusLabel->parentWidget(), QStringLiteral("gauge_unpaired_header"));
        }
        w.acquiring = false;
        w.updateRateLine();
        QCOMPARE(w.headerStatusLabel->text(), lossExpected ? QStringLiteral("空闲 · ") + shown : QStringLiteral("空闲"));
    }

    // The frames one sensor sends before the other's stream begins have no partner to lose,
    // whenever the link threads parse them: what counts is the frame number where the other
    // stream begins, also when the two threads' readings come in shuffled and across the wrap of
    // the 16-bit numbers, and when the stop comes while A's first frames still wait.
    void streamStartIsNoLoss_data()
    {
        QTest::addColumn<quint32>("firstA");
        QTest::addColumn<int>("laterB"); // frames B's stream begins after A's
        QTest::addColumn<int>("maxSkew"); // how far one thread's parsing may run ahead, in frames
        QTest::addColumn<int>("frames"); // frames each sensor sends up to the stop
        QTest::newRow("B half a second later, in order") << 0u << 1500 << 0 << 9000;
        QTest::newRow("B 3 frames later, parsed first") << 100u << 3 << 40 << 9000;
        QTest::newRow("B 5 frames later, shuffled, across the wrap") << 65530u << 5 << 200 << 9000;
        QTest::newRow("B half a second later, stopped 1 s in") << 60000u << 1500 << 0 << 3003;
    }

    void streamStartIsNoLoss()
    {
        QFETCH(quint32, firstA);
        QFETCH(int, laterB);
        QFETCH(int, maxSkew);
        QFETCH(int, frames);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        constexpr qint64 periodUs = 333;
        // Each sensor's frames in order; the two threads' turns are drawn at random, B first, with
        // one running at most maxSkew frames ahead of the other.
        QRandomGenerator random(firstA + quint32(laterB));
        int nextA = 0;
        int nextB = laterB;
        const qint64 t0 = ThicknessSensorLink::nowUs();
        qint64 parsedUs = t0;
        while (nextA < frames || nextB < frames) {
            bool takeB = false;
            if (nextB >= frames || nextA >= frames)
                takeB = nextB < frames;
            else if (maxSkew == 0)
                takeB = nextB <= nextA;
            else if (nextA == 0 && nextB == laterB)
                takeB = true; // B's first reading is parsed before A's first ones
            else if (std::abs(nextB - nextA) > maxSkew)
                takeB = nextB < nextA;
            else
                takeB = random.bounded(2) == 0;
            int &next = takeB ? nextB : nextA;
            parsedUs = qMax(parsedUs, t0 + qint64(next) * periodUs);
            w.onReading(takeB ? b : a, stamped(frame((firstA + quint32(next)) & 0xFFFF, 1.0), parsedUs));
            ++next;
        }
        QCOMPARE(w.pairCount.load(), qint64(frames - laterB));
        QCOMPARE(w.unpairedDropCount.load(), qint64(0));
        w.settleFrameBuffers(); // the stop: A's first frames had no partner either
        QCOMPARE(w.unpairedDropCount.load(), qint64(0));
    }

    // Frames of one sensor lost on its line (the other's partners wait in vain): counted once they
    // waited 2 s, or by the stop when it comes sooner (then frames sent after the other sensor's
    // last one are not counted), at any time into the acquisition and across the wrap of the
    // 16-bit numbers; also when A's link thread is held at the start, so that B's frames already
    // wait when A's stream is seen to begin, and A's stream is seen to begin after B's.
    void lostFramesCounted_data()
    {
        QTest::addColumn<quint32>("firstFrame");
        QTest::addColumn<int>("lostFrom"); // frames after the start
        QTest::addColumn<int>("lost");
        QTest::addColumn<int>("after"); // frames sent after the loss, up to the stop
        QTest::addColumn<qint64>("heldUs"); // A's thread parses nothing for this long at the start
        QTest::addColumn<bool>("lostOnB"); // B's frames are lost and A's wait, not the other way
        QTest::newRow("1 s in, stop 1 s later") << 0u << 3003 << 1502 << 3003 << qint64(0) << true;
        QTest::newRow("1 s in, stop 3 s later") << 0u << 3003 << 1000 << 9009 << qint64(0) << false;
        QTest::newRow("15 s in, stop 3 s later") << 0u << 45045 << 1000 << 9009 << qint64(0) << false;
        QTest::newRow("15 s in, stop 3 s later, lost on B") << 0u << 45045 << 1000 << 9009 << qint64(0) << true;
        QTest::newRow("14 s in, stop 1.5 s later") << 0u << 42042 << 1500 << 4505 << qint64(0) << false;
        QTest::newRow("14 s in, stop 1.5 s later, lost on B") << 0u << 42042 << 1500 << 4505 << qint64(0) << true;
        QTest::newRow("across the wrap, 21.7 s in, stop 3 s later") << 0u << 65136 << 1000 << 9009 << qint64(0) << false;
        QTest::newRow("across the wrap, 11 s in, stop 1 s later") << 40000u << 33033 << 1000 << 3003 << qint64(0) << true;
        QTest::newRow("22 s in, stop 1 s later") << 100u << 66066 << 1000 << 3003 << qint64(0) << false;
        QTest::newRow("35 s in, stop 3 s later") << 0u << 105105 << 1000 << 9009 << qint64(0) << false;
        QTest::newRow("A's thread held 1 s at the start, 0.5 s in") << 65000u << 1501 << 1000 << 9009 << qint64(1000000)
                                                                    << false;
        QTest::newRow("A's thread held 1 s at the start, 3 s in, lost on B")
            << 65000u << 9009 << 1000 << 9009 << qint64(1000000) << true;
    }

    void lostFramesCounted()
    {
        QFETCH(quint32, firstFrame);
        QFETCH(int, lostFrom);
        QFETCH(int, lost);
        QFETCH(int, after);
        QFETCH(qint64, heldUs);
        QFETCH(bool, lostOnB);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        ModeLink *lossy = lostOnB ? b : a; // whose frames are lost
        ModeLink *steady = lostOnB ? a : b;
        constexpr qint64 periodUs = 333;
        const int frames = lostFrom + lost + after;
        const qint64 t0 = ThicknessSensorLink::nowUs();
        const auto number = [firstFrame](int k) { return (firstFrame + quint32(k)) & 0xFFFF; };
        QVector<int> heldA; // A's frames sent while its thread is held
        const auto deliver = [&](ModeLink *link, int k, qint64 at) {
            if (link == a && k * periodUs < heldUs)
                heldA.append(k);
            else
                w.onReading(link, stamped(frame(number(k), 1.0), at));
        };
        for (int k = 0; k < frames; ++k) {
            const qint64 at = t0 + k * periodUs;
            if (k * periodUs >= heldUs) {
                for (const int h : qAsConst(heldA)) // parsed in one burst when the thread runs again
                    w.onReading(a, stamped(frame(number(h), 1.0), at));
                heldA.clear();
            }
            deliver(steady, k, at);
            if (k < lostFrom || k >= lostFrom + lost)
                deliver(lossy, k, at);
        }
        for (int k = frames; k < frames + 3; ++k) // the steady side stopped first
            w.onReading(lossy, stamped(frame(number(k), 1.0), t0 + k * periodUs));
        const bool waitedOut = qint64(after) * periodUs > TgFrameBuffer::kWaitUs;
        QCOMPARE(w.unpairedDropCount.load(), qint64(waitedOut ? lost : 0)); // else all still wait
        w.acquiring = true;
        w.stopAcquisition(); // the links are not open: both confirm at once
        QVERIFY(!w.acquiring);
        QCOMPARE(w.pairCount.load(), qint64(frames - lost));
        QCOMPARE(w.unpairedDropCount.load(), qint64(lost));
        QVERIFY(w.frameBufferA.byFrame.isEmpty() && w.frameBufferB.byFrame.isEmpty());
        w.updateRateLine();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(lost));
    }

    // The stops of the two links are confirmed apart: A's link goes idle after its frame 999
    // while B's link, 60 frames behind, still delivers frames both sensors sent, and then two
    // more seconds of frames A never sent (B's stop confirmed late, or not at all). Frames both
    // sent are paired, or counted when one side's copy never came whole; frames only B sent are
    // neither, however long they take.
    void stopsConfirmedApart_data()
    {
        QTest::addColumn<quint32>("firstFrame");
        QTest::addColumn<int>("lostOnA"); // A's frames 990.. never came whole (this many)
        QTest::addColumn<int>("lostOnB"); // B's frames 970.. never came whole
        QTest::newRow("clean") << 0u << 0 << 0;
        QTest::newRow("A's last frames damaged") << 100u << 6 << 0;
        QTest::newRow("B's copies of A's last frames damaged, across the wrap") << 64600u << 0 << 10;
    }

    void stopsConfirmedApart()
    {
        QFETCH(quint32, firstFrame);
        QFETCH(int, lostOnA);
        QFETCH(int, lostOnB);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.streamRunning = true; // as the start does before the first sensor is told to push
        constexpr qint64 periodUs = 3333;
        constexpr int lastA = 999;
        const qint64 t0 = ThicknessSensorLink::nowUs();
        const auto number = [firstFrame](int k) { return (firstFrame + quint32(k)) & 0xFFFF; };
        const auto fromB = [&](int k) {
            if (k < 970 || k >= 970 + lostOnB)
                w.onReading(b, stamped(frame(number(k), 3.0), t0 + (k + 60) * periodUs));
        };
        for (int k = 0; k <= lastA; ++k) {
            if (k < 990 || k >= 990 + lostOnA)
                w.onReading(a, stamped(frame(number(k), 5.0), t0 + k * periodUs));
            if (k >= 60)
                fromB(k - 60);
        }
        w.streamStopping = true;            // the stop went to both links
        a->claim(ThicknessSensorLink::Idle); // A's link took its confirmation
        for (int k = lastA - 59; k < lastA + 700; ++k)
            fromB(k);
        QCOMPARE(w.pairCount.load(), qint64(lastA + 1 - lostOnA - lostOnB));
        QCOMPARE(w.unpairedDropCount.load(), qint64(lostOnA)); // B's partners came after A's stop
        b->claim(ThicknessSensorLink::Idle);
        w.acquiring = true;
        w.stopAcquisition(); // the links are not open: both confirm at once
        QCOMPARE(w.unpairedDropCount.load(), qint64(lostOnA + lostOnB));
        QVERIFY(!w.streamRunning && !w.streamStopping);
        w.updateRateLine();
        QCOMPARE(w.headerStatusLabel->text(), lostOnA + lostOnB > 0
                                                  ? QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(lostOnA + lostOnB)
                                                  : QStringLiteral("空闲"));
    }

    // The model above, drawn at random: each row runs its scenarios through one window and
    // reports the first that counts wrong. Stalls reach 4 s (beyond the frame buffers' 2 s wait),
    // the sensor that misses the stop streams on for up to 4 s more.
    void modelledStreams_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<int>("scenarios");
        QTest::newRow("stalls") << 0 << 60;
        QTest::newRow("stalls, one sensor misses the stop") << 1 << 120;
        QTest::newRow("stalls, one sensor's line goes away") << 2 << 60;
        QTest::newRow("stalls and losses, 3003 frames per second") << 3 << 12;
        QTest::newRow("stalls, one sensor stops streaming and confirms the stop") << 4 << 60;
        QTest::newRow("stalls, one sensor's line goes away, the links closed without a stop") << 5 << 30;
        QTest::newRow("bus stalls overflow a converter") << 6 << 200;
        QTest::newRow("bus stalls overflow a converter, one sensor misses the stop") << 7 << 60;
    }

    void modelledStreams()
    {
        QFETCH(int, family);
        QFETCH(int, scenarios);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        QRandomGenerator random(quint32(0x5eed0 + family));
        const auto pick = [&random](qint64 low, qint64 high) { return low + qint64(random.bounded(double(high - low + 1))); };
        int wrong = 0;
        QString first;
        for (int i = 0; i < scenarios; ++i) {
            StreamScenario sc;
            const bool overflow = family == 6 || family == 7;
            sc.periodUs = family == 3 ? 333 : overflow ? (random.bounded(3) ? 333 : 1000) : (random.bounded(2) ? 1000 : 3333);
            const qint64 perSecond = 1000000 / sc.periodUs;
            sc.firstTick = quint32(random.bounded(65536));
            sc.laterB = int(pick(-perSecond / 2, perSecond / 2));
            sc.latencyUs[0] = pick(200, 30000);
            sc.latencyUs[1] = pick(200, 30000);
            sc.stopAt = int(pick(3, 9) * perSecond);
            sc.burstFrames = int(perSecond);
            if (random.bounded(3) != 0) {
                sc.stallOf = int(random.bounded(2));
                sc.stallAtUs = pick(0, (sc.stopAt + sc.burstFrames) * sc.periodUs);
                sc.stallUs = pick(100000, 4000000);
            }
            if (overflow) {
                // A hold of 0.2 to 1 s at 1000 or 3003 frames per second; the converter keeps up
                // to 4 KiB (up to about 400 frames), now and then nothing.
                sc.stallOf = int(random.bounded(2));
                sc.stallAtUs = pick(sc.periodUs * qAbs(sc.laterB) + 100000, sc.stopAt * sc.periodUs);
                sc.stallUs = pick(200000, 1000000);
                sc.overflowKeeps = random.bounded(8) == 0 ? 0 : int(pick(1, 400));
            }
            if (family == 3 || random.bounded(4) == 0) {
                sc.lossOf = int(random.bounded(2));
                // Not a stream's first frames: those look like a stream that began later.
                sc.lossAt = int(pick(qAbs(sc.laterB) + 1, sc.stopAt));
                sc.lossLen = int(pick(1, 40));
            }
            sc.ackUs[0] = pick(0, 300000);
            sc.ackUs[1] = pick(0, 300000);
            if (family == 1 || family == 7 || (family == 3 && i % 2)) {
                sc.missOf = int(random.bounded(2));
                sc.extraFrames = int(pick(1, 4 * perSecond));
            } else if (family == 2 || family == 4 || family == 5) {
                sc.goneOf = int(random.bounded(2));
                sc.goneAt = int(pick(perSecond, sc.stopAt - perSecond));
                sc.goneQuiet = family == 4;
                sc.closedWithoutStop = family == 5;
            }
            const qint64 expected = runScenario(w, sc);
            const qint64 counted = w.pairCount.load() + w.unpairedDropCount.load();
            if ((counted != expected || w.unpairedUnknown.load() != 0) && wrong++ == 0)
                first = QStringLiteral("%1 pairs + %2 counted, %3 expected%4: %5")
                            .arg(w.pairCount.load()).arg(w.unpairedDropCount.load()).arg(expected)
                            .arg(w.unpairedUnknown.load() ? QStringLiteral(", taken for a restart") : QString())
                            .arg(sc.describe());
        }
        QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 of %2 wrong; first: %3").arg(wrong).arg(scenarios).arg(first)));
    }

    // A stream whose numbers step back, or leap further than the time since its last reading
    // allows, restarted its frame counter: the count is no longer known, and the header says so.
    void counterRestart_data()
    {
        QTest::addColumn<bool>("onB");
        QTest::addColumn<quint32>("first");   // frames first .. first + 100 come every 3.3 ms
        QTest::addColumn<quint32>("next");    // the number after them
        QTest::addColumn<qint64>("afterUs");  // its time stamp after the last one's
        QTest::addColumn<bool>("restart");
        QTest::newRow("B steps back") << true << 1000u << 5u << qint64(3333) << true;
        QTest::newRow("A steps back across the wrap") << false << 1000u << 60000u << qint64(3333) << true;
        QTest::newRow("B repeats a number") << true << 1000u << 1100u << qint64(3333) << true;
        QTest::newRow("A leaps 2000 in 1 ms") << false << 1000u << 3100u << qint64(1000) << true;
        // Both lines were silent: nothing vouches for a stream that comes back elsewhere.
        QTest::newRow("A leaps 2000 after 0.4 s, B silent too") << false << 1000u << 3100u << qint64(400000) << true;
        QTest::newRow("A goes on after 0.4 s, B silent too") << false << 1000u << 1101u << qint64(400000) << false;
        QTest::newRow("B loses 1000 frames in a burst") << true << 1000u << 2101u << qint64(0) << false;
        QTest::newRow("A goes on") << false << 1000u << 1101u << qint64(0) << false;
        // Just before the 16-bit wrap a counter that starts again steps forward onto the lowest
        // numbers, by less than a burst's leeway but more than the time allows.
        QTest::newRow("B starts again 536 before the wrap") << true << 64900u << 0u << qint64(3333) << true;
        QTest::newRow("A starts again 136 before the wrap, its frame 0 lost") << false << 65300u << 1u << qint64(3333) << true;
        QTest::newRow("B loses 66 frames across the wrap in 40 ms") << true << 65400u << 30u << qint64(40000) << false;
    }

    void counterRestart()
    {
        QFETCH(bool, onB);
        QFETCH(quint32, first);
        QFETCH(quint32, next);
        QFETCH(qint64, afterUs);
        QFETCH(bool, restart);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        ModeLink *restarting = onB ? b : a;
        const qint64 t0 = 1000000000000LL;
        for (quint32 k = 0; k <= 100; ++k) {
            w.onReading(a, stamped(frame(first + k, 1.0), t0 + k * 3333));
            w.onReading(b, stamped(frame(first + k, 1.0), t0 + k * 3333));
        }
        w.onReading(restarting, stamped(frame(next, 1.0), t0 + 100 * 3333 + afterUs));
        QCOMPARE(w.unpairedUnknown.load(), restart ? (onB ? 2 : 1) : 0);
        w.updateRateLine();
        QCOMPARE(w.headerStatusLabel->text(),
                 restart ? QStringLiteral("空闲 · 未配对丢弃 未知（传感器%1帧号不连续）").arg(onB ? "B" : "A")
                         : QStringLiteral("空闲"));
    }

    // Sensor B's line falls silent at a counter value and B comes back: with its counter started
    // again at 0 (a restart, also near the 16-bit wrap, where the step forward is less than the
    // silence allows at the fastest period), or, its frames lost on the line, with the number the
    // stream had reached. A restart makes the count unknown, never a plain step; frames lost while
    // B streamed on are counted exactly. The readings' clock is the test's.
    void counterRestartAfterSilence_data()
    {
        QTest::addColumn<qint64>("periodUs");
        QTest::addColumn<quint32>("silentAt"); // B's last number before the silence
        QTest::addColumn<qint64>("silenceUs");
        QTest::addColumn<bool>("restart");     // B comes back at backAt; else it streamed on
        QTest::addColumn<quint32>("backAt");
        QTest::addColumn<bool>("both");        // A does the same as B, at the same time
        QTest::newRow("restart at 57600 after 3 s, 3003/s") << qint64(333) << 57600u << qint64(3000000) << true << 0u << false;
        QTest::newRow("restart at 60000 after 3 s, 3003/s") << qint64(333) << 60000u << qint64(3000000) << true << 0u << false;
        QTest::newRow("restart at 62800 after 3 s, 3003/s") << qint64(333) << 62800u << qint64(3000000) << true << 0u << false;
        QTest::newRow("restart at 62000 after 3 s, 1000/s") << qint64(1000) << 62000u << qint64(3000000) << true << 0u << false;
        // A reaches the wrap as B comes back at 0: in step, but the counter began anew.
        QTest::newRow("restart at 62530 after 3 s, 1000/s") << qint64(1000) << 62530u << qint64(3000000) << true << 0u << false;
        QTest::newRow("restart at 65000 after 0.5 s, 300/s") << qint64(3333) << 65000u << qint64(500000) << true << 0u << false;
        QTest::newRow("restart at 30000 after 1 s, 1000/s") << qint64(1000) << 30000u << qint64(1000000) << true << 0u << false;
        // A sensor whose first frame after its start is not numbered 0.
        QTest::newRow("restart at 60000 after 3 s, back at 500, 3003/s") << qint64(333) << 60000u << qint64(3000000) << true << 500u << false;
        QTest::newRow("restart at 62000 after 3 s, back at 300, 1000/s") << qint64(1000) << 62000u << qint64(3000000) << true << 300u << false;
        QTest::newRow("both restart at 60000 after 3 s, 3003/s") << qint64(333) << 60000u << qint64(3000000) << true << 0u << true;
        QTest::newRow("line silent at 60000 for 3 s, 3003/s") << qint64(333) << 60000u << qint64(3000000) << false << 0u << false;
        QTest::newRow("line silent at 65500 for 0.3 s, 1000/s") << qint64(1000) << 65500u << qint64(300000) << false << 0u << false;
        QTest::newRow("line silent at 20000 for 0.06 s, 3003/s") << qint64(333) << 20000u << qint64(60000) << false << 0u << false;
        // Frames lost across the wrap, the stream back on one of the lowest numbers in step with A.
        QTest::newRow("line silent at 64534 for 0.34 s, back on 20, 3003/s") << qint64(333) << 64534u << qint64(340000) << false << 0u << false;
        QTest::newRow("line silent at 62599 for 3 s, back on 64, 1000/s") << qint64(1000) << 62599u << qint64(3000000) << false << 0u << false;
    }

    void counterRestartAfterSilence()
    {
        QFETCH(qint64, periodUs);
        QFETCH(quint32, silentAt);
        QFETCH(qint64, silenceUs);
        QFETCH(bool, restart);
        QFETCH(quint32, backAt);
        QFETCH(bool, both);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.streamRunning = true;
        const qint64 t0 = 1000000000000LL;
        const int before = 2000;                          // frames of both before the silence
        const int silent = int(silenceUs / periodUs);     // frames not sent by B
        const int after = int(1000000 / periodUs);        // frames after it
        const quint32 first = (silentAt - quint32(before)) & 0xFFFF;
        struct Delivery
        {
            qint64 atUs;
            int side;
            quint32 n;
        };
        QVector<Delivery> deliveries;
        for (int k = 0; k <= before + silent + after; ++k) {
            for (int side = 0; side < 2; ++side) {
                const bool affected = side == 1 || both;
                const bool inSilence = k > before && k <= before + silent;
                if (affected && inSilence)
                    continue;
                quint32 n = (first + quint32(k)) & 0xFFFF;
                if (affected && restart && k > before)
                    n = backAt + quint32(k - before - silent - 1);
                deliveries.append({qint64(k) * periodUs + (side ? 800 : 500), side, n});
            }
        }
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const Delivery &x, const Delivery &y) { return x.atUs < y.atUs; });
        for (const Delivery &d : qAsConst(deliveries))
            w.onReading(d.side ? b : a, stamped(frame(d.n, 1.0), t0 + d.atUs));
        a->claim(ThicknessSensorLink::Idle);
        b->claim(ThicknessSensorLink::Idle);
        w.acquiring = true;
        w.stopAcquisition();
        w.updateRateLine();
        if (restart) {
            QCOMPARE(w.unpairedUnknown.load() & 2, 2);
            QVERIFY2(w.headerStatusLabel->text().contains(QStringLiteral("未配对丢弃 未知（传感器")),
                     qPrintable(w.headerStatusLabel->text()));
        } else {
            QCOMPARE(w.unpairedUnknown.load(), 0);
            QCOMPARE(w.unpairedDropCount.load(), qint64(silent));
            QCOMPARE(w.pairCount.load(), qint64(before + after + 1));
            QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(silent));
        }
    }

    // B's line is held for 0.6 s and released: the leap to the new frames behind the kept ones is
    // measured from B's last reading before the hold, also when a second short silence falls
    // amid the kept frames; that allowance ends once B is in step with A again (or 2 s after the
    // release), and a leap without a silence after that is a restart.
    void heldStreamRelease_data()
    {
        QTest::addColumn<qint64>("periodUs");
        QTest::addColumn<int>("kept");            // frames the converter keeps; -1: all (a held link thread)
        QTest::addColumn<qint64>("secondGapUs");  // a silence amid the kept frames
        QTest::addColumn<qint64>("leapAfterUs");  // B's numbers leap 3000 this long after the release; 0: never
        QTest::addColumn<bool>("restart");
        QTest::newRow("converter keeps 40, the new frames behind them") << qint64(333) << 40 << qint64(0) << qint64(0) << false;
        QTest::newRow("converter keeps 40, a 60 ms silence amid them")
            << qint64(333) << 40 << qint64(60000) << qint64(0) << false;
        // Caught up in step with A, then a restart 1 s on; and one 2.5 s on.
        QTest::newRow("held link thread, a leap of 3000 1 s after its release")
            << qint64(1000) << -1 << qint64(0) << qint64(1000000) << true;
        QTest::newRow("held link thread, a leap of 3000 2.5 s after its release")
            << qint64(1000) << -1 << qint64(0) << qint64(2500000) << true;
    }

    void heldStreamRelease()
    {
        QFETCH(qint64, periodUs);
        QFETCH(int, kept);
        QFETCH(qint64, secondGapUs);
        QFETCH(qint64, leapAfterUs);
        QFETCH(bool, restart);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.streamRunning = true;
        const qint64 t0 = 1000000000000LL;
        const qint64 holdAt = 1000000, releaseAt = holdAt + 600000, endUs = 5000000;
        struct Delivery
        {
            qint64 atUs;
            int side;
            quint32 n;
        };
        QVector<Delivery> deliveries;
        int held = 0;
        int lost = 0;
        for (qint64 k = 0; k * periodUs <= endUs; ++k) {
            const qint64 sent = k * periodUs;
            deliveries.append({sent + 500, 0, quint32(1000 + k) & 0xFFFF});
            qint64 parsed = sent + 800;
            const quint32 leap = leapAfterUs > 0 && sent >= releaseAt + leapAfterUs ? 3000 : 0;
            if (parsed >= holdAt && parsed < releaseAt) {
                if (kept >= 0 && held++ >= kept) {
                    ++lost;
                    continue;
                }
                parsed = releaseAt + (held > kept / 2 ? secondGapUs : 0);
            } else if (parsed >= releaseAt && parsed < releaseAt + secondGapUs) {
                parsed = releaseAt + secondGapUs;
            }
            deliveries.append({parsed, 1, quint32(1000 + k + leap) & 0xFFFF});
        }
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const Delivery &x, const Delivery &y) { return x.atUs < y.atUs; });
        for (const Delivery &d : qAsConst(deliveries))
            w.onReading(d.side ? b : a, stamped(frame(d.n, 1.0), t0 + d.atUs));
        QCOMPARE(w.unpairedUnknown.load(), restart ? 2 : 0);
        if (!restart) {
            a->claim(ThicknessSensorLink::Idle);
            b->claim(ThicknessSensorLink::Idle);
            w.acquiring = true;
            w.stopAcquisition();
            QVERIFY(lost > 1024);
            QCOMPARE(w.unpairedDropCount.load(), qint64(lost));
        }
    }

    // What B's link saw of its line decides, not the gap between parsed readings: B (300/s unless
    // the row says) stops sending at silentAt, its line silent for silenceUs, and comes back at
    // backAt (restart) or with the frames after a converter kept keptFrames (stall). B's link
    // thread is held from holdFromUs after the silence begins (< 0: before it) for holdUs; what it
    // then reads it parses at once. A quiet the thread saw goes with the first frame after it.
    void lineSeenQuiet_data()
    {
        QTest::addColumn<quint32>("silentAt");
        QTest::addColumn<qint64>("silenceUs");
        QTest::addColumn<bool>("restart");      // else a stall: the new frames continue the count
        QTest::addColumn<quint32>("backAt");
        QTest::addColumn<qint64>("holdFromUs");
        QTest::addColumn<qint64>("holdUs");
        QTest::addColumn<int>("kept"); // frames of the silence kept and sent with the new ones
        QTest::addColumn<qint64>("periodUs");
        const qint64 s = 1333000;
        QTest::newRow("restart near the wrap, thread held through the silence")
            << 61500u << s << true << 0u << qint64(-100000) << s + 300000 << 0 << qint64(3333);
        QTest::newRow("restart near the wrap, thread held over the silence's first 0.8 s")
            << 61500u << s << true << 0u << qint64(-100000) << qint64(900000) << 0 << qint64(3333);
        QTest::newRow("restart back at 500, thread held through the silence")
            << 61500u << s << true << 500u << qint64(-100000) << s + 300000 << 0 << qint64(3333);
        QTest::newRow("restart near the wrap, thread running") << 61500u << s << true << 0u << qint64(0) << qint64(0) << 0 << qint64(3333);
        // The sensor's last frames before it started again were held back with the silence
        // (a converter that stalled, or a simulated sensor kept off the processor).
        QTest::newRow("restart near the wrap behind 40 held frames, thread running")
            << 61500u << s << true << 0u << qint64(0) << qint64(0) << 40 << qint64(3333);
        QTest::newRow("restart near the wrap behind 40 held frames, thread held through it")
            << 61500u << s << true << 0u << qint64(-100000) << s + 300000 << 40 << qint64(3333);
        QTest::newRow("stall, thread running") << 20000u << s << false << 0u << qint64(0) << qint64(0) << 40 << qint64(3333);
        QTest::newRow("stall, thread held through it") << 20000u << s << false << 0u << qint64(-100000) << s + 300000 << 40 << qint64(3333);
        QTest::newRow("stall, thread held over its first 0.8 s")
            << 20000u << s << false << 0u << qint64(-100000) << qint64(900000) << 40 << qint64(3333);
        // Frames lost on the line (none kept), the thread held from 0.1 s before the line is back
        // until 0.3 s after: the frames after the loss are parsed in one batch.
        QTest::newRow("loss, thread held as the line comes back")
            << 20000u << s << false << 0u << s - 100000 << qint64(400000) << 0 << qint64(3333);
        QTest::newRow("loss onto the lowest numbers, thread held as the line comes back")
            << 65150u << s << false << 0u << s - 100000 << qint64(400000) << 0 << qint64(3333);
        // At 3003 frames per second the thread is held from 0.1 s before a 1 s loss until 0.3 s
        // after: the leap of 3003 frames comes right behind readings parsed from the backlog, no
        // time after them, however long ago they were sent.
        QTest::newRow("loss of 1 s, 3003/s, thread held through it")
            << 20000u << qint64(1000000) << false << 0u << qint64(-100000) << qint64(1400000) << 0 << qint64(333);
    }

    void lineSeenQuiet()
    {
        QFETCH(quint32, silentAt);
        QFETCH(qint64, silenceUs);
        QFETCH(bool, restart);
        QFETCH(quint32, backAt);
        QFETCH(qint64, holdFromUs);
        QFETCH(qint64, holdUs);
        QFETCH(int, kept);
        QFETCH(qint64, periodUs);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.streamRunning = true;
        const qint64 t0 = 1000000000000LL;
        const qint64 silentFromUs = 1000000, backUs = silentFromUs + silenceUs, endUs = backUs + 2000000;
        const qint64 holdAt = silentFromUs + holdFromUs, holdEnd = holdAt + holdUs;
        const quint32 first = (silentAt - quint32(silentFromUs / periodUs) + 1) & 0xFFFF;
        struct Delivery
        {
            qint64 atUs;
            int side;
            quint32 n;
            qint64 quietUs;
        };
        QVector<Delivery> deliveries;
        qint64 lastRead = 0, quietUntil = 0;
        int lost = 0;
        for (qint64 k = 0; k * periodUs <= endUs; ++k) {
            const qint64 sent = k * periodUs;
            deliveries.append({sent + 500, 0, (first + quint32(k)) & 0xFFFF, 0});
            quint32 n = (first + quint32(k)) & 0xFFFF;
            qint64 onLine = sent; // when its bytes reach B's port
            if (sent >= silentFromUs && sent < backUs) {
                if (k - silentFromUs / periodUs >= kept) {
                    lost += restart ? 0 : 1;
                    continue;
                }
                onLine = backUs; // kept by the converter, sent with the new frames
            } else if (sent >= backUs && restart) {
                n = (backAt + quint32((sent - backUs) / periodUs)) & 0xFFFF;
            }
            qint64 parsed = onLine + 300;
            if (parsed >= holdAt && parsed < holdEnd)
                parsed = holdEnd;
            // The thread polls every 2 ms while not held: the quiet it saw since it last read.
            if (parsed > lastRead + 2000) {
                const qint64 seenUntil = qMin(onLine, parsed >= holdEnd && onLine < holdEnd ? holdAt : onLine);
                quietUntil = qMax(lastRead, seenUntil - 2000);
            } else {
                quietUntil = lastRead;
            }
            deliveries.append({parsed, 1, n, quietUntil - lastRead});
            lastRead = parsed;
        }
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const Delivery &x, const Delivery &y) { return x.atUs < y.atUs; });
        // Frames parsed together: those behind one were queued in the link when it was parsed.
        QVector<int> queuedAfter(deliveries.size(), 0);
        for (int i = deliveries.size() - 2; i >= 0; --i)
            for (int j = i + 1; j < deliveries.size() && deliveries.at(j).atUs == deliveries.at(i).atUs; ++j)
                if (deliveries.at(j).side == deliveries.at(i).side) {
                    queuedAfter[i] = queuedAfter.at(j) + 1;
                    break;
                }
        for (int i = 0; i < deliveries.size(); ++i) {
            const Delivery &d = deliveries.at(i);
            TgReading r = stamped(frame(d.n, 1.0), t0 + d.atUs);
            r.lineQuietUs = d.quietUs;
            r.framesQueuedAfter = queuedAfter.at(i);
            w.onReading(d.side ? b : a, r);
        }
        QCOMPARE(w.unpairedUnknown.load(), restart ? 2 : 0);
        if (!restart) {
            a->claim(ThicknessSensorLink::Idle);
            b->claim(ThicknessSensorLink::Idle);
            w.acquiring = true;
            w.stopAcquisition();
            QCOMPARE(w.unpairedDropCount.load(), qint64(lost));
        }
    }

    // Snapshot mode: each pair of new snapshots moves the read phase toward equal frames.
    void snapshotPhaseFollowsFrameDifference()
    {
        makeWindow(ThicknessSensorLink::SyncSnapshot);
        ThicknessGaugeDialog &w = *dlg;
        w.syncLatchDivider = 20;
        w.syncPollIntervalMs = 100;
        w.onReading(a, latched(1005, 10));
        w.onReading(b, latched(1000, 11));
        QCOMPARE(w.phaseOffsetMs.load(), 1); // d = +5
        QCOMPARE(w.lastPhaseStampA, qint64(10));

        w.onReading(a, latched(1025, 12)); // B's snapshot was used already: nothing
        QCOMPARE(w.phaseOffsetMs.load(), 1);
        QCOMPARE(w.lastPhaseStampA, qint64(10));
        w.onReading(b, latched(1000, 13)); // d = +25
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        w.onReading(a, latched(1041, 14));
        w.onReading(b, latched(1000, 15)); // d = +41: beyond the range
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        TgReading lost = latched(990, 16);
        lost.syncLost = true;
        w.onReading(a, lost);
        w.onReading(b, latched(1000, 17));
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        for (int i = 0; i < 60; ++i) {
            w.onReading(a, latched(990, 100 + 2 * i));
            w.onReading(b, latched(1000, 101 + 2 * i)); // d = -10, again and again
        }
        QCOMPARE(w.phaseOffsetMs.load(), -50);
    }
};

QTEST_MAIN(TestGaugePairing)
#include "tst_GaugePairing.moc"
