// Cost of the realtime plot's refresh tick and of its frame intake.
// Run offscreen: QT_QPA_PLATFORM=offscreen ./bench_plot [--shots DIR]
// With --shots the widget is saved after the plain and after the analysis ticks
// (plot_plain.png, plot_analysis.png), to compare the look before and after a change.

#include "plots/DataAnalysisWindow.h"
#include "plots/DebugInfoPanel.h"
#include "plots/RealtimePlotWidget.h"
#include "plots/StripedLineGraph.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

QVector<double> waveform(QRandomGenerator &rng, double peak, double centre)
{
    QVector<double> s(512);
    for (int i = 0; i < s.size(); ++i) {
        const double d = (i - centre) / 6.0;
        s[i] = 150 + rng.bounded(40) + (peak - 150) * std::exp(-0.5 * d * d);
    }
    return s;
}

QVariantMap infoFor(const QVector<double> &s, int i)
{
    return {{"y_max", *std::max_element(s.cbegin(), s.cend())}, {"y_fit_xc", 2870.25 + i},
            {"xc", 320.4567 + i * 0.01}, {"pos_lut", 123456 + i}, {"sens", 40}, {"aese", 7},
            {"status", QString()}};
}

double mean_of(const QVector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.isEmpty() ? 0 : sum / v.size();
}

// Processor time of the whole process (every thread) in milliseconds.
double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double percentile(QVector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.at(qBound(0, int(p * (v.size() - 1) + 0.5), v.size() - 1));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QRandomGenerator rng(42);
    const QStringList args = QCoreApplication::arguments();
    const int shotsAt = args.indexOf(QStringLiteral("--shots"));
    const QString shotDir = shotsAt > 0 ? args.value(shotsAt + 1) : QString();
    auto shoot = [&shotDir](QWidget &w, const char *name) {
        if (!shotDir.isEmpty())
            w.grab().save(shotDir + QLatin1Char('/') + QLatin1String(name));
    };

    QVector<QVector<double>> frames;
    QVector<QVariantMap> infos;
    for (int i = 0; i < 64; ++i) {
        frames << waveform(rng, 2500 + rng.bounded(800), 300 + rng.bounded(40));
        infos << infoFor(frames.last(), i);
    }

    RealtimePlotWidget widget;
    widget.resize(1500, 900);
    widget.setNearFarThresholds(30.0, 80.0);
    widget.setRunning(true);
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget))
        return 1;
    for (int i = 0; i < 1600; ++i)
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
    QTest::qWait(200);

    QCustomPlot *raw = widget.findChildren<QCustomPlot *>().value(0);
    int replots = 0;
    QObject::connect(raw, &QCustomPlot::afterReplot, [&replots]() { ++replots; });

    // One tick: render the raw plot, the queued replot, and painting the widget.
    const int ticks = 400;
    QVector<double> tickMs;
    QElapsedTimer t;
    for (int i = 0; i < ticks; ++i) {
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
        const int before = replots;
        t.start();
        widget.flushUpdates();
        while (replots == before)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        tickMs << t.nsecsElapsed() / 1e6;
    }

    shoot(widget, "plot_plain.png");

    // Where a tick goes: building the plot's contents, the replot, the widget's paint.
    QVector<double> renderMs, replotMs, paintMs;
    for (int i = 0; i < ticks; ++i) {
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
        t.start();
        widget.flushUpdates();
        renderMs << t.nsecsElapsed() / 1e6;
        t.start();
        raw->replot(QCustomPlot::rpRefreshHint);
        replotMs << t.nsecsElapsed() / 1e6;
        t.start();
        widget.repaint();
        paintMs << t.nsecsElapsed() / 1e6;
        QCoreApplication::processEvents();
    }

    // The same tick with 4 selected points and both analysis plots shown: the raw plot
    // with its markers, the y-change plot and the variance plot of 1600 values each.
    for (int x : {120, 300, 320, 450})
        widget.addPoint(x);
    QCustomPlot *yChange = widget.findChildren<QCustomPlot *>().value(1);
    QCustomPlot *variance = widget.findChildren<QCustomPlot *>().value(2);
    // Both analysis plots are switched on through the analysis window, as a user does.
    DataAnalysisWindow analysis(&widget);
    for (QCheckBox *box : analysis.findChildren<QCheckBox *>())
        box->setChecked(true);
    QTest::qWait(200);
    int analysisReplots = 0;
    QObject::connect(variance, &QCustomPlot::afterReplot, [&analysisReplots]() { ++analysisReplots; });
    QVector<double> pointTickMs, pointRenderMs;
    const quint64 stripedBefore = StripedLineGraph::stripedLineCount();
    const double cpuBefore = processCpuMs();
    for (int i = 0; i < ticks; ++i) {
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
        const int before = replots;
        const int beforeAnalysis = analysisReplots;
        t.start();
        widget.flushUpdates();
        pointRenderMs << t.nsecsElapsed() / 1e6;
        while (replots == before || analysisReplots == beforeAnalysis)
            QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        pointTickMs << t.nsecsElapsed() / 1e6;
    }
    const double pointTickCpuMs = (processCpuMs() - cpuBefore) / ticks;
    const quint64 stripedLines = StripedLineGraph::stripedLineCount() - stripedBefore;
    const bool analysisShown = yChange->isVisible() && variance->isVisible();
    shoot(widget, "plot_analysis.png");

    // Where the analysis tick goes: each plot replotted and painted alone, with its graphs
    // and without them (grid, axes, texts, buffers).
    QVector<double> aloneMs[3][2];
    const QCustomPlot *plots[3] = {raw, yChange, variance};
    for (int p = 0; p < 3; ++p) {
        QCustomPlot *plot = const_cast<QCustomPlot *>(plots[p]);
        for (int hide = 0; hide < 2; ++hide) {
            for (int g = 0; g < plot->graphCount(); ++g)
                plot->graph(g)->setVisible(hide == 0);
            for (int i = 0; i < 100; ++i) {
                t.start();
                plot->replot(QCustomPlot::rpImmediateRefresh);
                aloneMs[p][hide] << t.nsecsElapsed() / 1e6;
            }
        }
        for (int g = 0; g < plot->graphCount(); ++g)
            plot->graph(g)->setVisible(true);
        plot->replot(QCustomPlot::rpImmediateRefresh);
    }

    // The selected points' share of the intake: 4 series appended per frame.
    t.start();
    for (int i = 0; i < 20000; ++i)
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
    const double pointIntakeUs = t.nsecsElapsed() / 1e3 / 20000;
    for (QCheckBox *box : analysis.findChildren<QCheckBox *>())
        box->setChecked(false);
    analysis.clearPoints();
    QCoreApplication::processEvents();

    // Frame intake with a full history.
    const int intakeFrames = 20000;
    t.start();
    for (int i = 0; i < intakeFrames; ++i)
        widget.appendFrame(frames.at(i % frames.size()), infos.at(i % infos.size()));
    const double intakeUs = t.nsecsElapsed() / 1e3 / intakeFrames;

    // The info panel's share of the intake: a panel over a shown plot-sized host.
    QWidget host;
    host.resize(800, 500);
    DebugInfoPanel panel(&host);
    host.show();
    if (!QTest::qWaitForWindowExposed(&host))
        return 1;
    t.start();
    for (int i = 0; i < intakeFrames; ++i)
        panel.setValues(infos.at(i % infos.size()));
    const double panelUs = t.nsecsElapsed() / 1e3 / intakeFrames;

    double sum = 0;
    for (double v : tickMs)
        sum += v;
    const double mean = sum / ticks;
    std::printf("redraw tick at 1500x900, history 1600 frames, %d ticks\n", ticks);
    std::printf("  mean %.2f ms  median %.2f ms  p95 %.2f ms  max %.2f ms\n", mean,
                percentile(tickMs, 0.5), percentile(tickMs, 0.95),
                *std::max_element(tickMs.cbegin(), tickMs.cend()));
    std::printf("  share of the 33 ms budget: mean %.1f %%  p95 %.1f %%\n", mean / 33.0 * 100,
                percentile(tickMs, 0.95) / 33.0 * 100);
    std::printf("  of which: contents %.2f ms, replot %.2f ms, widget paint %.2f ms (medians)\n",
                percentile(renderMs, 0.5), percentile(replotMs, 0.5), percentile(paintMs, 0.5));
    std::printf("redraw tick with 4 selected points, both analysis plots shown%s\n",
                analysisShown ? "" : " (NOT SHOWN)");
    std::printf("  mean %.2f ms  median %.2f ms  p95 %.2f ms  max %.2f ms\n",
                mean_of(pointTickMs), percentile(pointTickMs, 0.5),
                percentile(pointTickMs, 0.95),
                *std::max_element(pointTickMs.cbegin(), pointTickMs.cend()));
    std::printf("  share of the 33 ms budget: mean %.1f %%  p95 %.1f %%\n",
                mean_of(pointTickMs) / 33.0 * 100, percentile(pointTickMs, 0.95) / 33.0 * 100);
    std::printf("  of which contents of the three plots: %.2f ms (median)\n",
                percentile(pointRenderMs, 0.5));
    std::printf("  processor time of all threads: %.2f ms per tick; analysis lines drawn in strips:"
                " %llu of %d, %d strips per line of 1600 points\n",
                pointTickCpuMs, static_cast<unsigned long long>(stripedLines), 5 * ticks,
                StripedLineGraph::stripCountFor(1600));
    std::printf("  each plot alone, replot and paint (medians): raw %.2f ms (%.2f without graphs),"
                " y-change %.2f ms (%.2f), variance %.2f ms (%.2f)\n",
                percentile(aloneMs[0][0], 0.5), percentile(aloneMs[0][1], 0.5),
                percentile(aloneMs[1][0], 0.5), percentile(aloneMs[1][1], 0.5),
                percentile(aloneMs[2][0], 0.5), percentile(aloneMs[2][1], 0.5));
    std::printf("  appendFrame with 4 selected points: %.2f us per frame\n", pointIntakeUs);
    std::printf("appendFrame, 512 samples, full history: %.2f us per frame (%d frames)\n",
                intakeUs, intakeFrames);
    std::printf("  of which the info panel: %.2f us per frame\n", panelUs);
    std::printf("ratio of the 33 ms period (mean tick): plain %.1f %%, analysis %.1f %%"
                "  (goal: plain <= 10 %%, analysis <= 20 %%)\n",
                mean / 33.0 * 100, mean_of(pointTickMs) / 33.0 * 100);
    std::printf("ratio of the 33 ms period (median tick): plain %.1f %%, analysis %.1f %%\n",
                percentile(tickMs, 0.5) / 33.0 * 100, percentile(pointTickMs, 0.5) / 33.0 * 100);
    return 0;
}
