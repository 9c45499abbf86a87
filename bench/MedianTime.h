#pragma once

#include <QElapsedTimer>
#include <QVector>

#include <algorithm>

// The median wall time of a body run several times, in milliseconds.
template <typename F>
double medianMs(int runs, F &&body)
{
    QVector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        body();
        ms << t.nsecsElapsed() / 1e6;
    }
    std::sort(ms.begin(), ms.end());
    return ms.at(ms.size() / 2);
}
