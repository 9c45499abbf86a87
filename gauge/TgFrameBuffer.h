#pragma once

#include "gauge/TgReading.h"

#include <QHash>
#include <QList>

// Streamed readings of one sensor waiting for the partner frame of the other sensor,
// keyed by frame number; unmatched readings age out in insertion order.
struct TgFrameBuffer
{
    QHash<quint32, TgReading> byFrame;
    QList<quint32> order; // first-insertion order; a number may outlive its reading here

    void insert(quint32 frameNo, const TgReading &reading);
    bool take(quint32 frameNo, TgReading *out);
    void trim(int maxEntries);
    void reset();
};
