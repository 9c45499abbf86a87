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
// a reading was parsed: a frame is lost only when the other sensor's stream covers it. That is
// known from the streams themselves, whatever the time into the acquisition: a reading is
// covered unless it is one of the readings this sensor sent before the other stream's first
// frame (`beforeOther`, filled only until this stream reaches that frame, so only in the first
// moments). Frame numbers are compared with each other only where they are close in time (a
// stream's newest frames against the other stream's first one, a waiting reading against the
// other stream's newest), never against the start of the acquisition, which the 16-bit numbers
// leave behind every 21.8 s at the fastest period.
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
    // This stream has reached the other stream's first frame: every reading from here on has a
    // partner frame in the other stream.
    bool reachedOther = false;
    // Numbers of waiting readings sent before the other stream's first frame (or while it had not
    // begun): they have no partner to lose.
    QSet<quint32> beforeOther;

    void insert(quint32 frameNo, const TgReading &reading);
    bool take(quint32 frameNo, TgReading *out);
    // Notes a stream reading of this sensor. When it is the stream's first, returns how many
    // readings of the other buffer that already left unpaired are now known lost (the stream
    // covers their numbers); 0 otherwise.
    int noteStream(quint32 frameNo, TgFrameBuffer &other);
    // Ages the buffer against the time stamp of the sensor's newest reading; returns how many
    // readings left unpaired whose number the other sensor's stream covers.
    int expire(qint64 newestUs);
    // The streams stopped: every waiting reading leaves; returns how many of them the other
    // sensor's stream covered, from its first number up to its last one.
    int settle(const TgFrameBuffer &other);
    // The other sensor's stream has ended and frameNo found no partner in it: returns 1 when
    // that stream covered frameNo (its partner was sent and never came whole), else 0.
    int endUnpaired(quint32 frameNo, const TgFrameBuffer &other) const;
    // True, forgetting the number, when the reading of frameNo left this buffer unpaired.
    bool takeLost(quint32 frameNo);
    // The other sensor's stream reached frameNo: lost numbers before it can no longer be asked for.
    void forgetLostBefore(quint32 frameNo);
    void reset();

private:
    // The other stream began with firstOther: from this stream's newest readings back to that
    // frame, the waiting ones are covered; returns how many readings that already left are.
    int otherBegan(quint32 firstOther);
    void remember(quint32 frameNo);
};
