#pragma once

#include <QList>
#include <QVector>

// Value history of one selected sample position with a sliding-window variance.
// The realtime plot keeps one per selected point; the analysis window reads them.
// Each value costs constant time: the window's running sum and sum of squares give
// the variance without walking the window.
struct PointSeries
{
    int capacity = 1600;          // most values and variances kept
    int window = 100;             // sliding-window length, at least 1
    QVector<double> values;       // oldest first
    QVector<double> variances;    // one per value, in step with values
    QList<double> windowValues;   // the values inside the sliding window
    double sum = 0.0;             // running sum of windowValues
    double sumSq = 0.0;           // running sum of squares of windowValues

    // Adds one value and the population variance of the window ending with it.
    void append(double y);
    // Starts afresh with window length max(1, w) from the last `capacity` of the values.
    void rebuild(const QVector<double> &history, int w);
};
