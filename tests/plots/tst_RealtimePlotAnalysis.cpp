/*
 * Drives RealtimePlotWidget's point analysis through its public members. Frames go in through
 * appendFrame, and positions are picked with addPoint, removeSelectedPoint or real clicks. Each
 * selected position keeps a PointSeries that is rebuilt from the frame history and then follows
 * new frames. Redraws and selectionChanged are deferred: calls set redrawPending and
 * selectionPending, and flushUpdates or the widget's tick draws and clears them, so tests that
 * inspect plots call flushUpdates first. The helpers build frames whose per-position values are
 * known exactly, plus a reference variance to compare against.
 */
#include "plots/RealtimePlotWidget.h"

#include "common/AppStyle.h"
#include "plots/PlotStyle.h"
#include "support/DialogTestUtil.h"

#include <qcustomplot.h>

#include <QtTest>

#include <cmath>

// Registered so QCPRange can serve as a QTest data column in analysisPlotRanges_data.
Q_DECLARE_METATYPE(QCPRange)

namespace {

// A 512-sample frame whose sample x is x * 2 + offset, so every position's history is
// known exactly: position x over frames 0, 1, 2, ... reads 2x + offset(frame).
QVector<double> ramp(double offset, int n = 512)
{
    QVector<double> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = i * 2 + offset;
    return s;
}

// A waveform with a peak, for pictures.
QVector<double> waveform(double peak, int frame)
{
    QVector<double> s(512);
    for (int i = 0; i < s.size(); ++i) {
        // d is the distance from a peak near sample 320, which wobbles by up to 3 samples from
        // frame to frame, measured in units of 7 samples. The result is a ripple of ±25 around 160
        // plus a Gaussian bump that reaches the peak plus the ripple at its centre.
        const double d = (i - 320 - 3 * std::sin(frame * 0.3)) / 7.0;
        s[i] = 160 + 25 * std::sin(i * 0.37 + frame) + (peak - 160) * std::exp(-0.5 * d * d);
    }
    return s;
}

// Divides by n rather than n − 1, as PointSeries does. For {49, 1020}: the mean is 534.5, each
// deviation is 485.5, and the variance is 235710.25.
double populationVariance(const QVector<double> &v)
{
    double mean = 0;
    for (double x : v)
        mean += x;
    mean /= v.size();
    double acc = 0;
    for (double x : v)
        acc += (x - mean) * (x - mean);
    return acc / v.size();
}

} // namespace

class TestRealtimePlotAnalysis : public QObject
{
    Q_OBJECT

    static bool showSettled(RealtimePlotWidget &w, QSize size = QSize(1100, 800))
    {
        w.resize(size);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            return false;
        // Returns false if the window never shows, or if the pending flags are not both cleared
        // within qWaitFor's default timeout. Clicks then land on a laid-out, drawn plot.
        return QTest::qWaitFor([&w]() { return !w.redrawPending && !w.selectionPending; });
    }

    // Maps sample x to the pixel column under it, at the vertical middle of the current y range,
    // so a click there falls inside the axis rect whatever the zoom.
    static QPoint pixelOfSample(RealtimePlotWidget &w, double x)
    {
        w.rawPlot->replot(); // the axis rect's geometry as laid out now
        const QCPRange yr = w.rawPlot->yAxis->range();
        return QPoint(qRound(w.rawPlot->xAxis->coordToPixel(x)),
                      qRound(w.rawPlot->yAxis->coordToPixel(yr.center())));
    }

private slots:
    void initTestCase()
    {
        // Test mode sends standard paths to test locations. The Fusion style and appStyleSheet are
        // set before any widget is built, so every test's widgets are styled alike.
        QStandardPaths::setTestModeEnabled(true);
        QApplication::setStyle(QStringLiteral("Fusion"));
        qApp->setStyleSheet(appStyleSheet());
    }

    // Rows expect the index clamped to 0 … frameLength − 2, because the last sample is never
    // drawn. For a 512-sample frame, 511 and 4096 land on 510 and −5 lands on 0. Two-sample and
    // one-sample frames both give 0.
    void addPointClamps_data()
    {
        QTest::addColumn<int>("frameLength");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("selected");
        QTest::newRow("inside") << 512 << 200 << 200;
        QTest::newRow("highest plotted sample") << 512 << 510 << 510;
        QTest::newRow("the never-drawn last sample") << 512 << 511 << 510;
        QTest::newRow("far above") << 512 << 4096 << 510;
        QTest::newRow("negative") << 512 << -5 << 0;
        QTest::newRow("two-sample frame") << 2 << 9 << 0;
        QTest::newRow("one-sample frame") << 1 << 9 << 0;
    }

    void addPointClamps()
    {
        QFETCH(int, frameLength);
        QFETCH(int, requested);
        QFETCH(int, selected);
        RealtimePlotWidget w;
        w.appendFrame(ramp(0, frameLength), {});
        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        w.addPoint(requested);
        QCOMPARE(w.selectedPoints, QVector<int>{selected});
        QCOMPARE(w.currentPoint, std::optional<int>(selected));
        QCOMPARE(spy.count(), 1);
        // A new point emits selectionChanged at once and still leaves both pending flags set for
        // the next tick.
        QVERIFY(w.redrawPending && w.selectionPending);
        // The same position again, whatever way it is asked for, changes nothing.
        w.addPoint(selected);
        w.addPoint(requested);
        QCOMPARE(w.selectedPoints, QVector<int>{selected});
        QCOMPARE(spy.count(), 1);
    }

    void addPointBeforeFirstFrameDoesNothing()
    {
        RealtimePlotWidget w;
        // flushUpdates before any frame must not create a selectable position. addPoint with no
        // frame, or with an empty one, leaves the selection empty and emits nothing.
        w.flushUpdates();
        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        w.addPoint(100);
        QVERIFY(w.selectedPoints.isEmpty());
        QVERIFY(!w.currentPoint);
        QCOMPARE(spy.count(), 0);
        // An empty frame holds nothing to select either.
        w.appendFrame({}, {});
        w.addPoint(100);
        QVERIFY(w.selectedPoints.isEmpty());
    }

    void selectionStaysSortedAndFirstStaysCurrent()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        // Points arrive out of order, yet selectedPoints and the pointSeries keys come out sorted.
        // currentPoint stays on 200, the first point added.
        for (int x : {200, 50, 300, 100})
            w.addPoint(x);
        QCOMPARE(w.selectedPoints, (QVector<int>{50, 100, 200, 300}));
        QCOMPARE(w.currentPoint, std::optional<int>(200));
        QCOMPARE(w.pointSeries.keys(), (QList<int>{50, 100, 200, 300}));
    }

    void removeSelectedPoint_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<QVector<int>>("removals");
        QTest::addColumn<QVector<int>>("remaining");
        // An int column cannot hold std::optional, so −1 stands for no current point and is mapped
        // back to std::nullopt in the comparison.
        QTest::addColumn<int>("newCurrent"); // -1: none
        QTest::addColumn<int>("emissions");
        QTest::newRow("current moves to the first") << 100 << QVector<int>{100}
                                                    << QVector<int>{50, 200} << 50 << 1;
        QTest::newRow("other point, current stays") << 100 << QVector<int>{200}
                                                    << QVector<int>{50, 100} << 100 << 1;
        QTest::newRow("not selected: nothing") << 100 << QVector<int>{77}
                                               << QVector<int>{50, 100, 200} << 100 << 0;
        // Removing 50 keeps 200 current, removing 200 moves current to the first remaining point
        // (100), and removing 100 leaves none. That is three emissions in all.
        QTest::newRow("all removed: no current") << 200 << QVector<int>{50, 200, 100}
                                                 << QVector<int>{} << -1 << 3;
    }

    void removeSelectedPoint()
    {
        QFETCH(int, current);
        QFETCH(QVector<int>, removals);
        QFETCH(QVector<int>, remaining);
        QFETCH(int, newCurrent);
        QFETCH(int, emissions);
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        for (int x : {50, 100, 200})
            w.addPoint(x);
        // currentPoint is set directly, then flushUpdates and clearing both flags give a quiet
        // start, so the spy and redrawPending reflect only the removals.
        w.currentPoint = current;
        w.flushUpdates();
        w.redrawPending = w.selectionPending = false;

        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        for (int x : removals)
            w.removeSelectedPoint(x);
        QCOMPARE(w.selectedPoints, remaining);
        QCOMPARE(w.pointSeries.keys(), remaining.toList());
        QCOMPARE(w.currentPoint, newCurrent < 0 ? std::nullopt : std::optional<int>(newCurrent));
        QCOMPARE(spy.count(), emissions);
        QCOMPARE(w.redrawPending, emissions > 0);
    }

    // The series of a point added late is built from the frame history, then follows
    // the frames; a window change rebuilds it with the new length.
    void seriesFollowsHistoryAndFrames()
    {
        RealtimePlotWidget w;
        for (int f = 0; f < 30; ++f)
            w.appendFrame(ramp(f), {});
        w.addPoint(10); // position 10 reads 20 + f
        QVector<double> expected;
        for (int f = 0; f < 30; ++f)
            expected << 20 + f;
        QCOMPARE(w.pointSeries.value(10).values, expected);
        // The default window of 100 exceeds the 30 frames, so every variance so far covers the
        // whole series, and the next one covers all 31 values.
        QCOMPARE(w.pointSeries.value(10).window, 100);

        w.appendFrame(ramp(1000), {});
        expected << 1020;
        QCOMPARE(w.pointSeries.value(10).values, expected);
        QCOMPARE(w.pointSeries.value(10).variances.last(), populationVariance(expected));

        w.varianceWindow = 2;
        // recomputeAll rebuilds each series from the frame history with the new window and keeps
        // the values. The last variance now covers only 49 and 1020.
        w.recomputeAll();
        QCOMPARE(w.pointSeries.value(10).window, 2);
        QCOMPARE(w.pointSeries.value(10).values, expected);
        QCOMPARE(w.pointSeries.value(10).variances.last(), populationVariance({49, 1020}));
    }

    void windowChangeRebuildsFromFullHistory()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        w.addPoint(7);
        w.addPoint(300);
        for (int f = 1; f < 1700; ++f)
            w.appendFrame(ramp(std::fmod(f * 13.0, 97.0)), {});
        for (int x : {7, 300})
            QCOMPARE(w.pointSeries.value(x).values.size(), 1600);

        w.varianceWindow = 10;
        w.recomputeAll();
        for (int x : {7, 300}) {
            const PointSeries s = w.pointSeries.value(x);
            QCOMPARE(s.values.size(), 1600);
            QCOMPARE(s.variances.size(), 1600);
            QCOMPARE(s.window, 10);
            // The oldest kept value comes from frame 100 of 1700.
            QCOMPARE(s.values.first(), 2 * x + std::fmod(100 * 13.0, 97.0));
            // Indices 0 to 9 check the shorter windows at the start, which hold i + 1 values.
            // Indices 10 and 1599 check full windows of 10.
            for (int i : {0, 5, 9, 10, 1599}) {
                const int from = std::max(0, i - 9);
                QVERIFY(std::abs(s.variances.at(i)
                                 - populationVariance(s.values.mid(from, i - from + 1)))
                        < 1e-9);
            }
        }
    }

    void pointBeyondShortFrameSkipsIt()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        w.addPoint(300);
        // A 200-sample frame has no position 300, so the series skips that frame rather than
        // recording a value. The stats row reports current_y as null, and the variance of the
        // single value 600 is 0.
        w.appendFrame(ramp(1, 200), {});
        QCOMPARE(w.pointSeries.value(300).values, (QVector<double>{600}));
        QVariantMap row = w.selectedPointStats().value(0).toMap();
        QCOMPARE(row.value("x_index").toInt(), 300);
        QVERIFY(row.value("current_y").isNull());
        QCOMPARE(row.value("variance").toDouble(), 0.0);
        w.appendFrame(ramp(2), {});
        QCOMPARE(w.pointSeries.value(300).values, (QVector<double>{600, 602}));
        row = w.selectedPointStats().value(0).toMap();
        QCOMPARE(row.value("current_y").toDouble(), 602.0);
        // Values 600 and 602 have mean 601, so the population variance is (1 + 1) / 2 = 1.
        QCOMPARE(row.value("variance").toDouble(), 1.0);
    }

    void statsWithoutCurrentFrame()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        w.addPoint(5);
        w.addPoint(9);
        // An empty current frame leaves current_y invalid for every row. The variance still comes
        // from each series, which holds one value, so it is 0.
        w.appendFrame({}, {});
        const QVariantList stats = w.selectedPointStats();
        QCOMPARE(stats.size(), 2);
        for (const QVariant &entry : stats) {
            const QVariantMap row = entry.toMap();
            QVERIFY(!row.value("current_y").isValid());
            QCOMPARE(row.value("variance").toDouble(), 0.0);
        }
        QCOMPARE(stats.at(1).toMap().value("x_index").toInt(), 9);
        // A point added by hand without a series yet has no variance either.
        w.selectedPoints.append(11);
        // Appending to selectedPoints bypasses addPoint, so no series exists for 11 and its
        // variance entry is left invalid.
        QVERIFY(!w.selectedPointStats().at(2).toMap().value("variance").isValid());
    }

    void clearAllDropsSelectionKeepsSettings()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        w.addPoint(20);
        w.varianceWindow = 33;
        w.showVariance = true;
        // clearAll drops the points, the series and the current point, but keeps the window length
        // and the plot visibility set by the user.
        w.clearAll();
        QVERIFY(w.selectedPoints.isEmpty());
        QVERIFY(w.pointSeries.isEmpty());
        QVERIFY(!w.currentPoint);
        QCOMPARE(w.varianceWindow, 33);
        QVERIFY(w.showVariance);
    }

    // Real mouse presses on the shown raw plot.
    void clickOnRawPlot_data()
    {
        QTest::addColumn<bool>("yChange");
        QTest::addColumn<bool>("variance");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("selects");
        // A left click selects only while at least one analysis plot is shown; a right click never
        // selects.
        QTest::newRow("variance shown, left") << false << true << int(Qt::LeftButton) << true;
        QTest::newRow("y-change shown, left") << true << false << int(Qt::LeftButton) << true;
        QTest::newRow("both hidden, left") << false << false << int(Qt::LeftButton) << false;
        QTest::newRow("variance shown, right") << false << true << int(Qt::RightButton) << false;
    }

    void clickOnRawPlot()
    {
        QFETCH(bool, yChange);
        QFETCH(bool, variance);
        QFETCH(int, button);
        QFETCH(bool, selects);
        RealtimePlotWidget w;
        w.showYChange = yChange;
        w.showVariance = variance;
        w.appendFrame(waveform(3000, 0), {});
        QVERIFY(showSettled(w));
        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        // A real press at the pixel over sample 200 goes through the plot's mouse handling. The
        // spy expects one emission exactly when a point gets selected.
        QTest::mouseClick(w.rawPlot, Qt::MouseButton(button), {}, pixelOfSample(w, 200));
        QCOMPARE(w.selectedPoints, selects ? QVector<int>{200} : QVector<int>{});
        QCOMPARE(spy.count(), selects ? 1 : 0);
        if (!selects)
            return;
        // After a zoom the click still picks the sample under the pointer.
        w.rawPlot->xAxis->setRange(400, 450);
        w.rawPlot->replot();
        QTest::mouseClick(w.rawPlot, Qt::LeftButton, {}, pixelOfSample(w, 432));
        QCOMPARE(w.selectedPoints, (QVector<int>{200, 432}));
    }

    // While points are selected every frame raises the selection flag, but the signal
    // leaves at most once per 200 ms however fast the frames come.
    void selectionSignalIsThrottled()
    {
        RealtimePlotWidget w;
        w.appendFrame(ramp(0), {});
        w.addPoint(100);
        QSignalSpy spy(&w, &RealtimePlotWidget::selectionChanged);
        QElapsedTimer clock;
        clock.start();
        int frames = 0;
        // Runs for at least 400 frames and until two emissions, sleeping 1 ms per frame so real
        // time passes. The 20 s check fails the test instead of looping forever.
        while (frames < 400 || spy.count() < 2) {
            w.appendFrame(ramp(frames % 7), {});
            ++frames;
            QCoreApplication::processEvents();
            QTest::qSleep(1);
            QVERIFY2(clock.elapsed() < 20000, "no throttled emission within 20 s");
        }
        // Each emission after the first needs 200 ms since the one before it.
        QVERIFY2(spy.count() <= 1 + clock.elapsed() / 200,
                 qPrintable(QStringLiteral("%1 emissions in %2 ms for %3 frames")
                                .arg(spy.count())
                                .arg(clock.elapsed())
                                .arg(frames)));
        // If every frame emitted, the count would match the frames; staying under a quarter of
        // them rules that out.
        QVERIFY(spy.count() < frames / 4);

        // Once the frames stop, the last pending change still goes out, then all is quiet.
        QTRY_VERIFY(!w.selectionPending);
        // settled is the count after the pending change has gone out. A 300 ms wait, longer than
        // one 200 ms interval, must add nothing.
        const int settled = spy.count();
        QTest::qWait(300);
        QCOMPARE(spy.count(), settled);
    }

    // What one tick draws with three points and both analysis plots shown.
    void renderWithThreePoints()
    {
        RealtimePlotWidget w;
        QVector<double> flat(512, 500.0);
        // Points 40, 200 and 480 are added after one frame, and five more frames follow, so each
        // series holds six values of 500.
        w.appendFrame(flat, {});
        for (int x : {40, 200, 480})
            w.addPoint(x);
        for (int f = 0; f < 5; ++f)
            w.appendFrame(flat, {});
        w.showYChange = true;
        w.showVariance = true;
        w.flushUpdates();

        // Four items are always present. Each selected point adds two items, and one scatter graph
        // per point joins the waveform graph.
        QCOMPARE(w.rawPlot->itemCount(), 4 + 3 * 2);
        QCOMPARE(w.rawPlot->graphCount(), 1 + 3);
        // The first point's items sit at 4 and 5, so item 5 is the label of x=40, anchored at the
        // sample's value 500.
        auto *label = qobject_cast<QCPItemText *>(w.rawPlot->item(5));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("x=40"));
        QCOMPARE(label->position->coords(), QPointF(40, 500));
        // Graphs follow the sorted selection, so graph 3 belongs to x=480 and takes the graphColor
        // of the position, not of its order.
        QCOMPARE(w.rawPlot->graph(3)->scatterStyle().brush().color(), graphColor(480));
        QCOMPARE(w.rawPlot->graph(3)->data()->at(0)->key, 480.0);

        // The y-change plot shows the current point only; constant 500 spans 499..501.
        QCOMPARE(w.yChangePlot->graphCount(), 1);
        // Only x=40 is plotted, since it was added first and stays current. Its six values give
        // keys 0..5.
        QCOMPARE(w.yChangePlot->graph(0)->name(), QStringLiteral("x=40"));
        QCOMPARE(w.yChangePlot->graph(0)->pen().color(), graphColor(40));
        QCOMPARE(w.yChangePlot->graph(0)->dataCount(), 6);
        QCOMPARE(w.yChangePlot->yAxis->range(), QCPRange(499, 501));
        QCOMPARE(w.yChangePlot->xAxis->range(), QCPRange(0, 5));

        // The variance plot shows all three; all zero spans -1e-6..1e-6.
        QCOMPARE(w.variancePlot->graphCount(), 3);
        QCOMPARE(w.variancePlot->graph(2)->name(), QStringLiteral("x=480"));
        QCOMPARE(w.variancePlot->graph(1)->pen().color(), graphColor(200));
        QCOMPARE(w.variancePlot->yAxis->range(), QCPRange(-1e-6, 1e-6));
        QCOMPARE(w.variancePlot->xAxis->range(), QCPRange(0, 5));

        // Renders do not pile markers up.
        w.appendFrame(flat, {});
        w.flushUpdates();
        QCOMPARE(w.rawPlot->itemCount(), 10);
        QCOMPARE(w.rawPlot->graphCount(), 4);

        // With both analysis plots hidden no marker is drawn and they stay hidden.
        w.showYChange = false;
        w.showVariance = false;
        w.appendFrame(flat, {});
        w.flushUpdates();
        QCOMPARE(w.rawPlot->itemCount(), 4);
        QCOMPARE(w.rawPlot->graphCount(), 1);
        QVERIFY(w.yChangePlot->isHidden());
        QVERIFY(w.variancePlot->isHidden());
    }

    // The trend y range spans the values with a margin of 10 % of their spread, but at least 1: 7
    // alone gives 6..8. The variance y range adds 10 % of its spread with no minimum. Both key
    // axes run 0..n − 1 and are never narrower than 0..1.
    void analysisPlotRanges_data()
    {
        QTest::addColumn<QVector<double>>("values"); // sample 10 of successive frames
        QTest::addColumn<int>("window");
        QTest::addColumn<QCPRange>("trendY");
        QTest::addColumn<QCPRange>("varianceY");
        QTest::addColumn<QCPRange>("keys");
        // 0..100: margin 10; variances (window 2) 0, 2500 -> margin 250.
        QTest::newRow("two values") << QVector<double>{0, 100} << 2 << QCPRange(-10, 110)
                                    << QCPRange(-250, 2750) << QCPRange(0, 1);
        // A single value: both key axes still span 0..1.
        QTest::newRow("one value") << QVector<double>{7} << 100 << QCPRange(6, 8)
                                   << QCPRange(-1e-6, 1e-6) << QCPRange(0, 1);
        // 1, 2, 3 window 3: variances 0, 0.25, 2/3; small spread keeps margin 1 for y.
        QTest::newRow("small spread") << QVector<double>{1, 2, 3} << 3 << QCPRange(0, 4)
                                      << QCPRange(-2.0 / 30, 2.0 / 3 + 2.0 / 30)
                                      << QCPRange(0, 2);
    }

    void analysisPlotRanges()
    {
        QFETCH(QVector<double>, values);
        QFETCH(int, window);
        QFETCH(QCPRange, trendY);
        QFETCH(QCPRange, varianceY);
        QFETCH(QCPRange, keys);
        RealtimePlotWidget w;
        w.varianceWindow = window;
        w.showYChange = w.showVariance = true;
        for (double v : values) {
            // Sample 10 carries the value and all others are 0. The point is added after the first
            // frame, so its series starts from history and then follows the later frames.
            QVector<double> frame(512, 0.0);
            frame[10] = v;
            w.appendFrame(frame, {});
            if (w.selectedPoints.isEmpty())
                w.addPoint(10);
        }
        w.flushUpdates();
        // Ranges such as 2/30 are not exact in binary, so they are compared within 1e-9.
        auto near = [](const QCPRange &a, const QCPRange &b) {
            return std::abs(a.lower - b.lower) < 1e-9 && std::abs(a.upper - b.upper) < 1e-9;
        };
        QVERIFY(near(w.yChangePlot->yAxis->range(), trendY));
        QVERIFY(near(w.yChangePlot->xAxis->range(), keys));
        QVERIFY2(near(w.variancePlot->yAxis->range(), varianceY),
                 qPrintable(QStringLiteral("%1..%2").arg(w.variancePlot->yAxis->range().lower)
                                .arg(w.variancePlot->yAxis->range().upper)));
        QVERIFY(near(w.variancePlot->xAxis->range(), keys));
    }

    void analysisPlotsWithoutData()
    {
        RealtimePlotWidget w;
        w.showYChange = w.showVariance = true;
        // With both plots switched on but no point selected, the plots still show, empty, with
        // fallback ranges: 0..1 by −1..1, and ±1e-6 for variance.
        w.flushUpdates();
        QCOMPARE(w.yChangePlot->graphCount(), 0);
        QCOMPARE(w.yChangePlot->xAxis->range(), QCPRange(0, 1));
        QCOMPARE(w.yChangePlot->yAxis->range(), QCPRange(-1, 1));
        QCOMPARE(w.variancePlot->graphCount(), 0);
        QCOMPARE(w.variancePlot->yAxis->range(), QCPRange(-1e-6, 1e-6));
        QVERIFY(!w.yChangePlot->isHidden());
        QVERIFY(!w.variancePlot->isHidden());
    }

    void screenshotTwoPoints()
    {
        RealtimePlotWidget w;
        // Run state, thresholds and info maps fill the chips, the band and the panel, so the
        // picture shows the whole widget in use.
        w.setRunning(true);
        w.setNearFarThresholds(30.0, 80.0);
        w.showYChange = w.showVariance = true;
        for (int f = 0; f < 120; ++f) {
            const QVector<double> frame = waveform(2800 + 150 * std::sin(f * 0.2), f);
            w.appendFrame(frame, {{"y_max", *std::max_element(frame.cbegin(), frame.cend())},
                                  {"y_fit_xc", 2871.5}, {"xc", 320.25}, {"pos_lut", 123456},
                                  {"sens", 40}, {"aese", 7}});
            // Points are added after the first frame, so their series start from history and then
            // run through 120 frames of a moving peak.
            if (f == 0) {
                w.addPoint(300);
                w.addPoint(330);
            }
        }
        QVERIFY(showSettled(w, QSize(1150, 860)));
        // One more frame after showing makes the tick draw at the final size before the grab, and
        // the 100 ms wait lets painting finish.
        w.appendFrame(waveform(2900, 120), {{"y_max", 2900.0}, {"xc", 320.25}, {"sens", 40}});
        QTRY_VERIFY(!w.redrawPending);
        QTest::qWait(100);
        QVERIFY(!w.yChangePlot->isHidden());
        QVERIFY(!w.variancePlot->isHidden());
        QVERIFY(!saveScreenshot(&w, QStringLiteral("realtime_plot_two_points")).isEmpty());
    }
};

QTEST_MAIN(TestRealtimePlotAnalysis)
#include "tst_RealtimePlotAnalysis.moc"
