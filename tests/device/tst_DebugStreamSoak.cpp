// The stream reader's soak, frames damaged, cut and left out: broken CRCs every Nth frame and their
// combinations, random damage, stray bytes before every frame or now and then, cut frames, frames
// that never come, damaged frames at the start, frames cut to 1041 bytes, a cut first frame with
// broken CRCs. The rules checked of every row are in DebugStreamSoakRig.h; stray bytes, chatter
// and pauses of the line have their soak in tst_DebugStreamStraySoak.
#include "device/DebugStreamSoakRig.h"

using namespace streamsoak;

class tst_DebugStreamSoak : public QObject
{
    Q_OBJECT

    qint64 damagedTotal = 0;

private slots:
    void recurringFaults_data()
    {
        QTest::addColumn<Faults>("faults");
        auto row = [](const char *name, Faults f) { QTest::newRow(name) << f; };
        Faults f;
        f = {};
        f.brokenEvery = {2};
        row("every second CRC broken", f);
        f.gapMin = f.gapMax = 20;
        row("20 stray bytes before every frame, every second CRC broken", f);
        f = {};
        f.brokenEvery = {5};
        f.gapMin = f.gapMax = 20;
        f.dropEvery = 37;
        row("20 stray bytes, every fifth CRC broken, every 37th frame dropped", f);
        f = {};
        f.gapMin = 33;
        f.gapMax = 40;
        f.brokenEvery = {3};
        row("33 to 40 stray bytes before every frame, every third CRC broken", f);
        f = {};
        f.gapMin = 1;
        f.gapMax = 40;
        f.brokenEvery = {37};
        row("1 to 40 stray bytes before every frame, every 37th CRC broken", f);
        f = {};
        f.brokenEvery = {2, 3};
        row("every second and every third CRC broken", f);
        f = {};
        f.brokenEvery = {3, 4};
        row("every third and every fourth CRC broken", f);
        f = {};
        f.firstCut = true;
        f.brokenEvery = {2};
        row("first frame cut to 500 bytes, every second CRC broken", f);
        f = {};
        f.cutEvery = 37;
        row("a frame of 500 or 1040 bytes every 37th", f);
        f = {};
        f.cutEvery = 11;
        f.cutAnyLength = true;
        f.brokenEvery = {5};
        row("frames cut to any length, every fifth CRC broken", f);
        for (int percent : {2, 10, 30}) {
            f = {};
            f.damagePercent = percent;
            QTest::newRow(qPrintable(QStringLiteral("random damage %1 %").arg(percent))) << f;
        }
        f = {};
        f.damagePercent = 20;
        f.gapMin = 0;
        f.gapMax = 8;
        f.burstPercent = 3;
        row("random damage 20 %, stray bytes now and then", f);
        f = {};
        f.brokenEvery = {2, 37};
        f.dropEvery = 13;
        f.burstPercent = 2;
        row("every second and 37th CRC broken, drops, stray bytes now and then", f);
        f = {};
        f.startBroken = 3;
        row("damaged frames at the start", f);
        f.brokenEvery = {3};
        row("damaged frames at the start, every third CRC broken", f);
        f = {};
        f.cutEvery = 23;
        f.cutLength = kDebugFrameSize - 1;
        row("a frame of 1041 bytes every 23rd", f);
        f = {};
        f.firstCut = true;
        f.brokenEvery = {3};
        row("first frame cut to 500 bytes, every third CRC broken", f);
        f.cutLength = kStreamStraySlack + 1; // any shorter reads as stray bytes
        row("first frame cut to 41 bytes, every third CRC broken", f);
    }

    void recurringFaults()
    {
        QFETCH(Faults, faults);
        soakRow(faults, &damagedTotal);
    }

    void cleanupTestCase() { qInfo("damaged frames fed: %lld", damagedTotal); }
};

QTEST_GUILESS_MAIN(tst_DebugStreamSoak)
#include "tst_DebugStreamSoak.moc"
