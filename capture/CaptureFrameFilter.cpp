#include "capture/CaptureFrameFilter.h"

namespace {
constexpr int kSaturated = 4095;
constexpr int kSaturatedRun = 4;
constexpr int kWeakPeak = 30;

int truncated(double v)
{
    if (!(v > -1e9))
        return v != v ? 0 : -1000000000; // NaN counts as 0
    return v < 1e9 ? int(v) : 1000000000;
}
} // namespace

bool waveformAbnormal(const QVector<double> &waveform)
{
    if (waveform.isEmpty())
        return true;
    int peak = 0;
    int run = 0;
    for (double sample : waveform) {
        const int v = truncated(sample);
        if (v > peak)
            peak = v;
        if (v >= kSaturated) {
            if (++run >= kSaturatedRun)
                return true;
        } else {
            run = 0;
        }
    }
    return peak < kWeakPeak;
}

bool captureKeepsFrame(int filterMode, const DebugFrameInfo &frame)
{
    const bool posBad = frame.pos_lut == kPosLutInvalid;
    switch (filterMode) {
    case FilterPosLutInvalid:
        return posBad;
    case FilterWaveform:
        return waveformAbnormal(frame.waveform);
    case FilterAny:
        return posBad || waveformAbnormal(frame.waveform);
    default:
        return true;
    }
}
