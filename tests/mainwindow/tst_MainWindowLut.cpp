// The LUT health check at connect and the live LUT alarm against the simulated sensor.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include "sim/SimReplyDelays.h"


using namespace testkit;

class TestMainWindowLut : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void brokenLutTableRaisesOneWarning()
    {
        // The served record has size 1, below the [2, 8190] range the check names, so the chip,
        // the box and the tooltip all carry that one problem.
        serveLutHealth(*sim, healthRecord(0x87654321u, 1, -1, -1, 0x03));
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: 异常"));
        QCOMPARE(chip(3)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("设备 LUT 异常"));
        QVERIFY(boxes->seen[0].text.contains("问题:\n• size=1 越界 (应在 [2, 8190])\n\n摘要:\nkey=0x87654321 | size=1"));
        QVERIFY(chip(3)->toolTip().endsWith("问题:\n• size=1 越界 (应在 [2, 8190])"));
    }

    // The first debug polls after connect are answered late, around the health check: the check
    // still reads the sensor's own record, never a debug frame.
    void healthCheckAfterLateDebugFrames()
    {
        // The scripted delays hold the replies to the command built from 0x41 by 600 ms each,
        // three times, which lands them around the health check.
        sim->update([](SimState &s) { s.replyDelay = simScriptedDelays({{0x41 << 16, {600, 600, 600}}}); });
        OPEN_WINDOW();
        // An empty tooltip means the check has not finished; the long timeout leaves room for the
        // delayed replies.
        QTRY_VERIFY_WITH_TIMEOUT(!chip(3)->toolTip().isEmpty(), 20000); // the check's result is in
        // On failure the message prints the chip text and its tooltip, so a health result taken
        // from a debug frame shows up in the output.
        QVERIFY2(chip(3)->text() == QStringLiteral("LUT: OK"), qPrintable(chip(3)->text() + "\n" + chip(3)->toolTip()));
        QVERIFY(chip(3)->toolTip().contains(QStringLiteral("key=0x87654321")));
        QCOMPARE(boxes->count(), 0);
    }

    void invalidLutPositionsRaiseTheLiveAlarmOnce()
    {
        sim->update([](SimState &s) {
            // Every frame the sensor sends carries the same out-of-range pos_lut, so the run of
            // bad frames never breaks.
            s.frameSource = [](quint32) {
                SimDebugFrameData f;
                f.posLut = 9999999;
                f.waveform = QVector<quint16>(512, 200);
                return f;
            };
        });
        OPEN_WINDOW();
        QTRY_COMPARE_WITH_TIMEOUT(chip(3)->text(), QString("LUT: 异常"), 20000);
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("LUT 输出异常"));
        // Ten more polls keep the run going past the alarm; the box count staying at 1 shows the
        // box comes once per run, not once per frame.
        QVERIFY(waitForPolls(10));
        QCOMPARE(boxes->count(), 1);
        QCOMPARE(chip(3)->text(), QString("LUT: 异常"));
        // The screenshot records the window with the raised LUT chip.
        saveShot(win.data(), "mainwindow_lut_alarm");
    }
};

QTEST_MAIN(TestMainWindowLut)
#include "tst_MainWindowLut.moc"
