// What the gauge does with each reading a link delivers: stream frames paired by exact frame
// number with the formula copy, pairs during a sync error, and the read-phase correction of the
// snapshot mode. The window's links are replaced by links that only claim a mode, and the
// readings are handed to onReading as a link thread would.

#include "GaugeTestKit.h"

#include "dialogs/NoWheelComboBox.h"
#include "gauge/TgCsvRecorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

class ModeLink : public ThicknessSensorLink
{
public:
    ModeLink(const QString &name, QObject *parent) : ThicknessSensorLink(name, parent) {}
    void claim(Mode m) { currentMode = m; }
};

TgReading frame(quint32 n, double value, bool valid = true)
{
    TgReading r = gaugekit::reading(value, valid);
    r.hasFrameNo = true;
    r.frameNo = n;
    return r;
}

TgReading latched(quint32 n, qint64 stamp)
{
    TgReading r = gaugekit::snapshot(1.0, n);
    r.timestampUs = stamp;
    return r;
}

} // namespace

class TestGaugePairing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<ThicknessGaugeDialog> dlg;
    ModeLink *a = nullptr;
    ModeLink *b = nullptr;

    void makeWindow(ThicknessSensorLink::Mode mode)
    {
        dlg.reset(new ThicknessGaugeDialog);
        dlg->renderTimer->stop();
        delete dlg->linkA;
        delete dlg->linkB;
        dlg->linkA = a = new ModeLink(QStringLiteral("传感器A"), dlg.get());
        dlg->linkB = b = new ModeLink(QStringLiteral("传感器B"), dlg.get());
        a->claim(mode);
        b->claim(mode);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        testkit::isolateUserState(home);
        QStandardPaths::setTestModeEnabled(true);
    }

    void cleanup() { dlg.reset(); }

    void streamFramesPairByNumber()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        w.onReading(b, frame(100, 3.0));
        QCOMPARE(w.pairCount.load(), qint64(0));
        w.onReading(a, frame(100, 5.0)); // A new, B from the buffer
        QCOMPARE(w.pairCount.load(), qint64(1));
        QVERIFY(w.hasPairedA && w.hasPairedB);
        QCOMPARE(w.pairedA.value, 5.0);
        QCOMPARE(w.pairedB.value, 3.0);
        QVERIFY(!w.frameBufferA.byFrame.contains(100));
        QVERIFY(!w.frameBufferB.byFrame.contains(100));

        w.onReading(a, frame(101, 6.0)); // waits for its partner
        QCOMPARE(w.pairCount.load(), qint64(1));
        w.onReading(b, frame(102, 2.0));
        QCOMPARE(w.pairCount.load(), qint64(1)); // only an exact number pairs
        w.onReading(b, frame(101, 4.0)); // A from the buffer, B new
        QCOMPARE(w.pairCount.load(), qint64(2));
        QCOMPARE(w.pairedA.value, 6.0);
        QCOMPARE(w.pairedB.value, 4.0);

        TgReading noNumber = gaugekit::reading(1.0);
        w.onReading(a, noNumber); // a push frame without number is shown, never paired
        QCOMPARE(w.pairCount.load(), qint64(2));
        QCOMPARE(w.latestA.frameNo, 0u);
    }

    // The pair's thickness comes from the formula copy; during a sync error pairs are still made
    // and recorded, without thickness.
    void streamPairsThicknessAndSyncError()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        ThicknessGaugeDialog &w = *dlg;
        const QString path = home.path() + QStringLiteral("/pairs.csv");
        w.csvPathChooser = [path] { return path; };
        w.toggleCsv();
        QVERIFY(w.csvActive());

        w.formulaCombo->setCurrentIndex(2); // base + A - B
        w.onReading(a, frame(7, 5.0));
        w.onReading(b, frame(7, 3.0));
        w.syncError = true;
        w.onReading(a, frame(8, 5.0));
        w.onReading(b, frame(8, 3.0));
        w.syncError = false;
        w.onReading(a, frame(9, 5.0, false));
        w.onReading(b, frame(9, 3.0));
        QCOMPARE(w.pairCount.load(), qint64(3));
        w.stopCsv();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 5); // header, three rows, the empty rest
        QVERIFY2(lines[1].endsWith(",7,5.0000,3.0000,102.0000\r"), lines[1].constData());
        QVERIFY2(lines[2].endsWith(",8,5.0000,3.0000,无效\r"), lines[2].constData());
        QVERIFY2(lines[3].endsWith(",9,无效,3.0000,无效\r"), lines[3].constData());
    }

    void unmatchedFramesAgeOut()
    {
        makeWindow(ThicknessSensorLink::ActiveUpload);
        for (quint32 n = 0; n < 300; ++n)
            dlg->onReading(a, frame(n, 1.0));
        QCOMPARE(dlg->frameBufferA.byFrame.size(), 256);
        QVERIFY(!dlg->frameBufferA.byFrame.contains(43));
        dlg->onReading(b, frame(43, 1.0));
        QCOMPARE(dlg->pairCount.load(), qint64(0));
    }

    // Snapshot mode: each pair of new snapshots moves the read phase toward equal frames.
    void snapshotPhaseFollowsFrameDifference()
    {
        makeWindow(ThicknessSensorLink::SyncSnapshot);
        ThicknessGaugeDialog &w = *dlg;
        w.syncLatchDivider = 20;
        w.syncPollIntervalMs = 100;
        w.onReading(a, latched(1005, 10));
        w.onReading(b, latched(1000, 11));
        QCOMPARE(w.phaseOffsetMs.load(), 1); // d = +5
        QCOMPARE(w.lastPhaseStampA, qint64(10));

        w.onReading(a, latched(1025, 12)); // B's snapshot was used already: nothing
        QCOMPARE(w.phaseOffsetMs.load(), 1);
        QCOMPARE(w.lastPhaseStampA, qint64(10));
        w.onReading(b, latched(1000, 13)); // d = +25
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        w.onReading(a, latched(1041, 14));
        w.onReading(b, latched(1000, 15)); // d = +41: beyond the range
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        TgReading lost = latched(990, 16);
        lost.syncLost = true;
        w.onReading(a, lost);
        w.onReading(b, latched(1000, 17));
        QCOMPARE(w.phaseOffsetMs.load(), 3);

        for (int i = 0; i < 60; ++i) {
            w.onReading(a, latched(990, 100 + 2 * i));
            w.onReading(b, latched(1000, 101 + 2 * i)); // d = -10, again and again
        }
        QCOMPARE(w.phaseOffsetMs.load(), -50);
    }
};

QTEST_MAIN(TestGaugePairing)
#include "tst_GaugePairing.moc"
