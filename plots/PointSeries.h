#pragma once

#include <QList>
#include <QVector>

// Value history of one selected sample position with a sliding-window variance.
// The realtime plot keeps one per selected point; the analysis window reads them.
struct PointSeries
{
    int capacity = 1600;          // most values and variances kept
    int window = 100;             // sliding-window length, at least 1
    QVector<double> values;       // oldest first
    QVector<double> variances;    // one per value, in step with values
    QList<double> windowValues;   // the values inside the sliding window
    double sum = 0.0;             // running sum of windowValues
    double sumSq = 0.0;           // running sum of squares of windowValues
};
