/*
 * Folds pairs into time buckets and queues the closed buckets' points for the GUI thread. Every
 * entry point except flushTrendBucket takes trendMutex. appendPending caps the queue by dropping
 * its oldest points, and takePending swaps the whole queue out so the lock is held only briefly.
 */
#include "gauge/TgTrendFeed.h"

#include <QMutexLocker>

void TgTrendFeed::addTrendSample(const TgPair &pair)
{
    QMutexLocker lock(&trendMutex);
    QVector<TgTrendPoint> closed;
    bucket.add(pair, trendBucketUs, closed);
    if (!closed.isEmpty())
        appendPending(closed);
}

void TgTrendFeed::flushTrendBucket(QVector<TgTrendPoint> &out)
{
    bucket.flush(out);
}

void TgTrendFeed::flushToPending()
{
    QMutexLocker lock(&trendMutex);
    QVector<TgTrendPoint> closed;
    flushTrendBucket(closed);
    appendPending(closed);
}

QVector<TgTrendPoint> TgTrendFeed::takePending()
{
    QMutexLocker lock(&trendMutex);
    QVector<TgTrendPoint> taken;
    taken.swap(pendingTrendPoints);
    return taken;
}

void TgTrendFeed::reset()
{
    QMutexLocker lock(&trendMutex);
    pendingTrendPoints.clear();
    bucket.reset();
}

void TgTrendFeed::setBucketUs(qint64 us)
{
    QMutexLocker lock(&trendMutex);
    trendBucketUs = us;
}

qint64 TgTrendFeed::bucketUs()
{
    QMutexLocker lock(&trendMutex);
    return trendBucketUs;
}

void TgTrendFeed::appendPending(const QVector<TgTrendPoint> &points)
{
    pendingTrendPoints += points;
    const int excess = pendingTrendPoints.size() - kMaxPendingPoints;
    if (excess > 0)
        pendingTrendPoints.remove(0, excess);
}

qint64 tgTrendBucketUs(int windowMs)
{
    // A 60000 ms window gives 100000 µs, about 600 buckets per window; 500 ms gives 833, which is
    // raised to the 1000 µs floor.
    return qMax<qint64>(qint64(windowMs) * 1000 / 600, 1000);
}

int tgTrendRenderIntervalMs(int windowMs)
{
    return windowMs <= 2000 ? 25 : 50;
}
