#pragma once

#include "device/DebugFrameInfo.h"
#include "device/DebugStreamState.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// Takes the next frame of a running debug stream from `device`, waiting at most `timeoutMs`.
// The stream has no header, so frame boundaries are found by the CRC, and a window that passes
// its CRC by chance must never be handed out. A window that passes is a frame only where its
// position is pinned:
//  - on the grid: a whole number of spacings after the last frame handed out (or the stream's
//    start, before the first frame), or
//  - off the grid, and confirmed by a window that passes behind it: one or two spacings on (a
//    few stray bytes more allowed when this window shows a few more than the gap: chatter), or
//    one or two frames on behind the stray bytes in front of this window once more (the stream's
//    gap, of up to kStreamMostGap bytes; a gap of a frame or more only when no frame lies a frame
//    on and the frame behind the next one shows the gap again), or at any spacing repeated twice,
//    or
//  - the window that confirmed the frame handed out last, one frame on behind the stray bytes in
//    front of that frame once more (no more than a burst of chatter only until a frame has shown
//    the gap), or
//  - the last frame asked for (by the count of frames handed out and passed over) that lies no
//    more than a burst of chatter past its slot (a burst for it and for each damaged frame before
//    it), once the line has fallen quiet behind it: the stream's end confirms it.
// Windows before a grid slot that passes and overlapping it are not frames, unless the slot passed
// by chance: the next slot fails and a window overlapping it a few bytes behind or in front of it
// is confirmed. A slot that a window a few bytes in front of it contends with waits for the next
// slot's bytes. Any other window that
// passes is dropped. Every window is decided within kStreamLookAhead bytes behind it, and a read
// holds no more than that (plus what came at once) in front of an undecided window. A window that
// passes only with the first byte of the frame behind it (a frame cut to 1041 bytes whose missing
// CRC byte happened to match) is handed out as that frame, and the frame behind it, found at 1041
// bytes and confirmed at the stream's spacing, is handed out too.
// Frames passed over are counted lost, stray bytes are not; the count never exceeds `expected`,
// so lost ends as the frames asked less those handed out. A frame's worth of bytes without a frame
// keeps the read going within its time limit; it fails with "流式 debug 帧 CRC 错误" only after
// four frames' worth without one. A timeout loses no byte a frame may still begin in. A stream
// ends ("流式 debug 段已结束") by what was received and by time: once every frame was handed out
// or passed over (or what waits is a last frame the stream's end may confirm) and the line stays
// quiet for kStreamQuietMs; once the bytes held account for the
// rest only when the line stays quiet for the rest of the read's time limit (stray bytes may have
// been counted as frames while the sensor pauses); or behind a look ahead's worth of junk.
// On success `*frame` is assigned and `*error` cleared; on failure only `*error` is set.
// Either pointer may be null.
bool readStreamFrame(QIODevice *device, DebugStreamState &state, DebugFrameInfo *frame, QString *error,
                     int timeoutMs);

// The error text of a read after the stream has run its course.
QString streamEndedText();
