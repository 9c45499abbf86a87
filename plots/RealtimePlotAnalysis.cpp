// Selected-point analysis of RealtimePlotWidget: choosing sample positions, their
// value histories with the sliding-window variance, the markers in the raw plot and
// the y-change and variance plots under it.

#include "plots/RealtimePlotWidget.h"

#include "plots/PlotStyle.h"
#include "plots/StripedLineGraph.h"

#include <qcustomplot.h>

#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The colour comes from the position alone, so a series line matches that position's marker in the
// raw plot.
QPen seriesPen(int x, double width)
{
    return QPen(QBrush(graphColor(x)), width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
}

QVector<double> indexKeys(int n)
{
    QVector<double> keys(n);
    for (int i = 0; i < n; ++i)
        keys[i] = i;
    return keys;
}

} // namespace

// Once a frame has at least two samples, its last sample is left out: 512 samples give 511
// selectable positions, 0 to 510. A one-sample frame keeps its one.
int RealtimePlotWidget::selectableSampleCount() const
{
    const int n = currentFrame.size();
    return n >= 2 ? n - 1 : n;
}

// Frames too short to hold position x are skipped, so the history can be shorter than
// frameHistory. Capacity and window come from the widget's current settings.
PointSeries RealtimePlotWidget::seriesFromHistory(int x) const
{
    QVector<double> history;
    history.reserve(frameHistory.size());
    for (const QVector<double> &frame : frameHistory) {
        if (x >= 0 && x < frame.size())
            history.append(frame.at(x));
    }
    PointSeries series;
    series.capacity = historyCapacity;
    series.rebuild(history, std::max(1, varianceWindow));
    return series;
}

// Every selected series is rebuilt from frame history; replacing the whole map also drops the
// series of positions no longer selected.
void RealtimePlotWidget::recomputeAll()
{
    QMap<int, PointSeries> rebuilt;
    for (int x : qAsConst(selectedPoints))
        rebuilt.insert(x, seriesFromHistory(x));
    pointSeries = rebuilt;
}

void RealtimePlotWidget::addPoint(int x)
{
    if (currentFrame.isEmpty())
        return;
    const int m = selectableSampleCount();
    // Out-of-range positions snap to the nearest end: 900 becomes 510 when 511 samples are
    // selectable. The duplicate check runs on the clamped value.
    x = std::clamp(x, 0, m - 1);
    if (selectedPoints.contains(x))
        return;
    selectedPoints.append(x);
    // The list is kept ascending; selectedPointStats and the variance plot walk it in this order.
    std::sort(selectedPoints.begin(), selectedPoints.end());
    recomputeAll();
    // Only a point added while none is current becomes current.
    if (!currentPoint)
        currentPoint = x;
    redrawPending = true;
    selectionPending = true;
    emit selectionChanged();
}

void RealtimePlotWidget::removeSelectedPoint(int x)
{
    if (!selectedPoints.contains(x))
        return;
    selectedPoints.removeAll(x);
    pointSeries.remove(x);
    // Removing the current point makes the smallest remaining position current, or clears it when
    // no point remains.
    if (currentPoint == x) {
        if (selectedPoints.isEmpty())
            currentPoint.reset();
        else
            currentPoint = selectedPoints.first();
    }
    redrawPending = true;
    selectionPending = true;
    emit selectionChanged();
}

void RealtimePlotWidget::onRawPlotMousePress(QMouseEvent *event)
{
    if (!event || event->button() != Qt::LeftButton)
        return;
    // Clicks select points only while at least one analysis plot is shown.
    if (!showYChange && !showVariance)
        return;
    const double key = rawPlot->xAxis->pixelToCoord(event->pos().x());
    if (!std::isfinite(key))
        return;
    // Far outside the sample range the clamp in addPoint decides; keep the rounding
    // inside int range on the way there.
    const double bounded = std::clamp(key, -1.0e6, 1.0e6);
    // lround rounds halves away from zero: a click at key 12.5 selects 13, and one at 3.4 selects
    // 3.
    addPoint(int(std::lround(bounded)));
}

QVariantList RealtimePlotWidget::selectedPointStats() const
{
    // With an empty frame m is 0, so every current_y is a null QVariant. variance is null too when
    // a position has no series or no values yet.
    const int m = currentFrame.isEmpty() ? 0 : selectableSampleCount();
    QVariantList stats;
    for (int x : selectedPoints) {
        QVariantMap row;
        row.insert(QStringLiteral("x_index"), x);
        row.insert(QStringLiteral("current_y"),
                   x >= 0 && x < m ? QVariant(currentFrame.at(x)) : QVariant());
        const auto it = pointSeries.constFind(x);
        row.insert(QStringLiteral("variance"), it != pointSeries.constEnd() && !it->variances.isEmpty()
                                                   ? QVariant(it->variances.last())
                                                   : QVariant());
        stats.append(row);
    }
    return stats;
}

void RealtimePlotWidget::drawPointMarkers(const QVector<double> &ys)
{
    if ((!showYChange && !showVariance) || selectedPoints.isEmpty() || currentFrame.isEmpty())
        return;
    // Line ends use the y range at draw time. The raw render removes these items and the extra
    // graphs before it draws again, so markers never pile up.
    const QCPRange yr = rawPlot->yAxis->range();
    for (int x : qAsConst(selectedPoints)) {
        if (x < 0 || x >= ys.size())
            continue;
        const QColor colour = graphColor(x);

        auto *line = new QCPItemLine(rawPlot);
        line->setPen(QPen(QBrush(colour), 1, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
        line->start->setType(QCPItemPosition::ptPlotCoords);
        line->end->setType(QCPItemPosition::ptPlotCoords);
        line->start->setCoords(x, yr.lower);
        line->end->setCoords(x, yr.upper);

        auto *label = new QCPItemText(rawPlot);
        label->setText(QStringLiteral("x=%1").arg(x));
        label->setColor(colour);
        label->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
        label->position->setType(QCPItemPosition::ptPlotCoords);
        label->position->setCoords(x, ys.at(x));

        // Each dot is its own graph; the raw render keeps only graph 0, the waveform.
        QCPGraph *dot = rawPlot->addGraph();
        dot->setLineStyle(QCPGraph::lsNone);
        dot->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, colour, colour, 6));
        dot->setData(QVector<double>{double(x)}, QVector<double>{ys.at(x)}, true);
    }
}

void RealtimePlotWidget::renderTrendPlot()
{
    yChangePlot->setVisible(showYChange);
    if (!showYChange)
        return;
    yChangePlot->clearGraphs();

    // With no current point, or no series for it, the plot stays empty with fixed placeholder
    // ranges.
    const auto it = currentPoint ? pointSeries.constFind(*currentPoint) : pointSeries.constEnd();
    if (it == pointSeries.constEnd()) {
        yChangePlot->xAxis->setRange(0, 1);
        yChangePlot->yAxis->setRange(-1, 1);
        return;
    }
    const int x = *currentPoint;
    const QVector<double> &values = it->values;
    QCPGraph *graph = new StripedLineGraph(yChangePlot->xAxis, yChangePlot->yAxis);
    graph->setName(QStringLiteral("x=%1").arg(x));
    graph->setPen(seriesPen(x, 1.2));
    graph->setData(indexKeys(values.size()), values, true);
    // An empty series leaves the previous axis ranges unchanged.
    if (values.isEmpty())
        return;
    const auto [lo, hi] = std::minmax_element(values.cbegin(), values.cend());
    // The margin is at least 1: values from 100 to 200 give a y range of 90 to 210, and a constant
    // 50 gives 49 to 51.
    const double margin = std::max(1.0, 0.1 * (*hi - *lo));
    // The range is at least 0 to 1, so a single value still has a horizontal span.
    yChangePlot->xAxis->setRange(0, std::max(values.size() - 1, 1));
    yChangePlot->yAxis->setRange(*lo - margin, *hi + margin);
}

void RealtimePlotWidget::renderVariancePlot()
{
    variancePlot->setVisible(showVariance);
    if (!showVariance)
        return;
    variancePlot->clearGraphs();

    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // longest starts at 1, so the x range never shrinks below 0 to 1.
    int longest = 1;
    bool anyData = false;
    for (int x : qAsConst(selectedPoints)) {
        const auto it = pointSeries.constFind(x);
        if (it == pointSeries.constEnd())
            continue;
        const QVector<double> &variances = it->variances;
        QCPGraph *graph = new StripedLineGraph(variancePlot->xAxis, variancePlot->yAxis);
        graph->setName(QStringLiteral("x=%1").arg(x));
        graph->setPen(seriesPen(x, 1.2));
        graph->setData(indexKeys(variances.size()), variances, true);
        if (variances.isEmpty())
            continue;
        anyData = true;
        const auto [mn, mx] = std::minmax_element(variances.cbegin(), variances.cend());
        lo = std::min(lo, *mn);
        hi = std::max(hi, *mx);
        longest = std::max(longest, int(variances.size()));
    }
    if (!anyData) {
        variancePlot->xAxis->setRange(0, 1);
        variancePlot->yAxis->setRange(-1e-6, 1e-6);
        return;
    }
    // The margin is at least 1e-6: variances from 0 to 4 give -0.4 to 4.4, and all-zero variances
    // give -1e-6 to 1e-6.
    const double margin = std::max(1e-6, 0.1 * (hi - lo));
    variancePlot->xAxis->setRange(0, std::max(longest - 1, 1));
    variancePlot->yAxis->setRange(lo - margin, hi + margin);
}
