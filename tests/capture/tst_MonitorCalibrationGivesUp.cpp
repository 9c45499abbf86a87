// The monitor window's exposure calibration that is never heard of ending: given up after its last
// status poll, whether the sensor went idle or its status could not be read.
#include "MonitorTestRig.h"

using namespace monitortest;

class tst_MonitorCalibrationGivesUp : public QObject
{
    Q_OBJECT

private:
    MarkedLog log;
    Rig rig;

private slots:
    void initTestCase() { QVERIFY(log.start()); }
    void init() { log.mark(); }
    void cleanup() { rig.tearDown(); }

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
        rig.openLive();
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
        const int reads = rig.statusReads();
        QVERIFY2(reads >= 241, qPrintable(QString::number(reads)));
        rig.win->pollOnce();
        QCOMPARE(rig.statusReads(), reads);
    }
};

QTEST_MAIN(tst_MonitorCalibrationGivesUp)
#include "tst_MonitorCalibrationGivesUp.moc"
