// The stream reader's soak, stray bytes and pauses of the line: 35 then 30 stray bytes now and then,
// 1100 stray bytes before every frame, chatter (a stray byte every 20 ms or 8 ms, one to three
// bytes, the ticks falling anywhere between frames, before the last one too) with broken CRCs, also
// behind stray bytes at the start and in front of broken frames at the end, constant stray gaps of
// 60 to 2000 bytes, and pauses of the line. The rules checked of every row are in
// DebugStreamSoakRig.h; damaged, cut and dropped frames have their soak in tst_DebugStreamSoak.
#include "device/DebugStreamSoakRig.h"

using namespace streamsoak;

class tst_DebugStreamStraySoak : public QObject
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
        f.strayPairEvery = 40;
        row("35 then 30 stray bytes now and then", f);
        f.brokenEvery = {4};
        row("35 then 30 stray bytes now and then, every fourth CRC broken", f);
        f = {};
        f.gapMin = f.gapMax = 1100;
        row("1100 stray bytes before every frame", f);
        f.brokenEvery = {37};
        row("1100 stray bytes before every frame, every 37th CRC broken", f);
        f = {};
        f.chatterMs = 20;
        f.brokenEvery = {3};
        row("chatter every 20 ms, every third CRC broken", f);
        f.brokenEvery = {2};
        row("chatter every 20 ms, every second CRC broken", f);
        f = {};
        f.chatterMs = 20;
        f.startStray = 7;
        f.brokenEvery = {3};
        row("7 stray bytes at the start, chatter every 20 ms, every third CRC broken", f);
        f = {};
        f.chatterMs = 20;
        f.chatterMost = 3;
        f.brokenEvery = {3};
        row("chatter of 1 to 3 bytes every 20 ms, every third CRC broken", f);
        f.brokenEvery = {5};
        row("chatter of 1 to 3 bytes every 20 ms, every fifth CRC broken", f);
        // A burst of chatter right before the last frame: nothing comes behind it to confirm it.
        f = {};
        f.chatterMost = 3;
        f.chatterLast = true;
        row("chatter of 1 to 3 bytes before the last frame", f);
        f.brokenEvery = {3};
        row("chatter of 1 to 3 bytes before the last frame, every third CRC broken", f);
        f.chatterMs = 20;
        row("chatter of 1 to 3 bytes every 20 ms, one before the last frame, every third CRC broken", f);
        f.brokenEvery = {5};
        row("chatter of 1 to 3 bytes every 20 ms, one before the last frame, every fifth CRC broken", f);
        // The last good frame behind chatter, the frames behind it broken.
        f = {};
        f.chatterMost = 3;
        f.chatterLast = true;
        f.brokenTail = 3;
        row("chatter of 1 to 3 bytes before the last good frame, 1 to 3 broken frames behind it", f);
        f.chatterMs = 20;
        f.brokenEvery = {5};
        row("chatter of 1 to 3 bytes every 20 ms, one before the last good frame, broken ones behind it, every fifth CRC broken", f);
        f.brokenEvery = {2};
        row("chatter of 1 to 3 bytes every 20 ms, one before the last good frame, broken ones behind it, every second CRC broken", f);
        // Chatter a little faster than the frames come: nearly every frame behind a burst.
        f = {};
        f.chatterMs = 8;
        row("chatter every 8 ms", f);
        f.chatterMost = 3;
        f.brokenEvery = {5};
        row("chatter of 1 to 3 bytes every 8 ms, every fifth CRC broken", f);
        f.chatterLast = true;
        f.brokenTail = 3;
        row("chatter of 1 to 3 bytes every 8 ms, every fifth CRC broken, broken frames behind the last good one", f);
        f = {};
        f.gapMin = f.gapMax = 1100;
        f.pauses = true;
        row("1100 stray bytes before every frame, pauses", f);
        for (int gap : {60, 500, 2000}) {
            f = {};
            f.gapMin = f.gapMax = gap;
            f.brokenEvery = {3};
            f.pauses = true;
            QTest::newRow(qPrintable(QStringLiteral("%1 stray bytes before every frame, every third CRC broken, pauses")
                                         .arg(gap)))
                << f;
        }
    }

    void recurringFaults()
    {
        QFETCH(Faults, faults);
        soakRow(faults, &damagedTotal);
    }

    void cleanupTestCase() { qInfo("damaged frames fed: %lld", damagedTotal); }
};

QTEST_GUILESS_MAIN(tst_DebugStreamStraySoak)
#include "tst_DebugStreamStraySoak.moc"
