// The rules behind a capture: how it is cut into segments, how long a stall recovery waits,
// which frames the filter keeps, and the metadata object of an upload.
#include "capture/CaptureFrameFilter.h"
#include "capture/CaptureMeta.h"
#include "capture/CapturePlan.h"

#include <QJsonDocument>
#include <QtTest>

class tst_CaptureRules : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a frame count and the expected quota of each segment, with at most 500 frames
    // per segment. The 65535 row has an empty list, so only the range and the sum are checked for
    // its ceil(65535/500) = 132 segments.
    void frameCountPlan_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<QList<int>>("quotas");
        QTest::newRow("1") << 1 << QList<int>{1};
        QTest::newRow("500") << 500 << QList<int>{500};
        QTest::newRow("1000") << 1000 << QList<int>{500, 500};
        QTest::newRow("1001") << 1001 << QList<int>{500, 500, 1};
        QTest::newRow("1200") << 1200 << QList<int>{500, 500, 200};
        QTest::newRow("65535") << 65535 << QList<int>();
    }
    void frameCountPlan()
    {
        QFETCH(int, frames);
        QFETCH(QList<int>, quotas);
        const CapturePlan plan = planFrameCount(frames, 500);
        QCOMPARE(plan.framesRequested, qint64(frames));
        // partTotal is the ceiling of frames/500. For 1001 that is (1001 + 499)/500 = 3, and the
        // last segment gets the 1 frame left over.
        QCOMPARE(plan.partTotal, (frames + 499) / 500);
        QCOMPARE(plan.durationSec, 0);
        int sum = 0;
        for (int i = 0; i < plan.partTotal; ++i) {
            const int q = segmentQuotaFor(plan, i, 500);
            if (!quotas.isEmpty())
                QCOMPARE(q, quotas.at(i));
            // Every segment, the last included, asks for at least one frame and at most the
            // segment size.
            QVERIFY(q >= 1 && q <= 500);
            sum += q;
        }
        QCOMPARE(sum, frames); // the segments add up to the plan exactly
        // The plan's own segmentQuota equals the first segment's quota.
        QCOMPARE(plan.segmentQuota, segmentQuotaFor(plan, 0, 500));
    }

    // The expected counts fit fps × seconds + 5. Level 7 gives 44 × 60 + 5 = 2645 frames, split
    // into ceil(2645/500) = 6 parts. Level 0 gives 1 fps, so 10 s → 15 frames. Level 12 gives 119
    // × 86400 + 5 = 10281605 frames, which is 20564 parts. Level 42 yields the same as level 7.
    void durationPlan_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("level");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<int>("parts");
        QTest::addColumn<int>("firstQuota");
        QTest::newRow("1 s at 460800") << 1 << 7 << qint64(49) << 1 << 49;
        QTest::newRow("60 s at 460800") << 60 << 7 << qint64(2645) << 6 << 500;
        QTest::newRow("level outside table counts as 460800") << 60 << 42 << qint64(2645) << 6 << 500;
        QTest::newRow("9600: fps at least 1") << 10 << 0 << qint64(15) << 1 << 15;
        QTest::newRow("24 h at 1250000") << 86400 << 12 << qint64(119) * 86400 + 5 << 20564 << 500;
    }
    void durationPlan()
    {
        QFETCH(int, seconds);
        QFETCH(int, level);
        const CapturePlan plan = planDuration(seconds, level, 500);
        QTEST(plan.framesRequested, "frames");
        QTEST(plan.partTotal, "parts");
        QTEST(plan.segmentQuota, "firstQuota");
        // Unlike a frame-count plan, a duration plan keeps its seconds in durationSec.
        QCOMPARE(plan.durationSec, seconds);
    }

    // A continuous plan requests no frame count and starts with one part. Every segment index,
    // however far along, gets the full quota.
    void continuousPlanUsesFullSegments()
    {
        const CapturePlan plan = planContinuous(500);
        QVERIFY(plan.continuous);
        QCOMPARE(plan.partTotal, 1);
        QCOMPARE(plan.framesRequested, qint64(0));
        for (int i : {0, 1, 57})
            QCOMPARE(segmentQuotaFor(plan, i, 500), 500);
    }

    // In these rows the second try waits less by the time since the restart (59000 ms, then 49000
    // ms after 10000 ms). The first try and a used-up budget both get the 3000 ms least wait. A
    // since of -1 with quota 200 gives 44000 ms.
    void stallWait_data()
    {
        QTest::addColumn<int>("tryNumber");
        QTest::addColumn<int>("quota");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<int>("wait");
        QTest::newRow("first try waits the least") << 1 << 500 << qint64(50000) << 3000;
        QTest::newRow("second try, just restarted") << 2 << 500 << qint64(0) << 59000;
        QTest::newRow("second try, 10 s after restart") << 2 << 500 << qint64(10000) << 49000;
        QTest::newRow("budget used up: least wait") << 3 << 500 << qint64(70000) << 3000;
        QTest::newRow("clock never started") << 2 << 200 << qint64(-1) << 44000;
    }
    void stallWait()
    {
        QFETCH(int, tryNumber);
        QFETCH(int, quota);
        QFETCH(qint64, since);
        // A default-constructed CaptureTuning is passed, so the expected waits rest on its default
        // values.
        QTEST(stallWaitMs(tryNumber, quota, since, CaptureTuning()), "wait");
    }

    // Going by these rows, a waveform is abnormal when it has four or more samples of 4095 or
    // above in a row (4096 counts), a peak under 30, or no samples. pos_lut 9999999 counts as
    // invalid. Mode none keeps every frame, each other mode keeps only frames showing its fault,
    // and any keeps either fault.
    void filter_data()
    {
        QTest::addColumn<QVector<double>>("waveform");
        QTest::addColumn<qint32>("posLut");
        QTest::addColumn<bool>("waveBad");
        // Expected keep flags for the filter modes none, pos_lut_invalid, waveform, any.
        QTest::addColumn<QList<bool>>("keeps");

        // Builds a 512-sample waveform with the given leading values, followed by the fill value.
        auto wave = [](std::initializer_list<double> head, double fill) {
            QVector<double> w(512, fill);
            int i = 0;
            for (double v : head)
                w[i++] = v;
            return w;
        };
        QTest::newRow("healthy") << wave({100, 2000, 4095, 4095, 4095}, 50) << 1234 << false
                                 << QList<bool>{true, false, false, false};
        QTest::newRow("four saturated in a row") << wave({10, 4095, 4095, 4096, 4095}, 50) << 1234 << true
                                                 << QList<bool>{true, false, true, true};
        // Three saturated samples, then a 4094, then three more: the run never reaches four.
        QTest::newRow("saturation run broken") << wave({4095, 4095, 4095, 4094, 4095, 4095, 4095}, 50) << 1234
                                               << false << QList<bool>{true, false, false, false};
        QTest::newRow("peak 30 is not weak") << wave({30}, 1) << 1234 << false << QList<bool>{true, false, false, false};
        QTest::newRow("peak 29 is weak") << wave({29.9}, 1) << 1234 << true << QList<bool>{true, false, true, true};
        QTest::newRow("empty waveform") << QVector<double>() << 1234 << true << QList<bool>{true, false, true, true};
        // A flat fill of 500 peaks above 30 with no saturation, so only the pos_lut fault applies.
        QTest::newRow("pos_lut invalid") << wave({}, 500) << 9999999 << false << QList<bool>{true, true, false, true};
        // An all-zero waveform has peak 0, so it is weak as well as having an invalid pos_lut.
        QTest::newRow("both") << wave({}, 0) << 9999999 << true << QList<bool>{true, true, true, true};
    }
    void filter()
    {
        QFETCH(QVector<double>, waveform);
        QFETCH(qint32, posLut);
        QFETCH(QList<bool>, keeps);
        QTEST(waveformAbnormal(waveform), "waveBad");
        DebugFrameInfo f;
        f.waveform = waveform;
        f.pos_lut = posLut;
        // Modes 0 to 3 are in the same order as the keeps list. A failure message carries the mode
        // number that failed.
        for (int mode = 0; mode < 4; ++mode)
            QVERIFY2(captureKeepsFrame(mode, f) == keeps.at(mode), qPrintable(QString::number(mode)));
    }

    void metaPutsCaptureKeysOverIdentity()
    {
        // The identity supplies keys the capture also sets ("remark", "schema_version") alongside
        // keys only it has ("device_sn", "params").
        const QJsonObject identity{{"device_sn", "SN-1"}, {"params", QJsonObject{{"near_thr", 5}}},
                                   {"remark", "from identity"}, {"schema_version", 1}};
        CaptureMetaFields f;
        f.capturedAtUtc = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 5), Qt::UTC);
        f.scenario = QStringLiteral("客户现场");
        // Spaces and the tab around the remark are trimmed in the result, while the non-ASCII text
        // is kept as is.
        f.remark = QStringLiteral("  客户A #1 \t");
        f.captureMode = 1;
        f.filterMode = 3;
        f.framesRequested = 5000000000LL;
        f.framesReceived = 4999999999LL;
        f.framesSaved = 7;
        f.framesSkipped = 8;
        f.durationSec = 12.345;
        f.highBaud = 460800;
        f.partTotal = 3;
        const QJsonObject m = buildCaptureMeta(identity, f);
        QCOMPARE(m.value("device_sn").toString(), QStringLiteral("SN-1"));
        QCOMPARE(m.value("params").toObject().value("near_thr").toInt(), 5);
        // The identity's schema_version 1 is replaced by 2, and its remark is replaced by the
        // capture's remark.
        QCOMPARE(m.value("schema_version").toInt(), 2);
        // The capture time is written in UTC with milliseconds and a "Z": 5 ms becomes ".005".
        QCOMPARE(m.value("captured_at").toString(), QStringLiteral("2024-05-06T07:08:09.005Z"));
        QCOMPARE(m.value("scenario").toString(), QStringLiteral("客户现场"));
        QCOMPARE(m.value("remark").toString(), QStringLiteral("客户A #1"));
        QCOMPARE(m.value("capture_mode").toString(), QStringLiteral("duration"));
        QCOMPARE(m.value("filter_mode").toString(), QStringLiteral("any"));
        QCOMPARE(qint64(m.value("frames_requested").toDouble()), 5000000000LL);
        QCOMPARE(qint64(m.value("frames_received").toDouble()), 4999999999LL);
        // frame_count carries the same value as frames_received.
        QCOMPARE(m.value("frame_count"), m.value("frames_received"));
        QCOMPARE(m.value("frames_saved").toInt(), 7);
        QCOMPARE(m.value("frames_skipped").toInt(), 8);
        QCOMPARE(m.value("duration_sec").toDouble(), 12.345);
        QCOMPARE(m.value("high_baud").toInt(), 460800);
        QCOMPARE(m.value("part_total").toInt(), 3);
        // Compact JSON: no white space between tokens.
        const QByteArray json = QJsonDocument(m).toJson(QJsonDocument::Compact);
        QVERIFY(!json.contains(": ") && !json.contains('\n'));
    }
};

QTEST_GUILESS_MAIN(tst_CaptureRules)
#include "tst_CaptureRules.moc"
