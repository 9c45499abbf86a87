// The monitor window against the simulated sensor: the poll cycle and what the cards and the status
// line show, following the port state, suspension while the program is busy, and closing.
#include "MonitorTestRig.h"

using namespace monitortest;

// Each test builds its own rig and window through setUp and makeWindow, and cleanup tears them
// down, so no test inherits a window or a fault from another.
class TestMonitorWindow : public QObject
{
    Q_OBJECT

private:
    // Marked in init, so sinceMark returns only the lines logged by the current test.
    MarkedLog log;
    Rig rig;

    // The offline checks are shared by the first test and the port-closing test: badge, status
    // text in the neutral #d7dde6, and every push button disabled, with the text of a button still
    // enabled given as the failure message.
    void expectOfflineLook()
    {
        QCOMPARE(rig.badge()->text(), QString("离线"));
        QCOMPARE(rig.statusLine()->text(), QString("串口未打开，监控数据暂停。"));
        QCOMPARE(textColor(rig.statusLine()), QString("#d7dde6"));
        const auto buttons = rig.win->findChildren<QPushButton *>();
        for (QPushButton *b : buttons)
            QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    }

private slots:
    // Several tests search the log, so the whole run stops if it cannot be started.
    void initTestCase() { QVERIFY(log.start()); }
    void init()
    {
        log.mark();
    }
    void cleanup() { rig.tearDown(); }

    // Opened with the port closed: offline and silent until the main window reports the port open;
    // then live values in the cards and the status line.
    void staysOfflineUntilThePortOpens()
    {
        // setUp(false) leaves the client's port closed; the port is opened by hand further down.
        rig.setUp(false);
        rig.makeWindow();
        QCOMPARE(rig.win->windowTitle(), QString("监控窗口"));
        QVERIFY(rig.win->testAttribute(Qt::WA_DeleteOnClose));
        expectOfflineLook();
        QVERIFY(rig.quietFor(600));

        QVERIFY(rig.client->openPort(rig.sim->portPath(), 115200).ok);
        // The values are set before the port state is reported, so the first poll already reads
        // them: raw 12345 is 12.345 mm, and judge word 0x0011 turns both lamps ON.
        rig.sim->update([](SimState &s) {
            s.measureRaw = 12345;
            s.judgeRaw = 0x0011;
        });
        // The badge switches to online at once, while the cards and the status line only follow
        // after a poll, hence the waits that come next.
        rig.win->onSerialStateChanged(true);
        QCOMPARE(rig.badge()->text(), QString("在线"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusLine()->text(), QString("测量值 12.345 mm / 判定值 0X0011"), 10000);
        QCOMPARE(textColor(rig.statusLine()), QString("#7ef29a"));
        QCOMPARE(rig.measurement()->signBox()->text(), QString("+"));
        QCOMPARE(digitsOf(rig.measurement()), QString("012345"));
        QCOMPARE(rig.measurement()->rawLine()->text(), QString("原始值：12345"));
        QCOMPARE(rig.judge()->outputRow()->stateText()->text(), QString("ON"));
        QCOMPARE(rig.judge()->validRow()->stateText()->text(), QString("ON"));
        QCOMPARE(rig.judge()->rawLine()->text(), QString("RAW：0X0011"));
        for (QPushButton *b : rig.win->findChildren<QPushButton *>())
            QVERIFY2(b->isEnabled(), qPrintable(b->text()));
        QVERIFY(rig.pollsGoOn(4));
        const QString logged = log.sinceMark();
        // The begin and ok lines show that at least one poll ran and that both reads succeeded in
        // it.
        QVERIFY(logged.contains("MonitorWindow pollOnce begin"));
        QVERIFY(logged.contains("MonitorWindow pollOnce ok measure.ok=1 judge.ok=1"));
        saveScreenshot(rig.win, QStringLiteral("monitor_window_live"));
    }

    // Each pass reads the measurement and the judgement once, with one attempt each.
    void pollReadsFollowTheSensor_data()
    {
        QTest::addColumn<int>("measureRaw");
        QTest::addColumn<int>("judgeRaw");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("sign");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("valid");
        // Across these rows the output lamp follows bit 0 of the judge word and the validity lamp
        // bit 4 (0x10): 0x0010 is OFF/ON, 0x00ab is ON/OFF, 0x0000 is OFF/OFF.
        QTest::newRow("1.5 mm, output off") << 1500 << 0x0010 << "测量值 1.500 mm / 判定值 0X0010" << "+" << "001500"
                                            << "OFF" << "ON";
        QTest::newRow("negative, out of range, hex in capitals")
            << -250 << 0x00ab << "测量值 -0.250 mm / 判定值 0X00AB" << "-" << "000250" << "ON" << "OFF";
        // The status line shows the full 1234.567 mm, while the digit display is held at 999999.
        QTest::newRow("beyond the display") << 1234567 << 0x0000 << "测量值 1234.567 mm / 判定值 0X0000" << "+"
                                            << "999999" << "OFF" << "OFF";
    }

    void pollReadsFollowTheSensor()
    {
        QFETCH(int, measureRaw);
        QFETCH(int, judgeRaw);
        QFETCH(QString, status);
        rig.setUp();
        rig.sim->update([=](SimState &s) {
            s.measureRaw = measureRaw;
            s.judgeRaw = quint16(judgeRaw);
        });
        rig.makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusLine()->text(), status, 10000);
        QTEST(rig.measurement()->signBox()->text(), "sign");
        QTEST(digitsOf(rig.measurement()), "digits");
        QCOMPARE(rig.measurement()->rawLine()->text(), QStringLiteral("原始值：%1").arg(measureRaw));
        QTEST(rig.judge()->outputRow()->stateText()->text(), "output");
        QTEST(rig.judge()->validRow()->stateText()->text(), "valid");
        // One exchange per read: no retries inside a pass.
        QVERIFY(rig.reaches(0xB002, 3));
        // Every request to function 0x42 during polling must be either the measurement read 0xB001
        // or the judgement read 0xB002.
        const auto reads = rig.sim->requests(SimMatch::user(0x42));
        int measures = 0;
        for (const SimRequest &r : reads) {
            if (r.sub == 0xB001)
                ++measures;
            else
                QCOMPARE(r.sub, 0xB002);
        }
        // A pass makes one read of each, so the two counts differ by at most one, for a pass
        // stopped between its two reads.
        QVERIFY(qAbs(measures - (reads.size() - measures)) <= 1);
    }

    // A read that fails leaves its card as it was; the status line shows what was read, or why
    // nothing was.
    void failedReads_data()
    {
        // The faults are added only after a good pass, so both cards already hold 1.000 mm and
        // 0x0010 when reads start failing.
        QTest::addColumn<int>("failingSub"); // 0: both
        QTest::addColumn<int>("faultKind");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("color");
        QTest::newRow("measurement silent") << 0xB001 << int(SimFaultKind::Silent) << "判定值 0X0011" << "#7ef29a";
        QTest::newRow("judgement refused") << 0xB002 << int(SimFaultKind::Exception) << "测量值 2.000 mm"
                                           << "#7ef29a";
        QTest::newRow("both silent") << 0 << int(SimFaultKind::Silent) << "监控轮询失败：命令读取超时或应答无效"
                                     << "#ff8e8e";
        QTest::newRow("both refused: the judgement's reason")
            << 0 << int(SimFaultKind::Exception) << "监控轮询失败：设备故障" << "#ff8e8e";
    }

    void failedReads()
    {
        QFETCH(int, failingSub);
        QFETCH(int, faultKind);
        rig.setUp();
        rig.sim->update([](SimState &s) {
            s.measureRaw = 1000;
            s.judgeRaw = 0x0010;
        });
        rig.makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusLine()->text(), QString("测量值 1.000 mm / 判定值 0X0010"), 10000);

        // New values are served before the faults go in, so a card that still updates shows 2.000
        // mm or 0x0011 and a card whose read fails keeps the old value.
        rig.sim->update([](SimState &s) {
            s.measureRaw = 2000;
            s.judgeRaw = 0x0011;
        });
        for (int sub : {0xB001, 0xB002}) {
            if (failingSub != 0 && failingSub != sub)
                continue;
            // The fault matches every read of that sub-function, so each later pass fails it the
            // same way.
            SimFault fault = SimFault::make(SimFaultKind(faultKind), SimMatch::user(0x42, sub), -1);
            fault.code = 0x04;
            rig.sim->addFault(fault);
        }
        QFETCH(QString, status);
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusLine()->text(), status, 10000);
        QTEST(textColor(rig.statusLine()), "color");
        // The measurement shows 002000 only when the judgement alone fails; the judge raw line
        // shows 0X0011 only when the measurement alone fails.
        QCOMPARE(digitsOf(rig.measurement()), failingSub == 0xB002 ? QString("002000") : QString("001000"));
        QCOMPARE(rig.judge()->rawLine()->text(), failingSub == 0xB001 ? QString("RAW：0X0011") : QString("RAW：0X0010"));
        // The "pollOnce failed" log line and the red status line come only when both reads of a
        // pass fail.
        if (failingSub == 0) {
            QVERIFY(log.sinceMark().contains("MonitorWindow pollOnce failed measureReason="));
            saveScreenshot(rig.win, QStringLiteral("monitor_window_poll_failed"));
        }
    }

    // The port closes under the window: offline look, blank displays, unknown toggle states, a
    // calibration being followed ends, and the polling stops.
    void portClosesWhileOpen()
    {
        rig.setUp();
        rig.sim->update([](SimState &s) { s.calibSteps = 0; }); // runs until the port closes
        rig.makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(rig.statusLine()->text().startsWith("测量值"), 10000);
        // The laser is turned on first, so that the closing port visibly resets its chip, its
        // button text and its checked state.
        rig.laserButton()->click();
        QCOMPARE(rig.laserChip()->text(), QString("已开启"));
        rig.button("开始曝光标定")->click();
        // Waiting for the progress text ensures status polls have begun before the port closes.
        QTRY_VERIFY_WITH_TIMEOUT(rig.calibLabel()->text().startsWith("校准中…（已处理"), 10000);

        rig.client->closePort();
        rig.win->onSerialStateChanged(false);
        expectOfflineLook();
        QCOMPARE(digitsOf(rig.measurement()), QString("000000"));
        QCOMPARE(rig.measurement()->rawLine()->text(), QString("原始值：--"));
        QCOMPARE(rig.judge()->outputRow()->stateText()->text(), QString("未同步"));
        QCOMPARE(rig.judge()->rawLine()->text(), QString("Raw：--"));
        QCOMPARE(rig.laserChip()->text(), QString("未同步"));
        QCOMPARE(rig.keyLockChip()->text(), QString("未同步"));
        QCOMPARE(rig.laserButton()->text(), QString("激光 OFF"));
        QVERIFY(!rig.laserButton()->isChecked());
        QCOMPARE(rig.keyLockButton()->text(), QString("键锁 UNLOCK"));
        QCOMPARE(rig.calibLabel()->text(), QString("已断开，标定中断"));
        QCOMPARE(textColor(rig.calibLabel()), QString("#ff8e8e"));
        // After the close no traffic reaches the sensor, calibration status reads included.
        QVERIFY(rig.quietFor(600));

        // Open again: polling resumes and the calibration can be started anew.
        QVERIFY(rig.client->openPort(rig.sim->portPath(), 115200).ok);
        rig.win->onSerialStateChanged(true);
        QVERIFY(rig.pollsGoOn());
        QVERIFY(rig.button("开始曝光标定")->isEnabled());
        QVERIFY(rig.sim->requests(SimMatch::user(0x42, 0xB007)).size() > 0);
    }

    // While the program is busy the window shows the owner's texts, keeps its values and does not
    // poll; afterwards it polls at once.
    void suspensionWhileBusy()
    {
        rig.setUp();
        rig.makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(rig.statusLine()->text(), QString("测量值 12.345 mm / 判定值 0X0010"), 10000);

        // The badge and status texts passed in are shown as given; the window makes no text of its
        // own while suspended.
        rig.win->setSuspended(true, QStringLiteral("读取中"), QStringLiteral("正在读取 LUT，监控轮询已暂停。"));
        QCOMPARE(rig.badge()->text(), QString("读取中"));
        QCOMPARE(rig.statusLine()->text(), QString("正在读取 LUT，监控轮询已暂停。"));
        QCOMPARE(textColor(rig.statusLine()), QString("#d7dde6"));
        // A suspended window reports itself as not online, and its laser and calibration buttons
        // are disabled.
        QVERIFY(!rig.win->isOnline());
        QVERIFY(!rig.laserButton()->isEnabled());
        QVERIFY(!rig.button("开始曝光标定")->isEnabled());
        // The last values stay on the cards for the whole suspension.
        QVERIFY(rig.quietFor(700));
        QCOMPARE(digitsOf(rig.measurement()), QString("012345"));
        QCOMPARE(rig.judge()->rawLine()->text(), QString("RAW：0X0010"));
        saveScreenshot(rig.win, QStringLiteral("monitor_window_suspended"));

        // The port state reported while suspended starts no polling.
        rig.win->onSerialStateChanged(true);
        // Even with the port reported open, a suspended window stays quiet.
        QVERIFY(rig.quietFor(400));

        // The new value served before resuming shows that the window polls again; the texts passed
        // along with false are not shown, and the badge returns to "在线".
        rig.sim->update([](SimState &s) { s.measureRaw = 4321; });
        rig.win->setSuspended(false, QStringLiteral("升级中"), QStringLiteral("升级进行中，监控轮询已暂停。"));
        QCOMPARE(rig.badge()->text(), QString("在线"));
        QTRY_COMPARE_WITH_TIMEOUT(digitsOf(rig.measurement()), QString("004321"), 10000);
        QVERIFY(rig.pollsGoOn());
    }

    // Closing asks to save parameter changes left in the cache, in words that fit where they were
    // made: by this window's actions, or in the main window's parameter panel.
    void closeWithUnsavedChanges_data()
    {
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<bool>("zeroFirst"); // this window's zero action ran before
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        // The number of saves the window asked for while closing.
        QTest::addColumn<int>("saves");
        // With nothing unsaved no question is asked, so the queued answer goes unused.
        QTest::newRow("nothing unsaved") << false << false << int(QMessageBox::Ok) << true << 0;
        QTest::newRow("cancel keeps it open") << true << false << int(QMessageBox::Cancel) << false << 0;
        QTest::newRow("no closes without saving") << true << false << int(QMessageBox::No) << true << 0;
        QTest::newRow("yes saves, then closes") << true << false << int(QMessageBox::Yes) << true << 1;
        QTest::newRow("after this window's zero") << true << true << int(QMessageBox::No) << true << 0;
    }

    void closeWithUnsavedChanges()
    {
        QFETCH(bool, unsaved);
        QFETCH(bool, zeroFirst);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(int, saves);
        rig.setUp();
        rig.makeWindow();
        // This flag is what the window asks about when it is closed.
        rig.recorder.unsaved = unsaved;
        QTRY_VERIFY_WITH_TIMEOUT(rig.statusLine()->text().startsWith("测量值"), 10000);
        if (zeroFirst) {
            rig.button("归零")->click();
            // The zero command's message on the status line confirms it went out, which changes
            // the wording of the close question.
            QVERIFY(rig.statusLine()->text().startsWith("归零设定命令已发送。"));
        }
        QSignalSpy closed(rig.win.data(), &MonitorWindow::closed);
        // The answer is queued before close() so the question is answered as soon as it is shown.
        rig.boxes->answers << QMessageBox::StandardButton(answer);

        rig.win->close();
        QCOMPARE(rig.boxes->count(), unsaved ? 1 : 0);
        if (unsaved) {
            QCOMPARE(rig.boxes->seen.first().title, QString("参数有未保存修改"));
            QCOMPARE(rig.boxes->seen.first().text,
                     zeroFirst ? QString("监控窗口里的归零 / 近端 / 远端 / 基准等操作已写入参数缓存区，\n断电后会还原。\n\n是否现在下载到 Flash？")
                               : QString("主窗口参数面板里的修改已写入参数缓存区，还未下载到 Flash，\n断电后会还原。\n\n是否现在下载到 Flash？"));
        }
        QCOMPARE(rig.recorder.saves, saves);
        QCOMPARE(closed.count(), closes ? 1 : 0);
        if (closes) {
            QTRY_VERIFY_WITH_TIMEOUT(rig.win.isNull(), 5000); // deleted on close
            // Once the window is deleted, no further requests reach the sensor.
            QVERIFY(rig.quietFor(600));
        } else {
            QVERIFY(rig.win->isVisible());
            // A cancelled close leaves the window polling as before.
            QVERIFY(rig.pollsGoOn());
        }
    }

    // Escape goes the way of the close button: the same question, closed() and deletion, so the
    // window never lingers hidden while it polls.
    void escapeClosesLikeTheCloseButton()
    {
        rig.setUp();
        rig.makeWindow();
        rig.recorder.unsaved = true;
        QSignalSpy closed(rig.win.data(), &MonitorWindow::closed);
        // Two answers for two Escape presses: Cancel keeps the window open, then No closes it
        // without saving.
        rig.boxes->answers << QMessageBox::Cancel << QMessageBox::No;

        QTest::keyClick(rig.win.data(), Qt::Key_Escape);
        QCOMPARE(rig.boxes->count(), 1);
        QVERIFY(rig.win->isVisible());
        QCOMPARE(closed.count(), 0);

        QTest::keyClick(rig.win.data(), Qt::Key_Escape);
        QCOMPARE(rig.boxes->count(), 2);
        QCOMPARE(closed.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(rig.win.isNull(), 5000);
        QVERIFY(rig.quietFor(600));
    }
};

QTEST_MAIN(TestMonitorWindow)
#include "tst_MonitorWindow.moc"
