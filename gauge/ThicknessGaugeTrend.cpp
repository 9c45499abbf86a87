// Folding streamed pairs into trend buckets and handing the points to the chart.

#include "gauge/ThicknessGaugeDialog.h"

#include "gauge/TgSegmented.h"

#include <QMutexLocker>
#include <QTimer>

void ThicknessGaugeDialog::configureTrendWindow()
{
    const int w = trendWindowSwitch ? trendWindowSwitch->value() : 60000;
    if (trendChart) {
        trendChart->windowMs = qMax(w, 100);
        trendChart->trim();
        trendChart->update();
    }
    {
        QMutexLocker lock(&trendMutex);
        trendBucketUs = qMax<qint64>(qint64(w) * 1000 / 600, 1000);
    }
    if (renderTimer) {
        const int interval = w <= 2000 ? 25 : 50;
        if (renderTimer->interval() != interval)
            renderTimer->setInterval(interval);
    }
}

void ThicknessGaugeDialog::addTrendSample(const TgPair &pair)
{
    const qint64 t = qMax(pair.a.timestampUs, pair.b.timestampUs);
    QVector<TgTrendPoint> closed;
    QMutexLocker lock(&trendMutex);
    if (bucketStartUs == 0)
        bucketStartUs = t;
    if (pair.thicknessValid) {
        const double v = pair.thickness;
        if (!bucketHasValues || v < bucketMin) {
            bucketMin = v;
            bucketMinUs = t;
        }
        if (!bucketHasValues || v > bucketMax) {
            bucketMax = v;
            bucketMaxUs = t;
        }
        bucketHasValues = true;
        ++bucketCount;
        bucketSum += v;
        bucketSumSq += v * v;
    } else {
        if (!bucketHasGap)
            bucketGapUs = t;
        bucketHasGap = true;
    }
    if (t - bucketStartUs >= qMax<qint64>(trendBucketUs, 1)) {
        flushTrendBucket(closed);
        bucketStartUs = t;
    }
    pendingTrendPoints += closed;
    if (pendingTrendPoints.size() > 40000)
        pendingTrendPoints.remove(0, pendingTrendPoints.size() - 40000);
}

void ThicknessGaugeDialog::flushTrendBucket(QVector<TgTrendPoint> &out)
{
    if (bucketHasValues) {
        TgTrendPoint pMin{bucketMinUs, bucketMin, true, bucketCount, bucketSum, bucketSumSq};
        TgTrendPoint pMax{bucketMaxUs, bucketMax, true, 0, 0.0, 0.0};
        if (pMin.timeUs == pMax.timeUs) {
            out.append(pMin);
        } else if (pMin.timeUs < pMax.timeUs) {
            out.append(pMin);
            out.append(pMax);
        } else {
            pMax.count = pMin.count;
            pMax.sum = pMin.sum;
            pMax.sumSq = pMin.sumSq;
            pMin.count = 0;
            pMin.sum = 0.0;
            pMin.sumSq = 0.0;
            out.append(pMax);
            out.append(pMin);
        }
    } else if (bucketHasGap) {
        out.append(TgTrendPoint{bucketGapUs, 0.0, false, 0, 0.0, 0.0});
    }
    bucketHasValues = false;
    bucketHasGap = false;
    bucketCount = 0;
    bucketSum = 0.0;
    bucketSumSq = 0.0;
}

void ThicknessGaugeDialog::drainTrendPoints()
{
    QVector<TgTrendPoint> moved;
    {
        QMutexLocker lock(&trendMutex);
        if (pendingTrendPoints.isEmpty())
            return;
        moved.swap(pendingTrendPoints);
    }
    if (!trendChart)
        return;
    trendChart->points += moved;
    trendChart->trim();
    trendChart->update();
}
