#pragma once

#include <QtGlobal>

// One point of the thickness trend. Statistics (count, sum, sum of squares of the samples behind
// it) sit on the first point of a bucket only; gap points carry none.
struct TgTrendPoint
{
    qint64 timeUs = 0;   // ThicknessSensorLink::nowUs
    double value = 0;    // mm; 0 for a gap
    bool valid = false;  // a thickness (true) or a gap (false)
    qint32 count = 0;
    double sum = 0;
    double sumSq = 0;
};

// MIN, MAX and σ of the visible trend window.
struct TgTrendStats
{
    bool hasValues = false;
    double min = 0;
    double max = 0;
    double sigma = 0;
    int count = 0; // valid points in the window
};
