#pragma once

#include "device/DebugFrameInfo.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The text of a capture CSV file: metadata lines, column line, one row per kept debug frame, and
// the names of the files of one capture.

constexpr int kCaptureSampleColumns = 512;

// "frame_count" (0), "duration" (1), "manual" (anything else).
QString captureModeName(int captureMode);
// "pos_lut_invalid" (1), "waveform" (2), "any" (3), "none" (anything else).
QString filterModeName(int filterMode);

// File name of file `index` of a capture: index 1 is "<base>.csv", later ones
// "<base>_partNN.csv" with at least two digits.
QString captureFileName(const QString &baseName, int index);

// The seven "# key=value" lines; identity values that are missing or not strings stay empty.
QStringList captureMetadataLines(const QJsonObject &identity, int captureMode, int filterMode,
                                 const QDateTime &openedUtc);
// frame_idx,host_rx_ms,xc,y_fit_xc,pos_lut,sens,aese,p0..p511
QString captureColumnLine();
// One data row of 519 fields (no line end).
QString captureRowText(const DebugFrameInfo &frame, qint64 frameIndex, qint64 hostRxMs);
