// Upgrades after a discard of unsaved parameter edits whose answer did not come, or failed:
// whatever the window concluded from the missing answer, the panel shows what the sensor holds,
// the failure's red line stays while it is true, and an unusable file is refused before anything
// is asked or sent.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/DebugPollThread.h"
#include "device/ParamTable.h"
#include "dialogs/NoWheelDoubleSpinBox.h"

using namespace testkit;

class TestMainWindowUpgradeUnanswered : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    // A discard that the sensor carried out but whose answer came too late or never: the window
    // reads the values back and the panel shows what the sensor holds, whatever it concluded from
    // the missing answer. (Saves whose answer did not come: tst_MainWindowUnknownSave.)
    void unansweredDiscardLeavesThePanelTrue_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("late"); // else lost
        for (const char *source : {"lut", "firmware"}) {
            QTest::addRow("%s: late discard", source) << source << true;
            QTest::addRow("%s: lost discard", source) << source << false;
        }
    }

    void unansweredDiscardLeavesThePanelTrue()
    {
        QFETCH(QString, source);
        QFETCH(bool, late);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);

        SimFault fault = SimFault::make(late ? SimFaultKind::Held : SimFaultKind::LostReply, SimMatch::user(0x42, 0xA001), -1);
        // Late: the answers leave once the action's attempts have all given up and the read-back
        // has begun (its first request lets them go), right in front of that read's own reply.
        fault.releaseOn = SimMatch::user(0x03);
        sim->addFault(fault);
        boxes->answers = {QMessageBox::No};
        if (source == "lut")
            useLutDialog(QStringLiteral("更新"), lutPath);
        else
            upgradeFirmwareFrom(firmwarePath);
        const QString done = source == "lut" ? QStringLiteral("升级完成")
                                             : QStringLiteral("固件升级完成，已重新加载设备型号/版本和参数");
        // Ended either way: a discard taken as failed cancels the upgrade with a box.
        QTRY_VERIFY_WITH_TIMEOUT(status() == done || status().startsWith("升级失败") || boxes->count() > 1, 120000);
        QCOMPARE(boxes->titles(), QStringList{"参数有未保存修改"});
        QCOMPARE(status(), done);
        // No answer came within the action's attempts: the window found by the read-back that the
        // sensor holds its Flash values again.
        QVERIFY(readLog().contains("parameter cache discard unanswered"));
        sim->clearFaults();
        QCOMPARE(sim->state().paramRaw("near_thr"), 5000);
        QCOMPARE(sim->state().flashParamRaw("near_thr"), 5000);
        QCOMPARE(near->value(), 5.0);
        QCOMPARE(panelDiffersFromSensor(), QString());
    }

    // A discard answered later than the read-back after it can wait for: the sensor answers in
    // order, so the read-back's replies queue behind the late echoes, which leave only once the
    // read-back has sent `readsBefore` requests (the first parameter's reads have then all given
    // up). Whatever the window then concludes, no editor shows another parameter's value: each
    // shows the sensor's own or is named as not read back.
    void aVeryLateDiscardFillsThePanelWithNoOtherValue_data()
    {
        QTest::addColumn<int>("readsBefore");
        QTest::newRow("late into the second parameter's reads") << 4;
        QTest::newRow("late into the third parameter's reads") << 7;
    }
    void aVeryLateDiscardFillsThePanelWithNoOtherValue()
    {
        QFETCH(int, readsBefore);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        SimFault fault = SimFault::make(SimFaultKind::Held, SimMatch::user(0x42, 0xA001), -1);
        fault.releaseOn = SimMatch::user(0x03);
        fault.releaseAfter = readsBefore;
        sim->addFault(fault);
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        useLutDialog(QStringLiteral("更新"), lutPath);
        QTRY_VERIFY_WITH_TIMEOUT(boxes->titles().contains("丢弃修改失败") || status() == "升级完成", 120000);
        sim->clearFaults();
        sim->releaseHeld();
        QVERIFY(sim->waitForOutputIdle(10000));
        const QString listed = boxes->titles().contains("丢弃修改失败") ? boxes->seen.last().text : QString();
        QCOMPARE(panelDiffersFromSensor(listed), QString());
    }

    // A discard that fails leaves a red line; the debug polling's report that it works again does
    // not replace it while the edits it speaks of are still in the sensor.
    void failedDiscardLineOutlastsPollRecovery()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA001), -1));
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        useLutDialog(QStringLiteral("更新"), lutPath);
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "丢弃修改失败"}));
        const QString line = status();
        QVERIFY2(line.startsWith("丢弃参数缓存区修改失败："), qPrintable(line));

        // Polls fail for a while, then work again. The line is looked at right after the window
        // took each poll report (this receiver is queued behind it): a busy GUI thread may take a
        // failure and the recovery in one batch. Two silenced polls: polling stops itself after
        // five failures in a row, and a poll that a starved machine lets time out would add to them.
        auto *poller = win->findChild<DebugPollThread *>();
        QVERIFY(poller);
        QStringList shown;
        QObject receiver;
        connect(poller, &DebugPollThread::communicationStateChanged, &receiver, [&] { shown << status(); });
        QVERIFY(waitForPolls(1));
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x41), 2));
        QTRY_VERIFY2_WITH_TIMEOUT(!shown.filter(QRegularExpression("^串口已打开，但通信")).isEmpty(),
                                  qPrintable(shown.join(" / ")), 20000);
        // A report after the failures that brings the line back is the recovery: a good poll came.
        QTRY_VERIFY2_WITH_TIMEOUT(shown.last() == line, qPrintable(shown.join(" / ")), 20000);
        QVERIFY(waitForPolls(3));
        QCOMPARE(status(), line);
        QCOMPARE(shown.last(), line);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QVERIFY(win->needsSaveBeforeClose());

        // Once the edit is gone (written back by hand), the line has nothing left to say.
        sim->clearFaults();
        typeInto(near, "5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 5000);
        QVERIFY(!win->needsSaveBeforeClose());
        QVERIFY(status() != line);
    }

    // A file that cannot be sent is refused before the question: nothing is discarded for it.
    void unusableLutFileIsRefusedBeforeTheQuestion()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        const QString empty = files.filePath(QStringLiteral("出厂表_v2.hex"));
        QFile f(empty);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(":00000001FF\n");
        f.close();
        sim->clearRequests();
        useLutDialog(QStringLiteral("更新"), empty);
        QCOMPARE(boxes->titles(), QStringList{"无法升级"});
        QCOMPARE(boxes->seen[0].text, QString("出厂表_v2.hex 无有效数据"));
        QCOMPARE(status(), QString("升级失败：出厂表_v2.hex 无有效数据"));
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA001)).isEmpty());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY(win->needsSaveBeforeClose());
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
    }
};

QTEST_MAIN(TestMainWindowUpgradeUnanswered)
#include "tst_MainWindowUpgradeUnanswered.moc"
