// Raw waveform view of RealtimePlotWidget: what each tick draws, the automatic
// vertical scale that follows the recent peaks, and the two scale chips.

#include "plots/RealtimePlotWidget.h"

#include "plots/PlotStyle.h"

#include <qcustomplot.h>

#include <QLabel>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr int kFixedRawItems = 4;     // "< FAR", "NEAR >", threshold band, peak line
constexpr int kPeakHistoryMax = 60;   // about the last minute, one peak per second
constexpr qint64 kPeakIntervalMs = 1000;
constexpr double kRawXMax = 510;
constexpr double kRawYMax = 4096;

// The last sample of a frame is never drawn, and it is left out of the peak too.
int usableSampleCount(int n)
{
    return n >= 2 ? n - 1 : n;
}

QCPItemText *addEndLabel(QCustomPlot *plot, const QString &text, double x, Qt::Alignment align)
{
    auto *label = new QCPItemText(plot);
    label->setText(text);
    label->setColor(QColor(QStringLiteral("#c08600")));
    label->setPositionAlignment(align);
    label->position->setType(QCPItemPosition::ptAxisRectRatio);
    label->position->setCoords(x, 0.98);
    return label;
}

} // namespace

void RealtimePlotWidget::setupPlot(QCustomPlot *plot, const QString &title, bool raw)
{
    configurePlotStyle(plot, raw ? QString() : title);
    // Stroke wide antialiased lines segment by segment (what this hint does): one polyline
    // with joins costs several times the whole refresh budget on a large plot.
    plot->setPlottingHint(QCP::phFastPolylines, true);
    // Nothing is drawn on the overlay layer (no selection rectangle): painting it into
    // the main buffer spares each refresh clearing and laying down a second,
    // empty buffer the size of the plot.
    plot->layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);

    QCPGraph *graph = plot->addGraph();
    graph->setPen(raw ? QPen(QBrush(QColor(QStringLiteral("#0067c0"))), 1.7, Qt::SolidLine,
                             Qt::SquareCap, Qt::BevelJoin)
                      : QPen(QBrush(QColor(QStringLiteral("#0078d4"))), 1.2, Qt::SolidLine,
                             Qt::SquareCap, Qt::BevelJoin));

    if (!raw) {
        plot->xAxis->setLabel(QStringLiteral("帧序号"));
        plot->yAxis->setLabel(QStringLiteral("y"));
        return;
    }
    plot->xAxis->setRange(0, kRawXMax);
    plot->yAxis->setRange(0, kRawYMax);
    // Low sample indices lie toward the far end of the range, high ones toward near.
    addEndLabel(plot, QStringLiteral("< FAR"), 0.02, Qt::AlignLeft | Qt::AlignBottom);
    addEndLabel(plot, QStringLiteral("NEAR >"), 0.98, Qt::AlignRight | Qt::AlignBottom);
}

QVector<double> RealtimePlotWidget::plotSamples() const
{
    if (currentFrame.isEmpty())
        return QVector<double>(511, 0.0);
    return currentFrame.mid(0, usableSampleCount(currentFrame.size()));
}

void RealtimePlotWidget::renderRawPlot()
{
    const QVector<double> ys = plotSamples();
    QVector<double> xs(ys.size());
    std::iota(xs.begin(), xs.end(), 0.0);
    rawPlot->graph(0)->setData(xs, ys, false);

    // Markers of the previous render go; the fixed items and the waveform stay.
    while (rawPlot->itemCount() > kFixedRawItems)
        rawPlot->removeItem(rawPlot->itemCount() - 1);
    while (rawPlot->graphCount() > 1)
        rawPlot->removeGraph(rawPlot->graphCount() - 1);

    const QCPRange xr = rawPlot->xAxis->range();
    const QCPRange yr = rawPlot->yAxis->range();

    // The thresholds only switch the band on; it always spans the visible width and
    // the middle 70 % of the visible height.
    const bool bandVisible = nearThreshold && farThreshold && *nearThreshold != 0.0
                             && *farThreshold != 0.0;
    thresholdBand->setVisible(bandVisible);
    if (bandVisible) {
        thresholdBand->topLeft->setType(QCPItemPosition::ptPlotCoords);
        thresholdBand->bottomRight->setType(QCPItemPosition::ptPlotCoords);
        thresholdBand->topLeft->setCoords(xr.lower, yr.lower + 0.85 * yr.size());
        thresholdBand->bottomRight->setCoords(xr.upper, yr.lower + 0.15 * yr.size());
    }

    if (currentFrame.isEmpty()) {
        peakLine->setVisible(false);
    } else {
        const double peakX = double(
            std::max_element(currentFrame.cbegin(), currentFrame.cend()) - currentFrame.cbegin());
        peakLine->start->setCoords(peakX, yr.lower);
        peakLine->end->setCoords(peakX, yr.upper);
        peakLine->setVisible(true);
    }

    updateScaleLabels();
    drawPointMarkers(ys);
}

void RealtimePlotWidget::recordPeak(const QVector<double> &samples)
{
    if (samples.isEmpty())
        return;
    if (peakTimer.isValid() && peakTimer.elapsed() < kPeakIntervalMs)
        return;
    peakTimer.start();

    const auto end = samples.cbegin() + usableSampleCount(samples.size());
    const double peak = std::max(0.0, *std::max_element(samples.cbegin(), end));
    peakHistory.append(peak);
    if (peakHistory.size() > kPeakHistoryMax)
        peakHistory.remove(0, peakHistory.size() - kPeakHistoryMax);

    if (!autoY || !rawPlot)
        return;
    const double level = computeAutoYMax();
    if (level <= 0)
        return;
    const QCPRange yr = rawPlot->yAxis->range();
    if (std::abs(yr.lower) <= 1e-12 && std::abs(yr.upper - level) < 0.5)
        return;
    suppressRangeSignal = true;
    rawPlot->yAxis->setRange(0, level);
    suppressRangeSignal = false;
    updateScaleLabels();
    redrawPending = true;
}

double RealtimePlotWidget::computeAutoYMax() const
{
    if (peakHistory.isEmpty())
        return 0;
    const double mean =
        std::accumulate(peakHistory.cbegin(), peakHistory.cend(), 0.0) / peakHistory.size();
    // Keep the mean peak within the lower 80 % of the range, in coarse steps.
    const double target = mean / 0.8;
    for (double level : {512.0, 1024.0, 2048.0}) {
        if (level >= target)
            return level;
    }
    return kRawYMax;
}

void RealtimePlotWidget::updateScaleLabels()
{
    if (!rawPlot || !xDivChip || !vDivChip)
        return;
    const double xDiv = rawPlot->xAxis->range().size() / 10.0;
    xDivChip->setText(
        QStringLiteral("X/div  %1").arg(QString::number(xDiv, 'f', xDiv >= 10 ? 0 : 2)));
    const double vDiv = rawPlot->yAxis->range().size() * 0.125;
    vDivChip->setText(QStringLiteral("V/div  %1%2")
                          .arg(QString::number(vDiv, 'f', vDiv >= 100 ? 0 : 1),
                               autoY ? QString() : QStringLiteral("  手动")));
}

void RealtimePlotWidget::onRawPlotDoubleClick()
{
    autoY = true;
    const double level = computeAutoYMax();
    suppressRangeSignal = true;
    rawPlot->xAxis->setRange(0, kRawXMax);
    rawPlot->yAxis->setRange(0, level > 0 ? level : kRawYMax);
    suppressRangeSignal = false;
    updateScaleLabels();
    redrawPending = true;
}

void RealtimePlotWidget::onRawYAxisRangeChanged()
{
    // A range change the widget did not make is the user's: dragging or zooming
    // hands the scale over until the next double click.
    if (!suppressRangeSignal && autoY) {
        autoY = false;
        updateScaleLabels();
    }
    redrawPending = true;
}
