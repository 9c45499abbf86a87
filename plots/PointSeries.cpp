/*
 * append trims values and variances to capacity and the window to its length, updates the running
 * sums and records the window's population variance. rebuild clears all state and replays the last
 * capacity values of a history through append.
 */
#include "plots/PointSeries.h"

#include <algorithm>

void PointSeries::append(double y)
{
    const int keep = std::max(1, capacity);
    while (values.size() >= keep)
        values.removeFirst();
    while (variances.size() >= keep)
        variances.removeFirst();
    values.append(y);

    const int w = std::max(1, window);
    while (windowValues.size() >= w) {
        const double v = windowValues.takeFirst();
        sum -= v;
        sumSq -= v * v;
    }
    windowValues.append(y);
    sum += y;
    sumSq += y * y;

    const int n = windowValues.size();
    const double mean = sum / n;
    // For example, a window holding 1, 2, 3 gives sum 6, sumSq 14, mean 2 and variance 14/3 − 4 ≈
    // 0.667.
    double variance = sumSq / n - mean * mean;
    // A variance is never negative: a negative result is rounding error of the
    // running sums, which on a near-constant signal may well exceed 1e-12.
    if (variance < 0.0)
        variance = 0.0;
    variances.append(variance);
}

void PointSeries::rebuild(const QVector<double> &history, int w)
{
    window = std::max(1, w);
    values.clear();
    variances.clear();
    windowValues.clear();
    sum = 0.0;
    sumSq = 0.0;
    const int keep = std::max(1, capacity);
    // For example, 2000 history values with capacity 1600 start at index 400.
    const int start = std::max(0, history.size() - keep);
    values.reserve(std::min(history.size(), keep));
    variances.reserve(std::min(history.size(), keep));
    for (int i = start; i < history.size(); ++i)
        append(history.at(i));
}
