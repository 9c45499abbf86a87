#pragma once

#include "gauge/TgPair.h"
#include "gauge/TgTrendBucket.h"
#include "gauge/TgTrendPoint.h"

#include <QMutex>
#include <QVector>

// Intake of the active-stream trend: pairs from the link threads are folded into time buckets of
// trendBucketUs, and the closed buckets' points wait in pendingTrendPoints (at most 40000, the
// oldest dropped) until the GUI thread takes them. trendMutex guards everything here.
class TgTrendFeed
{
public:
    static constexpr int kMaxPendingPoints = 40000;

    // Any thread.
    void addTrendSample(const TgPair &pair);
    // Caller holds trendMutex.
    void flushTrendBucket(QVector<TgTrendPoint> &out);
    // Closes the open bucket into the pending list (acquisition stop).
    void flushToPending();
    // Takes every pending point, in order.
    QVector<TgTrendPoint> takePending();
    // Empties the pending list and the bucket (acquisition start).
    void reset();
    void setBucketUs(qint64 us);
    qint64 bucketUs();

    QMutex trendMutex;
    QVector<TgTrendPoint> pendingTrendPoints;
    qint64 trendBucketUs = 100000;
    TgTrendBucket bucket;

private:
    void appendPending(const QVector<TgTrendPoint> &points); // with trendMutex held
};

// Bucket width for a trend window: max(window x 1000 / 600, 1000) microseconds.
qint64 tgTrendBucketUs(int windowMs);
// Render tick of the gauge for a trend window: 25 ms up to 2 s, else 50 ms.
int tgTrendRenderIntervalMs(int windowMs);
