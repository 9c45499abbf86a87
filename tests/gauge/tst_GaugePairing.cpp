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
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

class ModeLink : public ThicknessSensorLink
{
public:
    ModeLink(const QString &name, QObject *parent) : ThicknessSensorLink(name, parent) {}
    void claim(Mode m) { currentMode = m; }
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
        QTest::addColumn<qint64>("holdUs");
        QTest::addColumn<bool>("lossExpected");
        QTest::newRow("held 300 ms") << qint64(300000) << false;
        QTest::newRow("held 1.9 s") << qint64(1900000) << false;
        QTest::newRow("held 2.5 s") << qint64(2500000) << true;
        QTest::newRow("held 4 s") << qint64(4000000) << true;
    }

    void laggingLinkThread()
    {
        QFETCH(qint64, holdUs);
        QFETCH(bool, lossExpected);
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        constexpr qint64 periodUs = 333; // 3003 frames per second
        constexpr qint64 holdAtUs = 1000000;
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
            deliveries.append({sent, false, quint32(k & 0xFFFF)});
            deliveries.append({held ? holdAtUs + holdUs : sent, true, quint32(k & 0xFFFF)});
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

    // The frames one sensor sends before the other's stream begins have no partner to lose.
    void streamStartIsNoLoss()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        const qint64 t0 = ThicknessSensorLink::nowUs();
        for (quint32 n = 0; n < 9000; ++n) { // 3 s, B from 0.5 s on
            const qint64 at = t0 + qint64(n) * 333;
            w.onReading(a, stamped(frame(n, 1.0), at));
            if (n >= 1500)
                w.onReading(b, stamped(frame(n, 1.0), at));
        }
        QCOMPARE(w.pairCount.load(), qint64(7500));
        QVERIFY(w.frameBufferA.byFrame.isEmpty());
        QCOMPARE(w.unpairedDropCount.load(), qint64(0));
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
