/*
 * Accumulates thickness pairs into time buckets and turns each closed bucket into at most two
 * trend points. add tracks each bucket's min, max, first gap and running sums of valid thickness.
 * It closes the bucket once its span reaches bucketUs. flush emits min and max in time order so
 * the line runs forward, and puts the statistics on whichever point comes first.
 */
#include "gauge/TgTrendBucket.h"

void TgTrendBucket::reset()
{
    *this = TgTrendBucket();
}

void TgTrendBucket::add(const TgPair &pair, qint64 bucketUs, QVector<TgTrendPoint> &out)
{
    const qint64 t = qMax(pair.a.timestampUs, pair.b.timestampUs);
    // The first pair opens the first bucket; after a flush add sets the new start itself.
    if (bucketStartUs == 0)
        bucketStartUs = t;
    if (pair.thicknessValid) {
        const double v = pair.thickness;
        // Strict comparisons keep the earliest time when an extreme value repeats.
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
        // Only the time of the first invalid pair in the bucket is kept.
        if (!bucketHasGap)
            bucketGapUs = t;
        bucketHasGap = true;
    }
    // qMax keeps the span at least 1 us for zero or negative bucketUs; with bucketUs 100000 and a
    // start at 1000000, the first pair at or after 1100000 closes it.
    if (t - bucketStartUs >= qMax<qint64>(bucketUs, 1)) {
        flush(out);
        bucketStartUs = t;
    }
}

void TgTrendBucket::flush(QVector<TgTrendPoint> &out)
{
    if (bucketHasValues) {
        TgTrendPoint pMin {bucketMinUs, bucketMin, true, bucketCount, bucketSum, bucketSumSq};
        TgTrendPoint pMax {bucketMaxUs, bucketMax, true, 0, 0, 0};
        // A single sample, or min and max at one time, yields one point.
        if (pMin.timeUs == pMax.timeUs) {
            out.append(pMin);
        } else if (pMin.timeUs < pMax.timeUs) {
            out.append(pMin);
            out.append(pMax);
        } else {
            // The statistics go to the earlier point, so each bucket's count and sums appear on
            // exactly one point and are summed once.
            pMax.count = pMin.count;
            pMax.sum = pMin.sum;
            pMax.sumSq = pMin.sumSq;
            pMin.count = 0;
            pMin.sum = 0;
            pMin.sumSq = 0;
            out.append(pMax);
            out.append(pMin);
        }
    } else if (bucketHasGap) {
        out.append(TgTrendPoint {bucketGapUs, 0, false, 0, 0, 0});
    }
    // Min, max and their times stay as they were but are overwritten on the next valid pair, since
    // bucketHasValues is false.
    bucketHasValues = false;
    bucketHasGap = false;
    bucketCount = 0;
    bucketSum = 0;
    bucketSumSq = 0;
}
