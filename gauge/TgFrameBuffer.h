#pragma once

#include "gauge/TgReading.h"

#include <QHash>
#include <QList>

// Streamed readings of one sensor waiting for the partner frame of the other sensor, keyed by
// frame number.
//
// What may wait is measured in time, so that a link thread of the other sensor that lags behind
// (a busy machine) costs no pair: a reading waits until the sensor's newest reading is kWaitUs
// younger, and at most kMaxWaiting readings wait (2.7 s at the fastest period of 333 µs). Older
// readings leave unpaired, oldest first; their numbers are remembered as lost (at most
// kMaxWaiting numbers, each for up to 4 x kWaitUs, well inside the wrap of 16-bit frame numbers),
// so that a partner that still comes is known to belong to a frame already counted as lost.
struct TgFrameBuffer
{
    static constexpr qint64 kWaitUs = 2000000;
    static constexpr int kMaxWaiting = 8192;

    QHash<quint32, TgReading> byFrame;
    QList<quint32> order; // first-insertion order; a number may outlive its reading here
    QHash<quint32, qint64> lost; // numbers whose reading left unpaired -> its time stamp
    QList<quint32> lostOrder;    // those numbers in the order they were lost

    void insert(quint32 frameNo, const TgReading &reading);
    bool take(quint32 frameNo, TgReading *out);
    // Ages the buffer against the time stamp of the sensor's newest reading; returns how many
    // readings left unpaired that were taken at countFromUs or later (a reading from before the
    // other sensor's stream began had no partner to lose).
    int expire(qint64 newestUs, qint64 countFromUs);
    // True, forgetting the number, when the reading of frameNo left this buffer unpaired.
    bool takeLost(quint32 frameNo);
    void reset();
};
