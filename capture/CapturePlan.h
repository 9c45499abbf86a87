#pragma once

#include "capture/CaptureTuning.h"

#include <QtGlobal>

// How a capture is cut into stream segments, and how long a stall recovery waits.

enum CaptureMode { FrameCountMode = 0, DurationMode = 1, ContinuousMode = 2 };

struct CapturePlan
{
    qint64 framesRequested = 0;
    int durationSec = 0;
    int partTotal = 1;
    int segmentQuota = 0; // quota of the first segment
    bool continuous = false;
};

// Frame-count mode: ceil(frames / perSegment) segments.
CapturePlan planFrameCount(qint64 frames, int perSegment);
// Duration mode: the frames the high rate delivers in durationSec (baud / 10420 per second,
// at least 1) plus 5. A level outside the baud table counts as 460800.
CapturePlan planDuration(int durationSec, int highBaudLevel, int perSegment);
// Continuous mode: open-ended, one full segment after the other until stopped.
CapturePlan planContinuous(int perSegment);

// Frames per second the stream delivers at `baud` (1042-byte frames, 10 bits a byte).
int streamFramesPerSecond(int baud);
// Milliseconds `frames` stream frames take on the line at `baud` (rounded up; 0 for a rate of 0).
qint64 streamLineMs(int frames, int baud);
// The rate of a baud level, or `fallback` when the level is outside the table.
int baudForLevel(int level, int fallback);

// Quota of segment `index` (0-based).
int segmentQuotaFor(const CapturePlan &plan, int index, int perSegment);

// Wait before restarting a stalled segment: the least wait on the first try; later, until
// (quota + lead frames) x ms per frame have passed since the stalled segment's stream was started
// (sinceMs, negative when unknown), at least the least wait.
int stallWaitMs(int tryNumber, int segmentQuota, qint64 sinceMs, const CaptureTuning &tuning);
