// The gauge's streams against two simulated thickness sensors on real pseudo-terminals: a sensor
// going silent or lost, stops confirmed late or not at all, starts unanswered, a line that goes
// away, frame counters that start again and lines that stall, each with its unpaired count.

#include "GaugeLiveFixture.h"

#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSyncMath.h"
#include "support/DialogTestUtil.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QtTest>

using namespace gaugelive;

class TestThicknessGaugeCounts : public QObject, private Fixture
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpCase(); }
    void init() { startSensors(); }
    void cleanup() { tearDown(); }

    void sensorGoingSilent()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        simB->addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch::any(), -1));
        QTRY_COMPARE_WITH_TIMEOUT(w.pairStatusLabel->text(), QStringLiteral("数据超时"), kWaitMs);
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ —"));
        // B's last reading is shown as an old one, A's stays live.
        QTRY_COMPARE_WITH_TIMEOUT(w.readoutB.chip->text(), QStringLiteral("超时"), kWaitMs);
        QVERIFY(w.readoutB.detailLabel->text().startsWith(QStringLiteral("数据超时 · 最后读数 ")));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QTRY_COMPARE_WITH_TIMEOUT(w.sensorB.statusLabel->text(), QStringLiteral("轮询超时，正在重试"), kWaitMs);
        QVERIFY(w.sensorB.statusLabel->styleSheet().contains(kTgBad));
        simB->clearFaults();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        w.disconnectBoth(); // ends the acquisition without a stop command
        QVERIFY(!w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("开始采集"));
        QVERIFY(w.connectButton->isEnabled());
    }

    // The port of sensor B goes away while acquiring: B looks lost (its status in the error
    // colour, its last reading marked, no thickness and no deviation), and the other sensor can
    // still be closed.
    void lostSensorLooksLost()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.show();
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QTRY_COMPARE_WITH_TIMEOUT(w.deltaLabel->text(), QStringLiteral("Δ +91.0000"), kWaitMs);
        simB.reset(); // the line goes away under the open port
        QTRY_COMPARE_WITH_TIMEOUT(w.readoutB.chip->text(), QStringLiteral("断开"), 2 * kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w.sensorB.statusLabel->text().contains(QStringLiteral("请重新连接")), kWaitMs);
        QVERIFY(w.sensorB.statusLabel->styleSheet().contains(kTgBad));
        QVERIFY(w.readoutB.chip->styleSheet().contains(kTgBad));
        QVERIFY(w.readoutB.valueLabel->styleSheet().contains(kTgTextFaint));
        QVERIFY(w.readoutB.detailLabel->text().startsWith(QStringLiteral("串口已断开 · 最后读数 ")));
        QCOMPARE(w.readoutB.valueLabel->text(), QStringLiteral("3.0000"));
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ —"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器B串口已断开，请重新连接"));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QCOMPARE(w.sensorB.connectionChip->text(), QStringLiteral("● 离线"));
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_sensor_lost")).isEmpty());

        // Stopped, B still looks lost; A, still open, looks as it is.
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        const auto looksLost = [](const TgReadoutWidgets &r) {
            return r.chip->text() == QStringLiteral("断开") && r.chip->styleSheet().contains(kTgBad)
                   && r.valueLabel->styleSheet().contains(kTgTextFaint)
                   && r.detailLabel->text().startsWith(QStringLiteral("串口已断开 · 最后读数 "))
                   && !r.detailLabel->text().contains(QStringLiteral("串口已断开 · 最后读数 串口已断开"));
        };
        QVERIFY2(looksLost(w.readoutB), qPrintable(w.readoutB.chip->text() + " " + w.readoutB.detailLabel->text()));
        QCOMPARE(w.readoutB.valueLabel->text(), QStringLiteral("3.0000"));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器B串口已断开，请重新连接"));
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_sensor_lost_stopped")).isEmpty());

        QVERIFY(w.linkA->isConnected());
        QVERIFY(w.disconnectButton->isEnabled()); // sensor A is still open and can be closed
        w.disconnectBoth();
        QVERIFY(!w.linkA->isConnected());
        QVERIFY(!w.disconnectButton->isEnabled());
        // Both links are gone now: neither last reading passes for a live one.
        w.renderTick();
        QVERIFY(looksLost(w.readoutA));
        QVERIFY(looksLost(w.readoutB));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器A、B串口已断开，请重新连接"));
    }

    void stopNotConfirmedCanBeRetried()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeSnapshotCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        simA->addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch{0x06, 0x26}, -1));
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("重试停止"));
        QVERIFY(!w.connectButton->isEnabled());
        simA->clearFaults();
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("开始采集"));
    }

    // Streams out of step by far more than 100 frames: after 200 ms the box, whose first
    // button switches the stream off.
    void streamOutOfStep()
    {
        simB->update([](TgSimState &s) { s.frameOffset = 3000; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        SeenModal seen;
        onNextModal(&w, [&seen](QWidget *modal) {
            seen.seen = true;
            seen.title = modal->windowTitle();
            if (QPushButton *stop = findButton(modal, QStringLiteral("关闭主动上发")))
                stop->click();
        });
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(seen.seen, kWaitMs);
        QCOMPARE(seen.title, QStringLiteral("同步出错"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.acquiring, kWaitMs);
        QVERIFY(w.pairStatusLabel->text().startsWith(QStringLiteral("同步出错：帧号差过大")));
        QVERIFY(!simA->state().pushing);
    }

    // The frames both sensors sent, from the first to the last, are pairs (CSV rows), or
    // counted: also when one link has taken its stop confirmation while the other still delivers
    // frames both sent, and when the second link begins its stream only after the first link has
    // parsed some frames (ones the second sensor sends too, or ones only the first sends). The
    // late sensor numbers its frames `lag` behind the other (each of its frames leaves
    // lag x 3.3 ms after the other's of the same number) and hears its stop only once the other
    // link is idle and it has sent `past` frames beyond the other's last one; a stop it did not
    // confirm in time is repeated, as the user would. Frames only one sensor sent (at the start
    // or at the stop) are not counted, also when they come for longer than the frame buffers'
    // wait.
    void lastFramesAtAStop_data()
    {
        QTest::addColumn<bool>("lateIsB");
        QTest::addColumn<int>("past");
        QTest::addColumn<int>("lag");
        QTest::addColumn<bool>("bHeldAtStart"); // B's link thread is busy until A's first frames are in
        QTest::newRow("B behind, its stop confirmed after A's") << true << 10 << 60 << false;
        QTest::newRow("A behind, its stop confirmed 2.3 s after B's") << false << 700 << 60 << false;
        QTest::newRow("B behind, its link busy at the start until A's first frames are in")
            << true << 10 << 300 << true;
        QTest::newRow("A behind, B's link busy at the start until A's first frames are in")
            << false << 10 << 60 << true;
        // The sensor that streams on is ahead: its frames beyond the other's last wait in its
        // buffer when the other's stop is confirmed, and are more than 2 s old at the second stop.
        QTest::newRow("B ahead, its stop confirmed 2.5 s after A's") << true << 820 << -60 << false;
    }

    void lastFramesAtAStop()
    {
        QFETCH(bool, lateIsB);
        QFETCH(int, past);
        QFETCH(int, lag);
        QFETCH(bool, bHeldAtStart);
        SimulatedThicknessSensor &late = lateIsB ? *simB : *simA;
        SimulatedThicknessSensor &early = lateIsB ? *simA : *simB;
        late.update([lag](TgSimState &s) { s.frameOffset = -lag; });
        ThicknessGaugeDialog &w = connectedWindow();
        // Held start: once A's link has sent its start, a task is queued on B's link ahead of B's
        // start, and B's link thread stays in it until A's link has parsed three frames.
        struct HeldStart
        {
            std::atomic<int> parsedA{0};
            std::atomic<int> bModeAtFirstA{-1};
            std::atomic<bool> armed{false};
            std::atomic<bool> released{false};
        };
        const auto held = std::make_shared<HeldStart>();
        QObject holder;
        if (bHeldAtStart) {
            ThicknessSensorLink *linkB = w.linkB;
            w.linkA->setReadingCallback([&w, linkB, held](ThicknessSensorLink *link, const TgReading &r) {
                if (held->parsedA.fetch_add(1) == 0)
                    held->bModeAtFirstA = linkB->mode();
                w.onReading(link, r);
            });
            connect(w.linkA, &ThicknessSensorLink::statusChanged, &holder, [linkB, held](const QString &text) {
                if (text == QStringLiteral("主动上发采集中") && !held->armed.exchange(true))
                    linkB->queryConfig();
            }, Qt::DirectConnection);
            connect(w.linkB, &ThicknessSensorLink::statusChanged, &holder, [held](const QString &text) {
                if (text != QStringLiteral("设备已处于配置通信状态") || !held->armed || held->released.exchange(true))
                    return;
                QElapsedTimer waited;
                waited.start();
                while (held->parsedA < 3 && waited.elapsed() < kWaitMs)
                    QThread::msleep(1);
            }, Qt::DirectConnection);
        }
        ThicknessSensorLink *earlyLink = lateIsB ? w.linkA : w.linkB;
        SimulatedThicknessSensor *earlySim = &early;
        late.setHandler(0x42, 0xB011, [earlyLink, earlySim, past](const TgSimRequest &, TgSimState &s) {
            if (earlyLink->mode() == ThicknessSensorLink::ActiveUpload
                || s.lastPushTick < earlySim->state().lastPushTick + past)
                return QByteArray(); // not heard: it goes on pushing
            ++s.stopUploads;
            s.pushing = false;
            return SimulatedThicknessSensor::ackFrame(s.address, 0x11);
        });
        const QString path = home.filePath(QStringLiteral("last-frames-%1.csv").arg(lateIsB ? "b" : "a"));
        w.csvPathChooser = [path] { return path; };
        w.modeActiveCard->radio->setChecked(true);
        if (bHeldAtStart) // recording from the first pair on
            w.toggleCsv();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        if (!bHeldAtStart)
            w.toggleCsv();
        QTRY_VERIFY_WITH_TIMEOUT(w.csvRows() >= 100, kWaitMs);
        for (int tries = 0; tries < 20 && w.acquiring; ++tries)
            w.toggleAcquisition();
        late.setHandler(0x42, 0xB011, {});
        QVERIFY(!w.acquiring);
        const TgSimState a = simA->state();
        const TgSimState b = simB->state();
        QVERIFY(!a.pushing && !b.pushing);
        const TgSimState &lateState = lateIsB ? b : a;
        const TgSimState &earlyState = lateIsB ? a : b;
        QVERIFY(lateState.lastPushTick > earlyState.lastPushTick); // the stops landed apart

        if (bHeldAtStart) {
            QVERIFY(held->released);
            QVERIFY(held->bModeAtFirstA != ThicknessSensorLink::ActiveUpload);
            // A's first frames: B sent them too when B is behind, only A sent them when A is.
            QCOMPARE(b.firstPushTick <= a.firstPushTick, lateIsB);
            w.installReadingCallbacks();
        }
        const qint64 bothFirst = qMax(a.firstPushTick, b.firstPushTick);
        const qint64 bothLast = qMin(a.lastPushTick, b.lastPushTick);
        QCOMPARE(w.pairCount.load() + w.unpairedDropCount.load(), bothLast - bothFirst + 1);

        w.toggleCsv();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList rows = QString::fromUtf8(file.readAll().mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        rows.removeFirst();
        QVERIFY(rows.size() >= 100);
        if (bHeldAtStart) // the first frame both sent is a pair, also when A's link parsed it before B's started
            QCOMPARE(rows.first().section(QLatin1Char(','), 1, 1).toUInt(), uint(quint16(bothFirst)));
        // Rows follow each other frame by frame (a frame counted lost leaves a gap), up to the last
        // frame both sensors sent.
        qint64 gaps = 0;
        for (int i = 1; i < rows.size(); ++i)
            gaps += quint16(rows[i].section(QLatin1Char(','), 1, 1).toUInt() - rows[i - 1].section(QLatin1Char(','), 1, 1).toUInt()) - 1;
        QVERIFY2(gaps <= w.unpairedDropCount.load(), qPrintable(QString::number(gaps)));
        QCOMPARE(rows.last().section(QLatin1Char(','), 1, 1).toUInt(), uint(quint16(bothLast)));
    }

    // A sensor that does not answer the start never streams: once the other has streamed for a
    // few seconds the window names it, on its readout and in the status, and still does after
    // the stop of a run that made no pair.
    void startUnanswered_data()
    {
        QTest::addColumn<bool>("silentIsB");
        QTest::newRow("B") << true;
        QTest::newRow("A") << false;
    }

    void startUnanswered()
    {
        QFETCH(bool, silentIsB);
        SimulatedThicknessSensor &silent = silentIsB ? *simB : *simA;
        silent.addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch{0x42, 0xB010}, -1));
        ThicknessGaugeDialog &w = connectedWindow();
        const QString path = home.filePath(QStringLiteral("unanswered.csv"));
        w.csvPathChooser = [path] { return path; };
        w.modeActiveCard->radio->setChecked(true);
        w.resize(1480, 900);
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        w.toggleCsv();
        TgReadoutWidgets &quiet = silentIsB ? w.readoutB : w.readoutA;
        TgReadoutWidgets &live = silentIsB ? w.readoutA : w.readoutB;
        const QString name = silentIsB ? QStringLiteral("传感器B") : QStringLiteral("传感器A");
        QTRY_COMPARE_WITH_TIMEOUT(live.chip->text(), QStringLiteral("OK"), kWaitMs);
        // Not yet a few seconds of the other's stream: still waiting.
        w.renderTick();
        QCOMPARE(quiet.chip->text(), QStringLiteral("--"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("等待两路主动流"));
        w.streamStartUs -= 10000000; // as if the start was sent 10 s ago
        QTRY_COMPARE_WITH_TIMEOUT(quiet.chip->text(), QStringLiteral("无数据"), kWaitMs);
        QVERIFY(quiet.chip->styleSheet().contains(kTgBad));
        QCOMPARE(quiet.detailLabel->text(), QStringLiteral("开始采集后无数据"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("%1 无数据").arg(name));
        QVERIFY(w.pairStatusLabel->styleSheet().contains(kTgBad));
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_no_data_%1").arg(silentIsB ? "b" : "a")).isEmpty());

        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("%1 无数据，未配对").arg(name));
        QCOMPARE(quiet.chip->text(), QStringLiteral("无数据"));
        QCOMPARE(w.pairCount.load(), qint64(0));
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲")); // nothing both sent was lost
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_no_data_stopped_%1").arg(silentIsB ? "b" : "a")).isEmpty());

        // The next start begins afresh.
        silent.clearFaults();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QCOMPARE(quiet.chip->text(), QStringLiteral("OK"));
        w.toggleAcquisition();
        w.renderTick();
        QVERIFY(w.pairStatusLabel->text().startsWith(QStringLiteral("主动同步同帧 #")));
    }

    // Sensor B's line goes away mid-run while A streams on for more than the frame buffers' wait:
    // every frame A sent from B's first on is a pair or counted, those of the last seconds too.
    void lineGoneCountsTheRest()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        const qint64 firstB = simB->state().firstPushTick;
        simB.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!w.linkB->isConnected(), 2 * kWaitMs);
        // 2.5 s of A's frames after B's link closed.
        const qint64 goneAt = simA->state().lastPushTick;
        QVERIFY(simA->waitForState([goneAt](const TgSimState &s) { return s.lastPushTick > goneAt + 750; }, 2 * kWaitMs));
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        const TgSimState a = simA->state();
        const qint64 expected = a.lastPushTick - qMax(a.firstPushTick, firstB) + 1;
        QCOMPARE(w.pairCount.load() + w.unpairedDropCount.load(), expected);
        QVERIFY2(w.unpairedDropCount.load() > 750, qPrintable(QStringLiteral("%1 pairs, %2 counted; B gone at %3, A's %4 .. %5")
                                                                 .arg(w.pairCount.load()).arg(w.unpairedDropCount.load())
                                                                 .arg(goneAt).arg(a.firstPushTick).arg(a.lastPushTick)));
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(w.unpairedDropCount.load()));
    }
    // B's frame counter starts again while it streams, without a pause of its line. Away from the
    // 16-bit wrap its numbers step back. Just before the wrap its new low numbers are a small step
    // forward, within a held link thread's leeway, yet far more than the time since its last
    // frame allows. Either way the count is said unknown.
    void counterRestartMakesTheCountUnknown_data()
    {
        QTest::addColumn<int>("lastBefore"); // B's last number before the restart
        QTest::newRow("mid-counter") << 20000;
        QTest::newRow("536 numbers before the wrap") << 65000;
    }

    void counterRestartMakesTheCountUnknown()
    {
        QFETCH(int, lastBefore);
        // Frames every 10 ms, both counters placed 1000 frames before that number: ten seconds
        // for the machine to show the first pairs before B gets there.
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([](TgSimState &s) { s.framePeriodUs = 10000; });
        const qint64 shift = qint64((quint32(lastBefore - 1000) - (simA->currentFrame() & 0xFFFF)) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.resize(1480, 900);
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        const QString unknown = QStringLiteral("未配对丢弃 未知（传感器B帧号不连续）");
        QVERIFY(!w.headerStatusLabel->text().contains(unknown));
        const qint64 nowB = simB->state().lastPushTick;
        const qint64 last = nowB - (nowB & 0xFFFF) + lastBefore;
        QVERIFY2(last > nowB, qPrintable(QStringLiteral("B is at %1 already").arg(nowB & 0xFFFF)));
        simB->update([last](TgSimState &s) { s.restartAtTick = last + 1; });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return s.restartAtTick < 0; }, 3 * kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(w.headerStatusLabel->text().contains(unknown), kWaitMs);
        QVERIFY(w.headerStatusLabel->styleSheet().contains(kTgWarn));
        QCOMPARE(w.unpairedUnknown.load(), 2); // A's counter ran on
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_count_unknown")).isEmpty());
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · ") + unknown);
    }

    // B's USB-serial converter overflows while its bus stalls: it keeps its oldest frames, loses
    // more than a thousand and then sends what it kept together with the new frames. The frames
    // lost are counted, each once, and no restart is said. The hold ends in the simulator once it
    // has lost its frames, on its own frame clock.
    void busStallCountedNotTakenForRestart()
    {
        for (NoWheelComboBox *combo : {window().sensorA.baudCombo, dlg->sensorB.baudCombo})
            combo->setCurrentIndex(combo->findData(460800));
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([](TgSimState &s) {
                s.samplePeriodCode = 2;
                s.framePeriodUs = 1000;
            });
        // Away from the 16-bit wrap: new frames on one of the lowest numbers behind a hold the
        // link could not see on the line are taken for a restart.
        const qint64 shift = qint64((20000u - (simA->currentFrame() & 0xFFFF)) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = *dlg;
        w.connectBoth();
        QVERIFY(w.linkA->isConnected() && w.linkB->isConnected());
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 200, kWaitMs);
        simB->update([](TgSimState &s) {
            s.lineHeld = true;
            s.lineKeepFrames = 40;
            s.lineReleaseAt = 1200;
        });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return !s.lineHeld; }, kWaitMs));
        const qint64 pairsAfterHold = w.pairCount.load() + 1300; // the kept frames and a second more
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > pairsAfterHold, kWaitMs);
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(simB->state().lineLostFrames, 1200);
        QCOMPARE(w.unpairedUnknown.load(), 0);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 1200 帧"));
    }

    // B's line loses `lost` frames while B streams on (1000 frames per second), its first frame
    // after them numbered `landsOn`: the frames are counted exactly, never said unknown. Across
    // the wrap onto the lowest numbers, where a counter that started again lands too, A's stream
    // vouches for the step. With B's link thread held from B's last frame before the loss until
    // 100 frames wait behind the loss in its port (a busy machine), the frames after the loss
    // are parsed in one batch, late.
    void lineLossCounted_data()
    {
        QTest::addColumn<int>("lost");
        QTest::addColumn<quint32>("landsOn");
        QTest::addColumn<bool>("holdThread");
        QTest::newRow("1000 lost, back on 20") << 1000 << 20u << false;
        QTest::newRow("100 lost, back on 40") << 100 << 40u << false;
        QTest::newRow("400 lost, B's link thread held") << 400 << 30000u << true;
        QTest::newRow("400 lost, back on 10, B's link thread held") << 400 << 10u << true;
    }

    void lineLossCounted()
    {
        QFETCH(int, lost);
        QFETCH(quint32, landsOn);
        QFETCH(bool, holdThread);
        for (NoWheelComboBox *combo : {window().sensorA.baudCombo, dlg->sensorB.baudCombo})
            combo->setCurrentIndex(combo->findData(460800));
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([](TgSimState &s) {
                s.samplePeriodCode = 2;
                s.framePeriodUs = 1000;
            });
        // The loss begins 3000 frames (3 s) after the counters stand here.
        const quint32 from = (landsOn - quint32(lost)) & 0xFFFF;
        const qint64 shift = qint64((from - 3000u - (simA->currentFrame() & 0xFFFF)) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = *dlg;
        w.connectBoth();
        QVERIFY(w.linkA->isConnected() && w.linkB->isConnected());
        // B's readings pass through here on B's link thread, which waits after B's last frame
        // before the loss while `held` is set.
        // Static: the link thread may still be on its way out of the callback as the row ends.
        static std::atomic<bool> armed{false};
        static std::atomic<bool> held{false};
        static std::atomic<bool> holding{false};
        armed = holdThread;
        held = holding = false;
        const quint32 lastBefore = (from - 1) & 0xFFFF;
        struct Restore
        {
            ThicknessGaugeDialog &w;
            ~Restore()
            {
                armed = held = false;
                w.installReadingCallbacks();
            }
        } restore{w};
        // A simulator kept off the processor may skip frames: the hold begins at B's last frame
        // before the loss, or the first one after it that comes. It never outlasts the row.
        w.linkB->setReadingCallback([&w, lastBefore](ThicknessSensorLink *link, const TgReading &r) {
            w.onReading(link, r);
            if (r.hasFrameNo && !r.hasSync && frameDiff16(r.frameNo, lastBefore) >= 0 &&
                frameDiff16(r.frameNo, lastBefore) < 2000 && armed.exchange(false)) {
                held = holding = true;
                for (int ms = 0; held && ms < 60000; ++ms)
                    QThread::msleep(1);
                holding = false;
            }
        });
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 200, kWaitMs);
        const qint64 nowB = simB->state().lastPushTick;
        const qint64 holdAt = nowB + qint64((from - quint32(nowB)) & 0xFFFF);
        QVERIFY2(holdAt - nowB > 100, qPrintable(QString::number(holdAt - nowB)));
        simB->update([holdAt, lost](TgSimState &s) {
            s.lineHoldFromTick = holdAt;
            s.lineKeepFrames = 0;
            s.lineReleaseAt = lost;
        });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return s.lineHoldFromTick < 0 && !s.lineHeld; },
                                   3 * kWaitMs));
        if (holdThread) {
            QTRY_VERIFY_WITH_TIMEOUT(holding, 3 * kWaitMs);
            const qint64 back = holdAt + lost;
            QVERIFY(simB->waitForState([back](const TgSimState &s) { return s.lastPushTick >= back + 100; }, kWaitMs));
            held = false;
        }
        const qint64 pairsAfter = w.pairCount.load() + 1000; // a second of pairs after the loss
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > pairsAfter, 2 * kWaitMs);
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(simB->state().lineLostFrames, lost);
        QCOMPARE(w.unpairedUnknown.load(), 0);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(lost));
    }

    // B restarts near the 16-bit wrap: silent for longer than its counter's step to 0 needs at the
    // fastest period, it comes back at 0. The count is said unknown, not shown as a number.
    void restartNearWrapSaidUnknown()
    {
        const quint32 now = simA->currentFrame() & 0xFFFF;
        const qint64 shift = qint64((60500u - now) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        // B falls silent at a frame of its own clock near the wrap (a few frames on, or at 61000
        // when it has not got there yet), whenever the machine lets this test see the pairs.
        const qint64 nowB = simB->state().lastPushTick;
        const qint64 silentAt = qMax(nowB + 10, nowB - (nowB & 0xFFFF) + 61000);
        QVERIFY2((silentAt & 0xFFFF) >= 61000 && (silentAt & 0xFFFF) < 65400, qPrintable(QString::number(silentAt & 0xFFFF)));
        simB->update([silentAt](TgSimState &s) { s.silentFromTick = silentAt + 1; });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return s.silent; }, 4 * kWaitMs));
        QCOMPARE(simB->state().lastPushTick, silentAt);
        // Silent for 400 frames of A's (1.3 s): a step of at most 4536 would fit that at 3003/s.
        // B speaks again, from 0, in the same step as its counter starts again.
        const qint64 silentAtA = simA->state().lastPushTick;
        QVERIFY(simA->waitForState([silentAtA](const TgSimState &s) { return s.lastPushTick >= silentAtA + 400; }, kWaitMs));
        simB->restartFrameCounter();
        const QString unknown = QStringLiteral("未配对丢弃 未知（传感器B帧号不连续）");
        QTRY_VERIFY_WITH_TIMEOUT(w.headerStatusLabel->text().contains(unknown), kWaitMs);
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · ") + unknown);
    }
};

QTEST_MAIN(TestThicknessGaugeCounts)
#include "tst_ThicknessGaugeCounts.moc"
