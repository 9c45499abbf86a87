// The monitor window's exposure calibration against the simulated sensor: its start, the status
// polls that follow it to its end, the label and its colour, the log and what the main window is
// asked to re-read. Giving up after the last poll is in tst_MonitorCalibrationGivesUp.
#include "MonitorTestRig.h"

using namespace monitortest;

class tst_MonitorCalibration : public QObject
{
    Q_OBJECT

private:
    MarkedLog log;
    Rig rig;

private slots:
    void initTestCase() { QVERIFY(log.start()); }
    void init() { log.mark(); }
    void cleanup() { rig.tearDown(); }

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
        rig.openLive();
        rig.sim->update([=](SimState &s) {
            s.calibSteps = 4;
            s.calibOutcome = quint8(outcome);
            s.calibOutcomeReason = quint8(reason);
        });
        QPushButton *start = rig.button("开始曝光标定");

        start->click();
        QVERIFY2(rig.actions() == QVector<quint16>{0xA200},
                 qPrintable(QStringLiteral("actions %1, label %2, boxes %3")
                                .arg(rig.actionsText(), rig.calibLabel()->text(), rig.boxes->titles().join('|'))));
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
        const int reads = rig.statusReads();
        QVERIFY2(reads >= 4, qPrintable(QString::number(reads)));
        QFETCH(QString, logLine);
        QVERIFY(log.sinceMark().contains((outcome == 2 ? QString("[INFO] ") : QString("[WARNING] ")) + logLine));
        if (outcome == 2)
            QTRY_COMPARE_WITH_TIMEOUT(rig.recorder.reloads, QStringList{"0 250 3"}, 10000);
        else
            saveScreenshot(rig.win, QStringLiteral("monitor_window_calibration_failed"));
        // No more status reads once it has ended.
        QVERIFY(rig.pollsGoOn(3));
        QCOMPARE(rig.statusReads(), reads);
    }

    // A sensor that reports success at once: the first two polls only show progress.
    void calibrationIgnoresTheFirstTwoPolls()
    {
        rig.openLive();
        serveCalibStart(*rig.sim, 2, 10);
        rig.button("开始曝光标定")->click();
        // Driven by hand: no event is processed, so no timer poll interleaves.
        const QString working = QStringLiteral("校准中…");
        for (int poll = 1; poll <= 2; ++poll) {
            rig.win->pollOnce();
            QCOMPARE(rig.calibLabel()->text(), working);
        }
        // From the third poll on, the first answered status read ends it. A read waits the
        // window's own 100 ms, which a loaded machine can outlast: a poll whose read got no answer
        // brings no news and changes nothing.
        bool unanswered = true;
        for (int poll = 3; poll <= 20 && unanswered; ++poll) {
            log.mark();
            rig.win->pollOnce();
            unanswered = log.sinceMark().contains("exchangeCommandRead exhausted sub=0xb007");
            if (unanswered)
                QCOMPARE(rig.calibLabel()->text(), working);
        }
        QCOMPARE(rig.calibLabel()->text(),
                 QString("校准成功（10 帧）。新灵敏度/激光档位已同步到参数页（橙色），点「下载」保存"));
        // One status read per poll, a retry of the client's aside: none once it has ended.
        const int reads = rig.statusReads();
        QVERIFY2(reads >= 3, qPrintable(QString::number(reads)));
        rig.win->pollOnce();
        QCOMPARE(rig.statusReads(), reads);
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
        rig.openLive();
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

QTEST_MAIN(tst_MonitorCalibration)
#include "tst_MonitorCalibration.moc"
