#pragma once

#include "device/DebugFrameCodec.h"

#include <QByteArray>

// What the reader of one debug stream knows between two calls.
//
// The frames of a stream follow one another at a fixed spacing: the frame length plus the stray
// bytes (`gap`, usually none) the line shows in front of every frame. A damaged frame of full
// length keeps that grid, so the next frame is due a whole number of spacings after the last frame
// handed out (or the stream's start), however many damaged frames lie between.
// The gap is what the stream shows twice: two frames in a row behind the same stray bytes, or a
// window confirmed by the next one behind the same stray bytes again. Nothing seen once moves it,
// and a wrong gap locks nothing out: a window off the grid is confirmed by the windows behind it.
// A frame on the grid of a steady stream confirms no other gap for a window in front of it, and
// the gap the stream showed before its last change is tried before a longer one.
struct DebugStreamState
{
    QByteArray carry;   // bytes received but not yet handed out or dropped
    qint64 dropped = 0; // bytes between the last frame handed out (or the stream's start) and `carry`
    int gap = 0;        // stray bytes the stream shows in front of every frame
    int scanned = 0;    // offsets of `carry` below this one were checked and hold no frame
    int expected = 0;   // frames the sensor was asked to send; 0 when unknown
    int taken = 0;      // frames handed out
    int lost = 0;       // frames passed over before the last frame handed out
    int lastSeen = -1;  // stray gap the last frame handed out showed (with the frames passed over
                        // before it); -1 when the bytes in front of it showed none
    int priorGap = -1;  // the gap before the last change; -1 none
    bool lastSeenTrusted = false; // `lastSeen` may teach the gap (see readStreamFrame)
    bool lastByteHeld = false; // `lastByte` is the last byte of the last frame handed out, and
    char lastByte = 0;         // `carry` begins right behind it
    qint64 confirmedAt = -1;   // where the window that confirmed the last frame handed out begins,
                               // counted as `dropped` counts; -1 none
    bool gapSettled = false;   // a frame handed out since the gap last changed showed it
    int shown[4] = {};         // stray gaps the last frames handed out showed (newest at shownCount % 4)
    int shownCount = 0;        // frames whose stray gap went into `shown`

    // A new stream of `expectedFrames` frames (0: unknown) begins: everything is forgotten.
    void reset(int expectedFrames = 0);
    // The least stray gap the last frames handed out showed (0 before any showed one).
    int leastShown() const;
    // The least stray gap the frames before the last one handed out showed (the gap when none).
    int leastShownBefore() const;
    // A frame was handed out whose stray bytes showed `seen` in front of it (-1: unknown;
    // `seenTrusted`: not a burst spread over damaged frames) and whose confirmation showed
    // `confirmedGap`: the gap follows what the frames show.
    void learnGap(int seen, bool seenTrusted, int confirmedGap);
    // Bytes from one frame's start to the next one's.
    int spacing() const;
    // Frames the bytes received so far account for: handed out, lost, and the frames whose
    // whole spacing has passed since the last frame handed out. Never more than `expected`
    // (when known).
    int framesAccounted() const;
    // The bytes of every frame the stream was started for have arrived (damaged or not), by the
    // count of bytes held: stray bytes beyond the gap may have been counted as frames.
    bool complete() const { return expected > 0 && framesAccounted() >= expected; }
    // Every frame the stream was started for was handed out or passed over before one handed out.
    bool allDecided() const { return expected > 0 && taken + lost >= expected; }
};

// More stray bytes than this in front of a frame beyond the stream's gap mean that a frame (or
// part of one) lay there, unless the frames behind show them again (the stream's gap).
constexpr int kStreamStraySlack = 40;
// The most stray bytes one burst of chatter on the line brings in front of a frame.
constexpr int kStreamChatterMost = 3;
// The last frames whose stray gaps must all be at least a gap before the stream's gap grows to it
// by no more than two bursts of chatter (a larger growth is a change of the line, taken when two
// frames show it). Chatter adds stray bytes in front of some frames, never takes any away: the
// stream's gap is the least the frames show.
constexpr int kStreamGapWitnesses = 4;
// The most damaged frames between the last frame handed out and a window the stream's end alone
// confirms while more (damaged) frames are due behind it.
constexpr int kStreamEndDamagedMost = 1;
// The largest stray gap in front of every frame the reader takes for the stream's spacing.
constexpr int kStreamMostGap = 2 * kDebugFrameSize;
// The bytes behind a window that its decision may need: three of the longest spacings and a frame.
constexpr int kStreamLookAhead = 3 * (kDebugFrameSize + kStreamMostGap) + kDebugFrameSize;
// The most bytes a read holds behind the last frame handed out, besides what came in one piece.
// Once the count says every frame has come, bytes that keep coming without a frame in this much
// are junk behind the stream's end: every window in front of them has been decided.
constexpr int kStreamMostHeld = kStreamLookAhead + kDebugFrameSize;
// Once every frame has been handed out or passed over, a read waits this long for more bytes
// before it ends the stream: bytes that still come may hold a frame the count took stray bytes
// for. Longer than a USB serial adapter holds bytes back (its latency timer, 16 ms by default).
constexpr int kStreamQuietMs = 50;
