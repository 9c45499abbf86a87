#pragma once

#include "gauge/TgReading.h"

#include <QHash>
#include <QList>
#include <QSet>

// Streamed readings of one sensor waiting for the partner frame of the other sensor, keyed by
// frame number (the 16 bits of a push frame).
//
// What may wait is measured in time, so that a link thread of the other sensor that lags behind
// (a busy machine) costs no pair: a reading waits until the sensor's newest reading is kWaitUs
// younger, and at most kMaxWaiting readings wait (2.7 s at the fastest period of 333 µs). Older
// readings leave unpaired, oldest first, and their numbers are remembered as lost, so that a
// partner that still comes is known to belong to a frame already counted. A lost number is
// forgotten once the other sensor's stream has passed it (its partner can no longer come), and
// at most kMaxLost numbers are kept: half the 16-bit number space, so that a number never stands
// for two frames, and 10.9 s of frames at the fastest period. A partner that comes later than
// kWaitUs + 10.9 s after its frame was sent is taken for a new loss.
//
// Whether a reading that leaves unpaired is a lost pair is decided by frame numbers, not by when
// a reading was parsed: a frame is lost only when the other sensor's stream covers its number
// (from that stream's first frame on, and, when the streams stop, up to its last one).
struct TgFrameBuffer
{
    static constexpr qint64 kWaitUs = 2000000;
    static constexpr int kMaxWaiting = 8192;
    static constexpr int kMaxLost = 32768;

    QHash<quint32, TgReading> byFrame;
    QList<quint32> order; // first-insertion order; a number may outlive its reading here
    QSet<quint32> lost;   // numbers whose reading left unpaired
    QList<quint32> lostOrder; // those numbers in the order they were lost; may outlive them
    // This sensor's stream since the start: whether it began, its first and its newest number.
    bool streaming = false;
    quint32 firstFrame = 0;
    quint32 newestFrame = 0;

    void insert(quint32 frameNo, const TgReading &reading);
    bool take(quint32 frameNo, TgReading *out);
    // Notes a stream reading of this sensor. When it is the stream's first, returns how many
    // readings of the other buffer that already left unpaired are now known lost (the stream
    // covers their numbers); 0 otherwise.
    int noteStream(quint32 frameNo, const TgFrameBuffer &other);
    // Ages the buffer against the time stamp of the sensor's newest reading; returns how many
    // readings left unpaired whose number the other sensor's stream covers.
    int expire(qint64 newestUs, const TgFrameBuffer &other);
    // The streams stopped: every waiting reading leaves; returns how many of them the other
    // sensor's stream covered from its first to its last number.
    int settle(const TgFrameBuffer &other);
    // True, forgetting the number, when the reading of frameNo left this buffer unpaired.
    bool takeLost(quint32 frameNo);
    // The other sensor's stream reached frameNo: lost numbers before it can no longer be asked for.
    void forgetLostBefore(quint32 frameNo);
    void reset();

private:
    bool startedBy(quint32 frameNo) const; // this stream began at or before frameNo
    void remember(quint32 frameNo);
};
