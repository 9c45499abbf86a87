#pragma once

#include "sim/SimState.h"

#include <QByteArray>

// Debug frames of the sensor: 1040 bytes of little-endian fields followed by their CRC-16
// (low byte first), with no address or function in front.
//   0 xc (float)  4 y_fit_xc (float)  8 pos_lut (int32)  12 sens (int16)  14 aese (int16)
//   16 waveform: 512 x uint16          1040 CRC
QByteArray simEncodeDebugFrame(const SimDebugFrameData &frame);

// The simulator's own live picture: a peak on a noisy floor that drifts slowly with the frame
// index. The frame index is carried in the waveform so that tests can count lost frames:
// sample 0 holds its low 16 bits and sample 1 its high 16 bits.
SimDebugFrameData simDemoFrame(quint32 index, bool laserOn = true);
// Reads the frame index back out of a waveform made by simDemoFrame.
quint32 simFrameIndex(const QVector<quint16> &waveform);
