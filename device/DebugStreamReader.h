#pragma once

#include "device/DebugFrameInfo.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// What the reader of one debug stream knows between two calls.
//
// The frames of a stream follow one another at a fixed spacing: the frame length plus the stray
// bytes (`gap`, usually none) the line shows in front of every frame. A damaged frame of full
// length keeps that grid, so the next frame is due a whole number of spacings after the last frame
// handed out (or the stream's start), however many damaged frames lie between.
// The gap is learned from the stream: the smallest the last four frames showed (`seenGaps`), so a
// stray byte now and then does not move the grid, and a lasting change moves it after four frames.
struct DebugStreamState
{
    static constexpr int kGapsKept = 4;

    QByteArray carry;   // bytes received but not yet handed out or dropped
    qint64 dropped = 0; // bytes between the last frame handed out (or the stream's start) and `carry`
    int gap = 0;        // stray bytes the stream shows in front of every frame
    int scanned = 0;    // offsets of `carry` below this one were checked and hold no frame
    int expected = 0;   // frames the sensor was asked to send; 0 when unknown
    int taken = 0;      // frames handed out
    int lost = 0;       // frames passed over before the last frame handed out
    int seenGaps[kGapsKept] = {}; // stray gaps the last frames handed out showed, oldest overwritten first
    int seenCount = 0;            // gaps recorded so far
    bool lastByteHeld = false;    // `lastByte` is the last byte of the last frame handed out, and
    char lastByte = 0;            // `carry` begins right behind it

    // A new stream of `expectedFrames` frames (0: unknown) begins: everything is forgotten.
    void reset(int expectedFrames = 0);
    // Bytes from one frame's start to the next one's.
    int spacing() const;
    // Frames the bytes received so far account for: handed out, lost, and the frames whose
    // whole spacing has passed since the last frame handed out. Never more than `expected`
    // (when known): stray bytes are not frames.
    int framesAccounted() const;
    // The bytes of every frame the stream was started for have arrived (damaged or not), by the
    // count: a count that took stray bytes for a frame is mended by the frames that still come.
    bool complete() const { return expected > 0 && framesAccounted() >= expected; }
    // Records the stray gap in front of a frame handed out and learns the stream's gap again.
    void learnGap(int seen);
};

// More stray bytes than this between two frames mean that a frame (or part of one) lay there.
constexpr int kStreamStraySlack = 40;
// Once the count says the stream has run its course, a read waits this long for more bytes before
// it ends the stream: bytes that still come may hold frames the count took stray bytes for. Longer
// than a USB serial adapter holds bytes back (its latency timer, 16 ms by default).
constexpr int kStreamQuietMs = 50;

// Takes the next frame of a running debug stream from `device`, waiting at most `timeoutMs`.
// The stream has no header, so frame boundaries are found by the CRC, and a window that passes
// its CRC by chance must never be handed out. A window that passes is a frame only where its
// position is pinned:
//  - on the grid: a whole number of spacings after the last frame handed out (or the stream's
//    start, before the first frame), or
//  - shifted off the grid by stray bytes or a cut frame, and confirmed by a window that passes one
//    or two spacings behind it, or one frame (or one spacing and one frame) and the same stray
//    bytes behind it, or by a pair at one spacing, one or two frames apart, that puts it a whole
//    number of those spacings after the last frame (the stream's new spacing).
// Any other window that passes is dropped. A window that passes only with the first byte of the
// frame behind it (a frame cut to 1041 bytes whose missing CRC byte happened to match) is handed
// out as that frame, and the frame behind it, found at 1041 bytes and confirmed at the stream's
// spacing, is handed out too.
// Frames passed over are counted lost, stray bytes are not; where the count took stray bytes for
// a lost frame (it reaches `expected` early), a frame that still comes is handed out, and the
// count never exceeds `expected`, so lost ends as the frames asked less those handed out. A
// frame's worth of bytes without a frame keeps the read going within its time limit; it fails
// with "流式 debug 帧 CRC 错误" only after four frames' worth without one. A timeout loses
// nothing: every byte received stays in `carry`. Once the stream is complete and nothing is left
// to hand out, a call returns with "流式 debug 段已结束" as soon as the line stays quiet for
// kStreamQuietMs (or the time limit, whichever is shorter), or six frames' worth of bytes without
// a frame came behind the last one.
// On success `*frame` is assigned and `*error` cleared; on failure only `*error` is set.
// Either pointer may be null.
bool readStreamFrame(QIODevice *device, DebugStreamState &state, DebugFrameInfo *frame, QString *error,
                     int timeoutMs);

// The error text of a read after the stream has run its course.
QString streamEndedText();
