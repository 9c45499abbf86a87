#pragma once

#include "device/DebugFrameInfo.h"

#include <QVector>

// Which debug frames a capture writes (the filter never changes how many frames the sensor sends).

enum CaptureFilterMode { FilterNone = 0, FilterPosLutInvalid = 1, FilterWaveform = 2, FilterAny = 3 };

constexpr qint32 kPosLutInvalid = 9999999;

// A waveform is abnormal when it is empty, holds a run of 4 samples at 4095 or more (saturated),
// or its largest sample stays below 30 (weak signal). Samples are truncated to integers.
bool waveformAbnormal(const QVector<double> &waveform);
// Whether a frame is written under `filterMode` (unknown modes write every frame).
bool captureKeepsFrame(int filterMode, const DebugFrameInfo &frame);
