// The trend of the window: window length, the stream pairs' buckets and the hand-over of
// their points to the chart.

#include "gauge/ThicknessGaugeDialog.h"

#include "gauge/TgSegmented.h"

#include <QTimer>

void ThicknessGaugeDialog::configureTrendWindow()
{
    const int w = trendWindowSwitch ? trendWindowSwitch->value() : 60000;
    if (trendChart) {
        trendChart->windowMs = qMax(w, 100);
        trendChart->trim();
        trendChart->update();
    }
    trendFeed.setBucketUs(tgTrendBucketUs(w));
    if (renderTimer) {
        const int interval = tgTrendRenderIntervalMs(w);
        if (renderTimer->interval() != interval)
            renderTimer->setInterval(interval);
    }
}

void ThicknessGaugeDialog::addTrendSample(const TgPair &pair)
{
    trendFeed.addTrendSample(pair);
}

void ThicknessGaugeDialog::drainTrendPoints()
{
    const QVector<TgTrendPoint> moved = trendFeed.takePending();
    if (moved.isEmpty() || !trendChart)
        return;
    trendChart->points += moved;
    trendChart->trim();
    trendChart->update();
}
