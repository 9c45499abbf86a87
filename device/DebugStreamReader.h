#pragma once

#include "device/DebugFrameInfo.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// What the reader of one debug stream knows between two calls.
struct DebugStreamState
{
    QByteArray carry;  // bytes received but not yet handed out or dropped
    qint64 dropped = 0; // bytes dropped since the last frame handed out (or the stream's start)
    int expected = 0;  // frames the sensor was asked to send; 0 when unknown
    int taken = 0;     // frames handed out
    int lost = 0;      // frames whose bytes came damaged (counted once a later frame is taken)

    // A new stream of `expectedFrames` frames (0: unknown) begins: everything is forgotten.
    void reset(int expectedFrames = 0);
    // Frames the bytes received so far account for: handed out, lost, and the whole frames'
    // worth of bytes dropped or held since the last frame handed out.
    int framesAccounted() const;
    // The bytes of every frame the stream was started for have arrived (damaged or not).
    bool complete() const { return expected > 0 && framesAccounted() >= expected; }
};

// At most this many stray bytes are taken to lie between two frames of the stream.
constexpr int kStreamStraySlack = 32;

// Takes the next frame of a running debug stream from `device`, waiting at most `timeoutMs`.
// The stream has no header, so frame boundaries are found by the CRC, and a window that passes
// its CRC by chance must never be handed out. A window is taken as a frame when it passes and
//  - another window that passes begins one frame after it, a few stray bytes allowed between
//    (confirmed), or
//  - no such successor is there (damaged, or the stream ends) and the window lies where a frame
//    is due: within a few stray bytes of the last frame's end or one frame behind it (a single
//    damaged frame does not end the alignment), or anywhere on the frame grid when it is the
//    last frame the stream owes.
// Two overlapping windows that both pass cannot be told apart: neither is handed out.
// Waits for the successor's bytes while more are due. Dropped bytes are counted as lost frames
// (a whole frame's worth each). A timeout loses nothing: every byte received stays in `carry`.
// Once the stream is complete and nothing is left to hand out, a call returns at once with
// "流式 debug 段已结束".
// On success `*frame` is assigned and `*error` cleared; on failure only `*error` is set.
// Either pointer may be null.
bool readStreamFrame(QIODevice *device, DebugStreamState &state, DebugFrameInfo *frame, QString *error,
                     int timeoutMs);

// The error text of a read after the stream has run its course.
QString streamEndedText();
