#pragma once

#include "gauge/TgPair.h"
#include "gauge/TgTrendPoint.h"

#include <QVector>

// The open time bucket of the active-stream trend: its smallest and largest thickness with their
// times, the first gap, and the statistics of its valid samples. Not thread-safe: the owner guards
// it (TgTrendFeed's trendMutex).
struct TgTrendBucket
{
    qint64 bucketStartUs = 0; // 0: no bucket open
    bool bucketHasValues = false;
    bool bucketHasGap = false;
    double bucketMin = 0;
    double bucketMax = 0;
    qint64 bucketMinUs = 0;
    qint64 bucketMaxUs = 0;
    qint64 bucketGapUs = 0;
    int bucketCount = 0;
    double bucketSum = 0;
    double bucketSumSq = 0;

    // Everything back to the state at construction.
    void reset();
    // Folds one pair in at the later of its two time stamps. When bucketUs has passed since the
    // bucket's start the bucket (with this pair in it) is closed into `out` and a new, empty one
    // starts at the pair's time.
    void add(const TgPair &pair, qint64 bucketUs, QVector<TgTrendPoint> &out);
    // Closes the bucket: its minimum and maximum in time order (the first carrying the
    // statistics), or one gap point when it held only invalid pairs, or nothing.
    void flush(QVector<TgTrendPoint> &out);
};
