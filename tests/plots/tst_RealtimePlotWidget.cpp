/*
 * Checks RealtimePlotWidget's raw waveform view: axis ranges and the chips that show them, the run
 * state, the near/far threshold band, the peak line, the info panel, the 1600-frame history and
 * the peak-driven y auto-scale. Frames go in through appendFrame. The panel and the auto-scale
 * react at once, while drawing waits for the 33 ms refresh tick or an explicit flushUpdates. Peaks
 * enter peakHistory at most once per second, gated by peakTimer, which the helpers invalidate to
 * force a record. A user range change turns autoY off until a double click.
 */
#include "plots/RealtimePlotWidget.h"

#include "common/AppStyle.h"
#include "plots/DebugInfoPanel.h"

#include <qcustomplot.h>

#include <QLabel>
#include <QRandomGenerator>
#include <QWindow>
#include <QtTest>
#include <QTemporaryDir>

#include <cmath>

using OptDouble = std::optional<double>;
// Both metatypes are needed so std::optional<double> and QCPRange can serve as QTest data columns.
Q_DECLARE_METATYPE(OptDouble)
Q_DECLARE_METATYPE(QCPRange)

namespace {

// A sensor-like waveform: a noisy floor around 150 with one peak.
QVector<double> waveform(double peak, int peakAt = 320, int n = 512, quint32 seed = 7)
{
    // A fixed seed makes calls with the same arguments return the same frame, so
    // infoFor(waveform(x)) matches the frame waveform(x) passed alongside it.
    QRandomGenerator rng(seed);
    QVector<double> s(n);
    for (int i = 0; i < n; ++i) {
        const double d = (i - peakAt) / 6.0;
        // bounded(40) adds noise of 0 to 39 to a floor of 150. The Gaussian, 6 samples wide, lifts
        // position peakAt to the peak plus that noise.
        s[i] = 150 + rng.bounded(40) + (peak - 150) * std::exp(-0.5 * d * d);
    }
    return s;
}

QVariantMap infoFor(const QVector<double> &s)
{
    QVariantMap info{{"y_fit_xc", 2870.25}, {"xc", 320.4567}, {"pos_lut", 123456},
                     {"sens", 40}, {"aese", 7}, {"status", QString()}};
    // y_max is left out for an empty frame, which has no maximum.
    if (!s.isEmpty())
        info.insert("y_max", *std::max_element(s.cbegin(), s.cend()));
    return info;
}

QStringList dashes()
{
    // Six em dashes, the text each info value label should show when there is no data.
    return QStringList(QVector<QString>(6, QStringLiteral("—")).toList());
}

QStringList infoValues(const RealtimePlotWidget &w)
{
    QStringList texts;
    // Labels come in findChildren order, and the tests index values by it, as with at(2) for xc.
    for (QLabel *l : w.findChildren<QLabel *>(QStringLiteral("debugInfoVal")))
        texts << l->text();
    return texts;
}

QString artefactPath(const QString &name)
{
    // Without an artefact folder, the test's own temporary folder.
    static const QTemporaryDir own;
    // ZOR_ARTEFACT_DIR overrides the default when it is set. The static temporary folder lasts
    // until the process exits and is then removed.
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR", own.path());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

} // namespace

class TestRealtimePlotWidget : public QObject
{
    Q_OBJECT

    // The next frame records a peak, as if a second had passed.
    static void expirePeakTimer(RealtimePlotWidget &w) { w.peakTimer.invalidate(); }

    static void appendPeaks(RealtimePlotWidget &w, const QList<double> &peaks)
    {
        for (double p : peaks) {
            expirePeakTimer(w);
            // Every other sample is min(p, 0), so none exceeds p, and a negative p fills the whole
            // frame with p. Sample 100 carries the peak.
            QVector<double> frame(512, qMin(p, 0.0));
            frame[100] = p;
            frame[511] = 1e6; // the last sample never counts toward the peak
            w.appendFrame(frame, {});
        }
    }

    // Shown, laid out, and with nothing left to draw or emit.
    static bool showSettled(RealtimePlotWidget &w, QSize size = QSize(1100, 700))
    {
        w.resize(size);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            return false;
        // The extra 100 ms lets queued layout and painting finish after the last tick.
        if (!QTest::qWaitFor([&w]() { return !w.redrawPending && !w.selectionPending; }))
            return false;
        QTest::qWait(100);
        return true;
    }

    static QCPRange xRange(const RealtimePlotWidget &w) { return w.rawPlot->xAxis->range(); }
    static QCPRange yRange(const RealtimePlotWidget &w) { return w.rawPlot->yAxis->range(); }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true); // the style's icon goes to a test cache
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
        qApp->setStyleSheet(appStyleSheet());
    }

    void startsEmptyAndStopped()
    {
        RealtimePlotWidget w;
        // The defaults are x 0..510, the drawn samples of a 512-sample frame, and y 0..4096 in 8
        // divisions of 512. X/div 51 is a tenth of 510.
        QCOMPARE(xRange(w), QCPRange(0, 510));
        QCOMPARE(yRange(w), QCPRange(0, 4096));
        QCOMPARE(w.vDivChip->text(), QStringLiteral("V/div  512"));
        QCOMPARE(w.xDivChip->text(), QStringLiteral("X/div  51"));
        QCOMPARE(w.statusChip->text(), QStringLiteral("● STOP"));
        QCOMPARE(w.statusChip->property("status").toString(), QStringLiteral("off"));
        QVERIFY(w.yChangePlot->isHidden());
        QVERIFY(w.variancePlot->isHidden());
        QCOMPARE(infoValues(w), dashes());
        // Drawing is batched on a steady 33 ms tick (about 30 redraws a second), from the start.
        QCOMPARE(w.refreshTimer->interval(), 33);
        QVERIFY(w.refreshTimer->isActive());
        QVERIFY(!w.refreshTimer->isSingleShot());

        QStringList chips;
        for (QLabel *l : w.findChildren<QLabel *>(QStringLiteral("scaleChip")))
            chips << l->text();
        // All four chips share the scaleChip object name and appear in this order; only the first
        // plot tab is marked active.
        QCOMPARE(chips, QStringList({"V/div  512", "X/div  51", "触发 AUTO", "● STOP"}));
        QStringList activeTabs;
        for (QLabel *l : w.findChildren<QLabel *>(QStringLiteral("plotTab")))
            if (l->property("active").toBool())
                activeTabs << l->text();
        QCOMPARE(activeTabs, QStringList{"波形"});

        // Before any frame: a flat line of 511 zeros and no peak line.
        w.flushUpdates();
        QCOMPARE(w.rawPlot->graph(0)->dataCount(), 511);
        bool found = false;
        QCOMPARE(w.rawPlot->graph(0)->getValueRange(found).upper, 0.0);
        QVERIFY(!w.peakLine->visible());
    }

    // V/div is the y span / 8 and X/div the x span / 10. The expected texts show V/div without
    // decimals from 100 up and with one decimal below (799 / 8 = 99.875 → 99.9). X/div has no
    // decimals from 10 up and two below (99 / 10 → 9.90). A y range other than 0..4096 carries the
    // manual suffix.
    void scaleChipTexts_data()
    {
        QTest::addColumn<QCPRange>("x");
        QTest::addColumn<QCPRange>("y");
        QTest::addColumn<QString>("xText");
        QTest::addColumn<QString>("vText");
        QTest::newRow("user y 0..512") << QCPRange(0, 510) << QCPRange(0, 512) << "X/div  51"
                                       << "V/div  64.0  手动";
        QTest::newRow("user x span 50") << QCPRange(100, 150) << QCPRange(0, 4096) << "X/div  5.00"
                                        << "V/div  512";
        QTest::newRow("V/div exactly 100") << QCPRange(0, 510) << QCPRange(0, 800) << "X/div  51"
                                           << "V/div  100  手动";
        QTest::newRow("V/div below 100") << QCPRange(0, 510) << QCPRange(0, 799) << "X/div  51"
                                         << "V/div  99.9  手动";
        QTest::newRow("X/div exactly 10") << QCPRange(-50, 50) << QCPRange(0, 4096) << "X/div  10"
                                          << "V/div  512";
        QTest::newRow("X/div below 10") << QCPRange(0, 99) << QCPRange(0, 4096) << "X/div  9.90"
                                        << "V/div  512";
    }

    void scaleChipTexts()
    {
        QFETCH(QCPRange, x);
        QFETCH(QCPRange, y);
        QFETCH(QString, xText);
        QFETCH(QString, vText);
        RealtimePlotWidget w;
        w.flushUpdates();
        // As a drag or zoom of the user would: without frames the chips still follow.
        w.rawPlot->xAxis->setRange(x);
        w.rawPlot->yAxis->setRange(y);
        w.flushUpdates();
        QCOMPARE(w.xDivChip->text(), xText);
        QCOMPARE(w.vDivChip->text(), vText);
    }

    void runChipFollowsState()
    {
        RealtimePlotWidget w;
        w.setRunning(true);
        QCOMPARE(w.statusChip->text(), QStringLiteral("● RUN"));
        QCOMPARE(w.statusChip->property("status").toString(), QStringLiteral("on"));
        w.setRunning(true);
        QCOMPARE(w.statusChip->text(), QStringLiteral("● RUN"));
        w.setRunning(false);
        QCOMPARE(w.statusChip->text(), QStringLiteral("● STOP"));
        QCOMPARE(w.statusChip->property("status").toString(), QStringLiteral("off"));
    }

    void runChipColours()
    {
        // The colours come from the application style sheet, so without one the check would mean
        // nothing and is skipped.
        if (appStyleSheet().isEmpty())
            QSKIP("the application style sheet is empty");
        RealtimePlotWidget w;
        QVERIFY(showSettled(w));
        // Samples pixel (4, 4) of a grab of the chip, which lies inside its background.
        auto background = [&w]() { return w.statusChip->grab().toImage().pixelColor(4, 4); };
        QCOMPARE(background(), QColor(QStringLiteral("#fbf3f3")));
        w.setRunning(true);
        QCOMPARE(background(), QColor(QStringLiteral("#f1faf1")));
        w.setRunning(false);
        QCOMPARE(background(), QColor(QStringLiteral("#fbf3f3")));
    }

    void thresholdBand_data()
    {
        QTest::addColumn<OptDouble>("nearValue");
        QTest::addColumn<OptDouble>("farValue");
        QTest::addColumn<bool>("visible");
        // The band shows only when both thresholds are known and non-zero; negative values still
        // count.
        QTest::newRow("both set") << OptDouble(30.0) << OptDouble(80.0) << true;
        QTest::newRow("negative values") << OptDouble(-5.0) << OptDouble(-1.0) << true;
        QTest::newRow("near unknown") << OptDouble() << OptDouble(80.0) << false;
        QTest::newRow("far unknown") << OptDouble(30.0) << OptDouble() << false;
        QTest::newRow("far zero") << OptDouble(30.0) << OptDouble(0.0) << false;
        QTest::newRow("near zero") << OptDouble(0.0) << OptDouble(80.0) << false;
        QTest::newRow("none") << OptDouble() << OptDouble() << false;
    }

    void thresholdBand()
    {
        QFETCH(OptDouble, nearValue);
        QFETCH(OptDouble, farValue);
        QFETCH(bool, visible);
        RealtimePlotWidget w;
        // Starts from a visible band, so each row proves the new values either hide it or keep it.
        w.setNearFarThresholds(OptDouble(1.0), OptDouble(2.0));
        w.flushUpdates();
        w.setNearFarThresholds(nearValue, farValue);
        w.flushUpdates();
        QCOMPARE(w.thresholdBand->visible(), visible);
        if (!visible)
            return;
        // The band spans the visible width and the middle 70 % of the height, also
        // while the user zooms with no frame arriving.
        for (const QCPRange &y : {QCPRange(0, 4096), QCPRange(1000, 2000)}) {
            w.rawPlot->xAxis->setRange(20, 220);
            w.rawPlot->yAxis->setRange(y);
            w.flushUpdates();
            // For y 1000..2000, the top is at 1000 + 0.85 · 1000 = 1850 and the bottom at 1150,
            // while x follows the 20..220 view.
            QCOMPARE(w.thresholdBand->topLeft->coords(), QPointF(20, y.lower + 0.85 * y.size()));
            QCOMPARE(w.thresholdBand->bottomRight->coords(),
                     QPointF(220, y.lower + 0.15 * y.size()));
        }
    }

    void clearAllResets()
    {
        RealtimePlotWidget w;
        w.setRunning(true);
        w.setNearFarThresholds(OptDouble(30.0), OptDouble(80.0));
        for (int i = 0; i < 5; ++i)
            w.appendFrame(waveform(3000), infoFor(waveform(3000)));
        w.rawPlot->xAxis->setRange(100, 200);
        w.rawPlot->yAxis->setRange(0, 1000);
        // Setting the y range by hand turns autoY off, which clearAll must undo.
        QVERIFY(!w.autoY);

        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        w.clearAll();
        // clearAll emits selectionChanged once even though nothing was selected.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(xRange(w), QCPRange(0, 510));
        QCOMPARE(yRange(w), QCPRange(0, 4096));
        QCOMPARE(w.vDivChip->text(), QStringLiteral("V/div  512"));
        QCOMPARE(w.frameHistory.size(), 0);
        QVERIFY(w.currentFrame.isEmpty());
        QCOMPARE(infoValues(w), dashes());
        // Running state and thresholds survive a reset.
        QCOMPARE(w.statusChip->text(), QStringLiteral("● RUN"));
        w.flushUpdates();
        QVERIFY(w.thresholdBand->visible());
        QVERIFY(!w.peakLine->visible());

        // The next frame records a peak at once and rescales: 600 / 0.8 = 750 -> 1024.
        w.appendFrame(waveform(600), {});
        // The peak is recorded at once after clearAll, even though earlier frames arrived within
        // the same second.
        QCOMPARE(w.peakHistory.size(), 1);
        QCOMPARE(yRange(w), QCPRange(0, 1024));
    }

    void historyKeepsLatest1600()
    {
        RealtimePlotWidget w;
        // 1601 one-sample frames each hold their own index. Frame 0 is dropped, so 1 leads and
        // 1600 ends the history.
        for (int i = 0; i < 1601; ++i)
            w.appendFrame(QVector<double>{double(i)}, {});
        QCOMPARE(w.frameHistory.size(), 1600);
        QCOMPARE(w.frameHistory.first(), QVector<double>{1.0});
        QCOMPARE(w.frameHistory.last(), QVector<double>{1600.0});
        // A frame of another length is kept as it came.
        w.appendFrame(waveform(900, 50, 77), {});
        QCOMPARE(w.frameHistory.size(), 1600);
        QCOMPARE(w.frameHistory.last().size(), 77);
    }

    void redrawsOnlyOnTick()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w));
        int replots = 0;
        // Counts replots of the raw plot only. The window is already settled, so earlier ticks are
        // not counted.
        connect(w.rawPlot, &QCustomPlot::afterReplot, this, [&replots]() { ++replots; });
        QSignalSpy selection(&w, &RealtimePlotWidget::selectionChanged);

        for (int i = 0; i < 10; ++i)
            w.appendFrame(waveform(1000 + i), infoFor(waveform(1000 + i)));
        QCOMPARE(replots, 0);
        // The panel's values change at once, not at the tick.
        QCOMPARE(infoValues(w).at(2), QStringLiteral("320.457"));

        QTRY_COMPARE(replots, 1);
        QTest::qWait(250); // idle ticks redraw nothing
        QCOMPARE(replots, 1);
        // Without selected points frames never raise the selection signal.
        QCOMPARE(selection.count(), 0);
    }

    void autoScaleLevel_data()
    {
        QTest::addColumn<QList<double>>("peaks");
        QTest::addColumn<double>("level");
        QTest::addColumn<QString>("vText");
        // The level is the smallest of 512, 1024, 2048 and 4096 that is not below the mean
        // recorded peak / 0.8. So 400 → 500 → 512, 410 → 512.5 → 1024, 1638.4 → 2048 → 2048, and
        // 1639 → 4096, and higher means stay at 4096. A negative peak counts as 0 → 512. One 4000
        // and eight 10s average 453.3, and 453.3 / 0.8 = 566.7 → 1024.
        QTest::newRow("mean 400") << QList<double>{400} << 512.0 << "V/div  64.0";
        QTest::newRow("mean 400 of two") << QList<double>{300, 500} << 512.0 << "V/div  64.0";
        QTest::newRow("mean 410") << QList<double>{410} << 1024.0 << "V/div  128";
        QTest::newRow("mean 1638.4") << QList<double>{1638.4} << 2048.0 << "V/div  256";
        QTest::newRow("mean 1639") << QList<double>{1639} << 4096.0 << "V/div  512";
        QTest::newRow("beyond range") << QList<double>{100000} << 4096.0 << "V/div  512";
        QTest::newRow("negative samples peak at 0") << QList<double>{-50} << 512.0 << "V/div  64.0";
        QTest::newRow("falls back down") << QList<double>{4000, 10, 10, 10, 10, 10, 10, 10, 10}
                                         << 1024.0 << "V/div  128";
    }

    void autoScaleLevel()
    {
        QFETCH(QList<double>, peaks);
        QFETCH(double, level);
        QFETCH(QString, vText);
        RealtimePlotWidget w;
        appendPeaks(w, peaks);
        QCOMPARE(w.peakHistory.size(), peaks.size());
        QVERIFY(w.peakHistory.last() >= 0);
        QCOMPARE(yRange(w), QCPRange(0, level)); // rescaled at once, not at the tick
        QCOMPARE(w.vDivChip->text(), vText);
        QVERIFY(w.redrawPending);
    }

    void peakRecordedOncePerSecond()
    {
        RealtimePlotWidget w;
        w.appendFrame(QVector<double>(), {}); // an empty frame records nothing
        QCOMPARE(w.peakHistory.size(), 0);

        // Two frames 500 ms apart record one peak. A machine stalled for a second between them
        // proves nothing, so such a pair is tried again.
        bool judged = false;
        for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
            w.clearAll();
            QElapsedTimer gap;
            gap.start();
            w.appendFrame(QVector<double>(512, 600.0), {});
            QTest::qWait(500);
            w.appendFrame(QVector<double>(512, 3000.0), {});
            // A gap of a second or more could let both frames record, so that attempt is not
            // judged.
            if (gap.elapsed() >= 1000)
                continue;
            judged = true;
            QCOMPARE(w.peakHistory, QVector<double>{600.0});
            QCOMPARE(yRange(w), QCPRange(0, 1024)); // 600 / 0.8 = 750
        }
        QVERIFY2(judged, "no pair of frames less than a second apart");

        // A second after the recorded peak the next frame records one.
        QTest::qWait(1100);
        w.appendFrame(QVector<double>(512, 3000.0), {});
        QCOMPARE(w.peakHistory, (QVector<double>{600.0, 3000.0}));
    }

    void peakHistoryKeeps60()
    {
        RealtimePlotWidget w;
        QList<double> peaks;
        // 61 forced peaks, 1 to 61, overflow the 60 kept, so 1 is dropped.
        for (int i = 1; i <= 61; ++i)
            peaks << i;
        appendPeaks(w, peaks);
        QCOMPARE(w.peakHistory.size(), 60);
        QCOMPARE(w.peakHistory.first(), 2.0);
        QCOMPARE(w.peakHistory.last(), 61.0);
    }

    void manualScaleUntilDoubleClick()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w));
        appendPeaks(w, {400});
        QCOMPARE(yRange(w), QCPRange(0, 512));

        // The user zooms: manual until a double click, peaks no longer rescale.
        w.rawPlot->xAxis->setRange(100, 300);
        // Setting either axis range by hand turns autoY off and adds the manual suffix, and later
        // peaks leave the range alone.
        w.rawPlot->yAxis->setRange(0, 3000);
        QVERIFY(!w.autoY);
        QVERIFY(w.vDivChip->text().endsWith(QStringLiteral("  手动")));
        appendPeaks(w, {400, 400});
        QCOMPARE(yRange(w), QCPRange(0, 3000));

        // A double click restores autoY, the full x range and the auto level from the mean peak:
        // 400 → 512, V/div 64.0.
        QTest::mouseDClick(w.rawPlot, Qt::LeftButton, {}, w.rawPlot->rect().center());
        QVERIFY(w.autoY);
        QCOMPARE(xRange(w), QCPRange(0, 510));
        QCOMPARE(yRange(w), QCPRange(0, 512));
        QCOMPARE(w.vDivChip->text(), QStringLiteral("V/div  64.0"));

        // Without any peak a double click gives the full range.
        w.clearAll();
        w.rawPlot->yAxis->setRange(0, 100);
        QTest::mouseDClick(w.rawPlot, Qt::LeftButton, {}, w.rawPlot->rect().center());
        QCOMPARE(yRange(w), QCPRange(0, 4096));
        QCOMPARE(w.vDivChip->text(), QStringLiteral("V/div  512"));
    }

    // A frame of n ≥ 2 samples draws n − 1 points, one sample draws one point, and an empty frame
    // shows the 511-point flat line. The peak line marks the first maximum over every sample,
    // including the undrawn last one, and spans the current y range.
    void rawView_data()
    {
        QTest::addColumn<QVector<double>>("frame");
        QTest::addColumn<int>("points");
        QTest::addColumn<int>("peakX"); // -1: no peak line
        QVector<double> lastIsMax(512, 10.0);
        lastIsMax[511] = 4000;
        QVector<double> tie(512, 10.0);
        tie[200] = 900;
        tie[100] = 900;
        QTest::newRow("512 samples, max at the last") << lastIsMax << 511 << 511;
        QTest::newRow("tie takes the first") << tie << 511 << 100;
        QTest::newRow("two samples") << QVector<double>{3, 9} << 1 << 1;
        QTest::newRow("one sample") << QVector<double>{5} << 1 << 0;
        QTest::newRow("empty frame") << QVector<double>() << 511 << -1;
    }

    void rawView()
    {
        QFETCH(QVector<double>, frame);
        QFETCH(int, points);
        QFETCH(int, peakX);
        RealtimePlotWidget w;
        // A frame with a peak of 2000 is drawn first, so each row checks that earlier data is
        // replaced.
        w.appendFrame(waveform(2000), {});
        w.flushUpdates();
        w.appendFrame(frame, infoFor(frame));
        w.flushUpdates();
        const QCPGraph *graph = w.rawPlot->graph(0);
        QCOMPARE(graph->dataCount(), points);
        QCOMPARE(graph->data()->at(points - 1)->key, double(points - 1));
        if (!frame.isEmpty())
            QCOMPARE(graph->data()->at(0)->value, frame.first());
        QCOMPARE(w.peakLine->visible(), peakX >= 0);
        if (peakX >= 0) {
            QCOMPARE(w.peakLine->start->coords(), QPointF(peakX, yRange(w).lower));
            QCOMPARE(w.peakLine->end->coords(), QPointF(peakX, yRange(w).upper));
        }
        // Redraws replace items and graphs rather than adding to them.
        QCOMPARE(w.rawPlot->itemCount(), 4);
        QCOMPARE(w.rawPlot->graphCount(), 1);
    }

    void infoPanelStaysInCorner()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w, QSize(900, 600)));
        w.appendFrame(waveform(3000), infoFor(waveform(3000)));
        auto *panel = w.infoPanel;
        auto inCorner = [&]() {
            // The panel sits 10 px from the raw plot's right and top edges.
            return panel->x() == w.rawPlot->width() - panel->width() - 10 && panel->y() == 10;
        };
        QTRY_VERIFY(inCorner());
        w.resize(1300, 800);
        // Waits for the layout to widen the plot before checking the corner again.
        QTRY_VERIFY(w.rawPlot->width() > 1000);
        QTRY_VERIFY(inCorner());
    }

    // A value that widens the panel pushes it past the corner; the next tick puts it back, and
    // again when it narrows.
    void infoPanelBackInCornerAfterWideValue()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w, QSize(900, 600)));
        auto *panel = w.infoPanel;
        auto inCorner = [&]() {
            return panel->x() == w.rawPlot->width() - panel->width() - 10 && panel->y() == 10;
        };
        const QVector<double> frame = waveform(3000);
        w.appendFrame(frame, infoFor(frame));
        QTRY_VERIFY(inCorner());
        const int narrow = panel->width();

        QVariantMap wide = infoFor(frame);
        // A huge xc widens the value text, and so the panel, by more than 50 px at once.
        wide.insert("xc", 1e30);
        w.appendFrame(frame, wide);
        QVERIFY(panel->width() > narrow + 50);
        QTRY_VERIFY(inCorner());

        w.appendFrame(frame, infoFor(frame));
        QCOMPARE(panel->width(), narrow);
        QTRY_VERIFY(inCorner());
    }

    void pixelRatioFollowsScreen()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w));
        for (QCustomPlot *p : {w.rawPlot, w.yChangePlot, w.variancePlot})
            p->setBufferDevicePixelRatio(3.0);
        QWindow *handle = w.window()->windowHandle();
        QVERIFY(handle);
        // Emitting screenChanged by hand runs the widget's screen handling without a second
        // display. Each plot's buffer ratio must then match the widget's again.
        emit handle->screenChanged(handle->screen());
        for (QCustomPlot *p : {w.rawPlot, w.yChangePlot, w.variancePlot})
            QCOMPARE(p->bufferDevicePixelRatio(), w.devicePixelRatioF());
    }

    void screenshot()
    {
        RealtimePlotWidget w;
        QVERIFY(showSettled(w, QSize(1150, 820)));
        w.setRunning(true);
        w.setNearFarThresholds(OptDouble(30.0), OptDouble(80.0));
        const QVector<double> frame = waveform(3021);
        w.appendFrame(frame, infoFor(frame));
        int replots = 0;
        connect(w.rawPlot, &QCustomPlot::afterReplot, this, [&replots]() { ++replots; });
        // Waits for the first tick's replot and for the panel to be placed before grabbing.
        QTRY_VERIFY(replots > 0);
        QTRY_VERIFY(w.infoPanel->x() > 0);
        // Saved where artefactPath points; only a non-empty file is required.
        const QString path = artefactPath(QStringLiteral("realtime_plot.png"));
        QVERIFY(w.grab().save(path));
        QVERIFY(QFileInfo(path).size() > 0);
    }
};

QTEST_MAIN(TestRealtimePlotWidget)
#include "tst_RealtimePlotWidget.moc"
