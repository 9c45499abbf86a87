// The monitor window's device actions and the exposure calibration against the simulated sensor:
// what reaches the sensor, the status line and its colour, the boxes, the confirmed toggle states
// and what the main window is asked to re-read.
#include "MonitorTestRig.h"

using namespace monitortest;

namespace {

const QString kRuntimeDetail = QStringLiteral("（运行时状态，断电后恢复默认）");
const QString kCacheDetail =
    QStringLiteral("已写入参数缓存区，需到「参数」页点「下载」才会保存到 Flash，否则断电后会还原。");

SimFault faultOn(int sub, SimFaultKind kind, int code = 0x04)
{
    SimFault f = SimFault::make(kind, SimMatch::user(0x42, sub), -1);
    f.code = code;
    return f;
}

// A start order that is acknowledged and then sets the calibration state by itself.
void serveCalibStart(SimulatedSensor &sim, quint8 state, quint16 frames)
{
    sim.setHandler(SimMatch::user(0x42, 0xA200), [state, frames](const SimRequest &r, SimState &s) {
        s.actions.append(0xA200);
        s.calibState = state;
        s.calibFrames = frames;
        return SimReply::of(r.bytes);
    });
}

} // namespace

class TestMonitorActions : public QObject
{
    Q_OBJECT

private:
    MarkedLog log;
    Rig rig;

    void openLive()
    {
        rig.setUp();
        if (QTest::currentTestFailed())
            return;
        rig.makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(rig.statusLine()->text().startsWith("测量值"), 10000);
        rig.sim->clearRequests();
        rig.sim->update([](SimState &s) { s.actions.clear(); });
    }

    // The actions the sensor carried out, an action repeated right after itself counted once: a
    // reply later than the client's reply wait makes it send the same request again, as often as
    // the machine's load decides.
    QVector<quint16> actions() const
    {
        QVector<quint16> out;
        for (quint16 a : rig.sim->state().actions) {
            if (out.isEmpty() || out.last() != a)
                out << a;
        }
        return out;
    }
    // Status reads the sensor has seen, once it has handled every request sent so far.
    int statusReads() const
    {
        rig.sim->waitForInputHandled();
        return rig.count(0xB007);
    }

private slots:
    void initTestCase() { QVERIFY(log.start()); }
    void init() { log.mark(); }
    void cleanup() { rig.tearDown(); }

    // A toggle shows only what the sensor confirmed: a failed action puts the button back.
    void toggles_data()
    {
        QTest::addColumn<bool>("laser");
        QTest::addColumn<int>("fault"); // -1 none
        QTest::addColumn<int>("sub");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<QString>("boxText");
        QTest::newRow("laser on") << true << -1 << 0xA003 << "激光控制命令已发送。" + kRuntimeDetail << "已开启"
                                  << "激光 ON" << "";
        QTest::newRow("laser on, sensor silent")
            << true << int(SimFaultKind::Silent) << 0xA003 << "激光控制失败：命令执行超时或应答无效" << "未同步"
            << "激光 OFF" << "命令执行超时或应答无效";
        QTest::newRow("key lock on") << false << -1 << 0xA104 << "键锁控制命令已发送。" + kRuntimeDetail << "已开启"
                                     << "键锁 LOCK" << "";
        QTest::newRow("key lock refused") << false << int(SimFaultKind::Exception) << 0xA104
                                          << "键锁控制失败：设备故障" << "未同步" << "键锁 UNLOCK" << "设备故障";
    }

    void toggles()
    {
        QFETCH(bool, laser);
        QFETCH(int, fault);
        QFETCH(int, sub);
        QFETCH(QString, boxText);
        openLive();
        if (fault >= 0)
            rig.sim->addFault(faultOn(sub, SimFaultKind(fault)));
        QPushButton *button = laser ? rig.laserButton() : rig.keyLockButton();
        QLabel *chip = laser ? rig.laserChip() : rig.keyLockChip();
        const QString name = laser ? QStringLiteral("激光控制") : QStringLiteral("键锁控制");

        button->click();
        QTEST(rig.statusLine()->text(), "status");
        QCOMPARE(textColor(rig.statusLine()), fault < 0 ? QString("#7ef29a") : QString("#ff8e8e"));
        QTEST(chip->text(), "chip");
        QTEST(button->text(), "buttonText");
        QCOMPARE(button->isChecked(), fault < 0);
        QVERIFY(rig.count(sub) >= 1);
        if (fault < 0) {
            QCOMPARE(rig.boxes->count(), 0);
            QCOMPARE(actions(), QVector<quint16>{quint16(sub)});
            QVERIFY(log.sinceMark().contains(name + "命令已发送"));
        } else {
            QCOMPARE(rig.boxes->count(), 1);
            QCOMPARE(rig.boxes->seen.first().title, name + "失败");
            QCOMPARE(rig.boxes->seen.first().text, boxText);
            const QString logged = log.sinceMark();
            QVERIFY(logged.contains("[WARNING] " + name + "失败"));
            QVERIFY(logged.contains(QStringLiteral("monitor action failed name=%1 reason=%2").arg(name, boxText)));
            saveScreenshot(rig.win, QStringLiteral("monitor_window_action_failed_%1").arg(laser ? "laser" : "keylock"));
        }
        QVERIFY(log.sinceMark().contains("monitor action begin name=" + name));
        // Polling comes back after the action.
        QVERIFY(rig.pollsGoOn());
    }

    // A failed switch-off keeps the state the sensor last confirmed.
    void confirmedStateSurvivesAFailure()
    {
        openLive();
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已开启"));

        rig.sim->addFault(faultOn(0xA002, SimFaultKind::Exception));
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已开启"));
        QCOMPARE(rig.laserButton()->text(), QString("激光 ON"));
        QVERIFY(rig.laserButton()->isChecked());
        QVERIFY(rig.sim->state().laserOn);

        rig.sim->clearFaults();
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已关闭"));
        QCOMPARE(rig.laserButton()->text(), QString("激光 OFF"));
        QVERIFY(!rig.sim->state().laserOn);
        QCOMPARE(actions(), (QVector<quint16>{0xA003, 0xA002}));
    }

    // Zero set and clear change the sensor's parameter cache; on success the main window re-reads
    // zero_display, on failure nothing is re-read.
    void zeroActions_data()
    {
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<int>("sub");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("zeroDisplay");
        QTest::newRow("set") << "归零" << 0xA100 << false << "归零设定命令已发送。" + kCacheDetail << qint64(12345);
        QTest::newRow("clear") << "取消归零" << 0xA101 << false << "取消归零命令已发送。" + kCacheDetail << qint64(0);
        QTest::newRow("set refused") << "归零" << 0xA100 << true << "归零设定失败：设备故障" << qint64(777);
    }

    void zeroActions()
    {
        QFETCH(QString, buttonText);
        QFETCH(int, sub);
        QFETCH(bool, fails);
        openLive();
        rig.sim->update([](SimState &s) { s.setParamRaw("zero_display", 777); });
        if (fails)
            rig.sim->addFault(faultOn(sub, SimFaultKind::Exception));

        rig.button(buttonText)->click();
        QTEST(rig.statusLine()->text(), "status");
        QCOMPARE(textColor(rig.statusLine()), fails ? QString("#ff8e8e") : QString("#7ef29a"));
        QTEST(rig.sim->state().paramRaw("zero_display"), "zeroDisplay");
        QCOMPARE(rig.recorder.paramReads, fails ? QStringList() : QStringList{"zero_display 1 250 3"});
        QCOMPARE(rig.recorder.reloads, QStringList());
        QCOMPARE(rig.boxes->count(), fails ? 1 : 0);
    }

    // The current measurement becomes a threshold in the cache; the parameters are then re-read.
    void thresholds_data()
    {
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<int>("sub");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        QTest::newRow("near") << "设为近端阈值" << 0x1105 << "near_thr" << "近端阈值";
        QTest::newRow("far") << "设为远端阈值" << 0x1106 << "far_thr" << "远端阈值";
        QTest::newRow("fgs2") << "设为FGS2阈值" << 0x1107 << "fgs2_base" << "FGS2阈值";
    }

    void thresholds()
    {
        QFETCH(QString, buttonText);
        QFETCH(int, sub);
        QFETCH(QString, key);
        QFETCH(QString, label);
        openLive();
        rig.sim->update([](SimState &s) { s.measureRaw = 4242; });

        rig.button(buttonText)->click();
        QCOMPARE(rig.statusLine()->text(), QStringLiteral("设置%1命令已发送。").arg(label) + kCacheDetail);
        QCOMPARE(textColor(rig.statusLine()), QString("#7ef29a"));
        QCOMPARE(actions(), QVector<quint16>{quint16(sub)});
        QCOMPARE(rig.sim->state().paramRaw(key), qint64(4242));
        QCOMPARE(rig.recorder.reloads, QStringList{"0 250 3"});

        // Refused by the sensor: red line, box, nothing re-read.
        rig.recorder.reloads.clear();
        rig.sim->addFault(faultOn(sub, SimFaultKind::Exception));
        rig.button(buttonText)->click();
        QCOMPARE(rig.statusLine()->text(), QStringLiteral("设置%1失败：设备故障").arg(label));
        QCOMPARE(textColor(rig.statusLine()), QString("#ff8e8e"));
        QCOMPARE(rig.boxes->titles(), QStringList{QStringLiteral("设置%1失败").arg(label)});
        QCOMPARE(rig.recorder.reloads, QStringList());
    }

    // No target in range: nothing is sent. An unreadable judgement does not hold the command back.
    void thresholdChecksTheJudgementFirst()
    {
        openLive();
        rig.sim->update([](SimState &s) { s.judgeRaw = 0x000b; });
        rig.button("设为近端阈值")->click();
        QCOMPARE(rig.count(0x1105), 0);
        QCOMPARE(rig.statusLine()->text(), QString("近端阈值校准失败：超出量程"));
        QCOMPARE(textColor(rig.statusLine()), QString("#ff8e8e"));
        QCOMPARE(rig.boxes->count(), 1);
        QCOMPARE(rig.boxes->seen.first().title, QString("近端阈值校准失败"));
        QCOMPARE(rig.boxes->seen.first().text, QString("超出量程，校准失败"));
        QVERIFY(log.sinceMark().contains("近端阈值校准失败 超出量程 judge=0x000b"));
        QCOMPARE(rig.recorder.reloads, QStringList());

        rig.sim->addFault(faultOn(0xB002, SimFaultKind::Silent));
        rig.button("设为近端阈值")->click();
        QVERIFY(rig.count(0x1105) >= 1);
        QCOMPARE(rig.statusLine()->text(), "设置近端阈值命令已发送。" + kCacheDetail);
        QCOMPARE(rig.recorder.reloads, QStringList{"0 250 3"});
    }

    // The port closed without the window being told yet: every action is refused before anything
    // is sent.
    void actionsNeedAnOpenPort_data()
    {
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<QString>("skippedName"); // empty: no action wrapper involved
        QTest::newRow("laser") << "激光 OFF" << "激光控制";
        QTest::newRow("zero") << "归零" << "归零设定";
        QTest::newRow("threshold") << "设为远端阈值" << "";
        QTest::newRow("calibration") << "开始曝光标定" << "";
    }

    void actionsNeedAnOpenPort()
    {
        QFETCH(QString, buttonText);
        QFETCH(QString, skippedName);
        openLive();
        const QString before = rig.statusLine()->text();
        rig.client->closePort();
        rig.sim->clearRequests();

        rig.button(buttonText)->click();
        QCOMPARE(rig.boxes->count(), 1);
        QCOMPARE(rig.boxes->seen.first().title, QString("无法执行"));
        QCOMPARE(rig.boxes->seen.first().text, QString("请先打开串口。"));
        QCOMPARE(rig.statusLine()->text(), before);
        QCOMPARE(rig.laserButton()->text(), QString("激光 OFF"));
        QCOMPARE(rig.calibLabel()->text(), QString("未开始"));
        if (!skippedName.isEmpty())
            QVERIFY(log.sinceMark().contains(
                QStringLiteral("monitor action skipped name=%1 reason=port not open").arg(skippedName)));
        QVERIFY(rig.quietFor(300));
        QVERIFY(rig.sim->requests().isEmpty());
    }

    // The calibration is followed through the status polls to its end.
    void calibrationOutcome_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("logLine");
        // Four status reads: 64 frames and a peak of 1600 at the end.
        QTest::newRow("success") << 2 << 0
                                 << "校准成功（64 帧）。新灵敏度/激光档位已同步到参数页（橙色），点「下载」保存"
                                 << "曝光标定成功 frames=64";
        QTest::newRow("no target") << 3 << 1 << "校准失败 R1：没看到目标（f64 p1600）"
                                   << "曝光标定失败 R1 frames=64 peak=1600";
        QTest::newRow("laser level stuck") << 3 << 2 << "校准失败 R2：激光档卡住(P1)（f64 p1600）"
                                           << "曝光标定失败 R2 frames=64 peak=1600";
        QTest::newRow("dead zone") << 3 << 3 << "校准失败 R3：死区进不去(P2)（f64 p1600）"
                                   << "曝光标定失败 R3 frames=64 peak=1600";
        QTest::newRow("unknown reason") << 3 << 9 << "校准失败 R9：未知（f64 p1600）"
                                        << "曝光标定失败 R9 frames=64 peak=1600";
    }

    void calibrationOutcome()
    {
        QFETCH(int, outcome);
        QFETCH(int, reason);
        openLive();
        rig.sim->update([=](SimState &s) {
            s.calibSteps = 4;
            s.calibOutcome = quint8(outcome);
            s.calibOutcomeReason = quint8(reason);
        });
        QPushButton *start = rig.button("开始曝光标定");

        start->click();
        QCOMPARE(actions(), QVector<quint16>{0xA200});
        QCOMPARE(rig.calibLabel()->text(), QString("校准中…"));
        QCOMPARE(textColor(rig.calibLabel()), QString("#8f98a3"));
        QVERIFY(!start->isEnabled());
        QVERIFY(log.sinceMark().contains("曝光标定已启动"));
        rig.sim->waitForInputHandled();
        const int starts = rig.count(0xA200);
        rig.win->onCalibStartClicked(); // a second start while one is followed does nothing
        rig.sim->waitForInputHandled();
        QCOMPARE(rig.count(0xA200), starts);

        QTRY_VERIFY_WITH_TIMEOUT(rig.calibLabel()->text().startsWith("校准中…（已处理"), 10000);
        QFETCH(QString, label);
        QTRY_COMPARE_WITH_TIMEOUT(rig.calibLabel()->text(), label, 10000);
        QCOMPARE(textColor(rig.calibLabel()), outcome == 2 ? QString("#7ef29a") : QString("#ff8e8e"));
        QVERIFY(start->isEnabled());
        // The sensor ended it on its fourth status read; a read the client retried on a busy
        // machine is a further request, so the count is taken once the outcome is shown.
        const int reads = statusReads();
        QVERIFY2(reads >= 4, qPrintable(QString::number(reads)));
        QFETCH(QString, logLine);
        QVERIFY(log.sinceMark().contains((outcome == 2 ? QString("[INFO] ") : QString("[WARNING] ")) + logLine));
        if (outcome == 2)
            QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.reloads, QStringList{"0 250 3"}, 10000);
        else
            saveScreenshot(rig.win, QStringLiteral("monitor_window_calibration_failed"));
        // No more status reads once it has ended.
        QVERIFY(rig.pollsGoOn(3));
        QCOMPARE(statusReads(), reads);
    }

    // A sensor that reports success at once: the first two polls only show progress.
    void calibrationIgnoresTheFirstTwoPolls()
    {
        openLive();
        serveCalibStart(*rig.sim, 2, 10);
        rig.button("开始曝光标定")->click();
        // Driven by hand: no event is processed, so no timer poll interleaves.
        rig.win->pollOnce();
        QCOMPARE(rig.calibLabel()->text(), QString("校准中…"));
        rig.win->pollOnce();
        QCOMPARE(rig.calibLabel()->text(), QString("校准中…"));
        rig.win->pollOnce();
        QCOMPARE(rig.calibLabel()->text(),
                 QString("校准成功（10 帧）。新灵敏度/激光档位已同步到参数页（橙色），点「下载」保存"));
        // One status read per poll, a retry of the client's aside: none once it has ended.
        const int reads = statusReads();
        QVERIFY2(reads >= 3, qPrintable(QString::number(reads)));
        rig.win->pollOnce();
        QCOMPARE(statusReads(), reads);
    }

    // A calibration that is never heard of ending is given up after 240 polls.
    void calibrationGivesUpAfter240Polls_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("color");
        QTest::newRow("device idle") << false << "标定已结束（设备空闲）" << "#8f98a3";
        QTest::newRow("status unreadable") << true << "状态读取超时，请看设备屏幕确认结果" << "#ff8e8e";
    }

    void calibrationGivesUpAfter240Polls()
    {
        QFETCH(bool, unreadable);
        openLive();
        serveCalibStart(*rig.sim, 0, 0);
        if (unreadable)
            rig.sim->addFault(faultOn(0xB007, SimFaultKind::Exception));
        QPushButton *start = rig.button("开始曝光标定");
        start->click();
        for (int i = 0; i < 240; ++i)
            rig.win->pollOnce();
        QCOMPARE(rig.calibLabel()->text(), QString("校准中…"));
        QVERIFY(!start->isEnabled());
        log.mark();
        rig.win->pollOnce();
        // The last poll's status read decides the text. Its reply wait is the window's own 100 ms,
        // which a loaded machine can outlast: a read that got no answer ends it as unreadable.
        const bool lastReadLate = !unreadable && log.sinceMark().contains("exchangeCommandRead exhausted sub=0xb007");
        if (lastReadLate) {
            QCOMPARE(rig.calibLabel()->text(), QString("状态读取超时，请看设备屏幕确认结果"));
            QCOMPARE(textColor(rig.calibLabel()), QString("#ff8e8e"));
        } else {
            QTEST(rig.calibLabel()->text(), "label");
            QTEST(textColor(rig.calibLabel()), "color");
        }
        QVERIFY(start->isEnabled());
        const int reads = statusReads();
        QVERIFY2(reads >= 241, qPrintable(QString::number(reads)));
        rig.win->pollOnce();
        QCOMPARE(statusReads(), reads);
    }

    // A start the sensor does not take: the old-firmware hint and a red label.
    void calibrationStartFails_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused by old firmware") << int(SimFaultKind::Exception) << "非法功能码";
        QTest::newRow("no answer") << int(SimFaultKind::Silent) << "命令执行超时或应答无效";
    }

    void calibrationStartFails()
    {
        QFETCH(int, fault);
        QFETCH(QString, message);
        openLive();
        rig.sim->addFault(faultOn(0xA200, SimFaultKind(fault), 0x01));
        QPushButton *start = rig.button("开始曝光标定");
        start->click();
        QCOMPARE(rig.boxes->count(), 1);
        QCOMPARE(rig.boxes->seen.first().title, QString("曝光标定启动失败"));
        QCOMPARE(rig.boxes->seen.first().text,
                 message + "\n\n（旧固件不支持远程标定，请升级到 zor_user V1.77+，或在设备「示教」菜单里手动标定。）");
        QCOMPARE(rig.calibLabel()->text(), "启动失败：" + message);
        QCOMPARE(textColor(rig.calibLabel()), QString("#ff8e8e"));
        QVERIFY(start->isEnabled());
        QVERIFY(log.sinceMark().contains("曝光标定启动失败 reason=" + message));
        QVERIFY(rig.pollsGoOn(3));
        QCOMPARE(rig.count(0xB007), 0);
    }
};

QTEST_MAIN(TestMonitorActions)
#include "tst_MonitorActions.moc"
