#include "capture/CapturePlan.h"

#include "device/DeviceProtocolClient.h"

#include <algorithm>

namespace {
constexpr int kFrameBits = 10420; // 1042 bytes of 10 bits on the line
constexpr int kFallbackHighBaud = 460800;
constexpr int kDurationExtraFrames = 5;
} // namespace

CapturePlan planFrameCount(qint64 frames, int perSegment)
{
    CapturePlan plan;
    plan.framesRequested = frames;
    plan.partTotal = int(std::max<qint64>(1, (frames + perSegment - 1) / perSegment));
    plan.segmentQuota = int(std::min<qint64>(frames, perSegment));
    return plan;
}

CapturePlan planDuration(int durationSec, int highBaudLevel, int perSegment)
{
    CapturePlan plan;
    plan.durationSec = durationSec;
    const int fps = streamFramesPerSecond(baudForLevel(highBaudLevel, kFallbackHighBaud));
    plan.framesRequested = qint64(fps) * durationSec + kDurationExtraFrames;
    plan.partTotal = int(std::max<qint64>(1, (plan.framesRequested + perSegment - 1) / perSegment));
    plan.segmentQuota = int(std::min<qint64>(plan.framesRequested, perSegment));
    return plan;
}

CapturePlan planContinuous(int perSegment)
{
    CapturePlan plan;
    plan.continuous = true;
    plan.segmentQuota = perSegment;
    return plan;
}

int streamFramesPerSecond(int baud)
{
    return std::max(1, baud / kFrameBits);
}

qint64 streamLineMs(int frames, int baud)
{
    if (baud <= 0 || frames <= 0)
        return 0;
    return (qint64(frames) * kFrameBits * 1000 + baud - 1) / baud;
}

int baudForLevel(int level, int fallback)
{
    const QVector<int> &table = DeviceProtocolClient::baudTable();
    return (level >= 0 && level < table.size()) ? table.at(level) : fallback;
}

int segmentQuotaFor(const CapturePlan &plan, int index, int perSegment)
{
    if (plan.continuous)
        return perSegment;
    if (plan.partTotal <= 1)
        return int(std::min<qint64>(plan.framesRequested, perSegment));
    if (index < plan.partTotal - 1)
        return perSegment;
    const qint64 rest = plan.framesRequested - qint64(perSegment) * (plan.partTotal - 1);
    return int(std::clamp<qint64>(rest, 1, perSegment));
}

int stallWaitMs(int tryNumber, int segmentQuota, qint64 sinceMs, const CaptureTuning &tuning)
{
    if (tryNumber <= 1)
        return tuning.stallMinWaitMs;
    const qint64 budget = qint64(segmentQuota + tuning.stallLeadFrames) * tuning.stallMsPerFrame;
    const qint64 since = std::max<qint64>(0, sinceMs);
    const qint64 wait = std::min(budget, budget - since);
    return int(std::max<qint64>(tuning.stallMinWaitMs, wait));
}
