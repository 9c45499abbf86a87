// The monitor window's device actions against the simulated sensor: what reaches the sensor, the
// status line and its colour, the boxes, the confirmed toggle states and what the main window is
// asked to re-read. The exposure calibration is in tst_MonitorCalibration and
// tst_MonitorCalibrationGivesUp.
#include "MonitorTestRig.h"

using namespace monitortest;

namespace {

// Appended to the status line after runtime toggles (laser, key lock) succeed.
const QString kRuntimeDetail = QStringLiteral("（运行时状态，断电后恢复默认）");
// Appended to the status line after actions that write the parameter cache (zero set/clear and
// thresholds) succeed.
const QString kCacheDetail =
    QStringLiteral("已写入参数缓存区，需到「参数」页点「下载」才会保存到 Flash，否则断电后会还原。");

} // namespace

class tst_MonitorActions : public QObject
{
    Q_OBJECT

private:
    MarkedLog log;
    // One rig for the whole class. Each test opens it with openLive(), and cleanup() tears it
    // down, so faults and state do not carry over.
    Rig rig;

private slots:
    void initTestCase() { QVERIFY(log.start()); }
    // Marks the log per test, so sinceMark() checks see only that test's lines.
    void init() { log.mark(); }
    void cleanup() { rig.tearDown(); }

    // A toggle shows only what the sensor confirmed: a failed action puts the button back.
    void toggles_data()
    {
        QTest::addColumn<bool>("laser");
        // The fault kind to put on sub, where -1 means no fault. sub is also the code that
        // rig.count() and rig.actions() must show.
        QTest::addColumn<int>("fault"); // -1 none
        QTest::addColumn<int>("sub");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<QString>("boxText");
        // A successful toggle ends with the runtime detail, a green status line, and no box (empty
        // boxText).
        QTest::newRow("laser on") << true << -1 << 0xA003 << "激光控制命令已发送。" + kRuntimeDetail << "已开启"
                                  << "激光 ON" << "";
        // A silent sensor gives the timeout reason, while an Exception fault gives 设备故障. The chip
        // then shows 未同步 and the button text returns to its off state.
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
        rig.openLive();
        if (fault >= 0)
            rig.sim->addFault(faultOn(sub, SimFaultKind(fault)));
        // The laser and key lock share the whole check path. Only the widgets and the action name
        // differ.
        QPushButton *button = laser ? rig.laserButton() : rig.keyLockButton();
        QLabel *chip = laser ? rig.laserChip() : rig.keyLockChip();
        const QString name = laser ? QStringLiteral("激光控制") : QStringLiteral("键锁控制");

        button->click();
        QTEST(rig.statusLine()->text(), "status");
        // Green marks success and red marks failure, in this and every colour check in the file.
        QCOMPARE(textColor(rig.statusLine()), fault < 0 ? QString("#7ef29a") : QString("#ff8e8e"));
        QTEST(chip->text(), "chip");
        QTEST(button->text(), "buttonText");
        // The button stays checked only when the sensor confirmed the action, so a failure
        // unchecks it.
        QCOMPARE(button->isChecked(), fault < 0);
        // The count is at least one because a fault may lead to more than one request for sub. On
        // success, actions() must hold exactly that one code.
        QVERIFY(rig.count(sub) >= 1);
        if (fault < 0) {
            QCOMPARE(rig.boxes->count(), 0);
            QCOMPARE(rig.actions(), QVector<quint16>{quint16(sub)});
            QVERIFY(log.sinceMark().contains(name + "命令已发送"));
        } else {
            // A failure shows exactly one box, titled with the action name plus 失败 and carrying
            // the reason also found in the log.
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
        rig.openLive();
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已开启"));

        // The fault targets 0xA002, the code that the later successful switch-off records.
        rig.sim->addFault(faultOn(0xA002, SimFaultKind::Exception));
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已开启"));
        QCOMPARE(rig.laserButton()->text(), QString("激光 ON"));
        QVERIFY(rig.laserButton()->isChecked());
        // The simulator also keeps the laser on, so the chip and button match the device's real
        // state.
        QVERIFY(rig.sim->state().laserOn);

        rig.sim->clearFaults();
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已关闭"));
        QCOMPARE(rig.laserButton()->text(), QString("激光 OFF"));
        QVERIFY(!rig.sim->state().laserOn);
        // The refused 0xA002 attempt does not appear in actions(), only the one that succeeded
        // after clearFaults().
        QCOMPARE(rig.actions(), (QVector<quint16>{0xA003, 0xA002}));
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
        // On success, the simulator holds 12345 after a zero set and 0 after a clear. A refused
        // set leaves the 777 preset in place.
        QTest::newRow("set") << "归零" << 0xA100 << false << "归零设定命令已发送。" + kCacheDetail << qint64(12345);
        QTest::newRow("clear") << "取消归零" << 0xA101 << false << "取消归零命令已发送。" + kCacheDetail << qint64(0);
        QTest::newRow("set refused") << "归零" << 0xA100 << true << "归零设定失败：设备故障" << qint64(777);
    }

    void zeroActions()
    {
        QFETCH(QString, buttonText);
        QFETCH(int, sub);
        QFETCH(bool, fails);
        rig.openLive();
        // 777 is a known starting value, so a refused set can be told apart from a changed one.
        rig.sim->update([](SimState &s) { s.setParamRaw("zero_display", 777); });
        if (fails)
            rig.sim->addFault(faultOn(sub, SimFaultKind::Exception));

        rig.button(buttonText)->click();
        QTEST(rig.statusLine()->text(), "status");
        QCOMPARE(textColor(rig.statusLine()), fails ? QString("#ff8e8e") : QString("#7ef29a"));
        QTEST(rig.sim->state().paramRaw("zero_display"), "zeroDisplay");
        // Only a successful zero action asks the main window to re-read zero_display, recorded as
        // this exact string. It never triggers a full reload.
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
        rig.openLive();
        // 4242 is the measurement that must be written as the threshold under key.
        rig.sim->update([](SimState &s) { s.measureRaw = 4242; });

        rig.button(buttonText)->click();
        QCOMPARE(rig.statusLine()->text(), QStringLiteral("设置%1命令已发送。").arg(label) + kCacheDetail);
        QCOMPARE(textColor(rig.statusLine()), QString("#7ef29a"));
        QCOMPARE(rig.actions(), QVector<quint16>{quint16(sub)});
        QCOMPARE(rig.sim->state().paramRaw(key), qint64(4242));
        // Success asks for a reload recorded as "0 250 3", not for a single parameter read.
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
        rig.openLive();
        // With this judgement value the action stops before sending 0x1105, as the status, the box
        // and the logged judge=0x000b show.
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

        // The simulator still holds the out-of-range judgement. Silencing 0xB002 leaves it unread,
        // and the threshold command goes out anyway.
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
        // Only the laser and zero rows go through the action wrapper that logs the skipped line.
        // The threshold and calibration rows check just the box.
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
        rig.openLive();
        const QString before = rig.statusLine()->text();
        // The port is closed behind the window's back, and the sensor's request list is cleared,
        // so only requests sent after this point count.
        rig.client->closePort();
        rig.sim->clearRequests();

        rig.button(buttonText)->click();
        QCOMPARE(rig.boxes->count(), 1);
        QCOMPARE(rig.boxes->seen.first().title, QString("无法执行"));
        QCOMPARE(rig.boxes->seen.first().text, QString("请先打开串口。"));
        // A refusal leaves the status line, the laser button and the calibration label as they
        // were.
        QCOMPARE(rig.statusLine()->text(), before);
        QCOMPARE(rig.laserButton()->text(), QString("激光 OFF"));
        QCOMPARE(rig.calibLabel()->text(), QString("未开始"));
        if (!skippedName.isEmpty())
            QVERIFY(log.sinceMark().contains(
                QStringLiteral("monitor action skipped name=%1 reason=port not open").arg(skippedName)));
        // Checked after the quiet period, so a request sent late would still be seen.
        QVERIFY(rig.quietFor(300));
        QVERIFY(rig.sim->requests().isEmpty());
    }
};

QTEST_MAIN(tst_MonitorActions)
#include "tst_MonitorActions.moc"
