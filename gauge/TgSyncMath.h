#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QtGlobal>

// Small calculations of the thickness gauge, kept apart from the window so they can be
// checked on their own.

// Port order: names compared as their forms left-padded with '0' to 20 characters.
bool paddedPortLess(const QString &a, const QString &b);

// Initial window size for the primary screen's available area (a 1480 x 900 area when
// hasScreen is false), before the 900 x 600 minimum applies.
QSize gaugeInitialSize(const QRect &available, bool hasScreen);

// Sidebar width for a window width.
int gaugeSidebarWidth(int windowWidth);

// Snapshot phase correction: the new read-phase offset (ms) after a frame difference d of
// the two latched snapshots, for the latch divider and poll interval in use.
int nextPhaseOffset(int offset, qint32 d, int divider, int pollIntervalMs);

// Sample period in microseconds of a period code (clamped to 0..4).
int samplePeriodMicros(int code);

// Share of the line a stream takes: bytes per frame x frames per second x 10 bits / baud.
// A baud rate of 0 or less counts as no load.
double serialLineLoad(int frameBytes, double framesPerSecond, int baud);

// Difference of the low 16 bits of two frame numbers as a signed 16-bit number.
int frameDiff16(quint32 a, quint32 b);

// Staleness limit in ms of a reading: max(3 x interval, 500) in the two polled modes (plain and
// snapshot polling), whose readings come once per period; 500 for the active stream.
int staleLimitMs(bool polledMode, int pollIntervalMs);
