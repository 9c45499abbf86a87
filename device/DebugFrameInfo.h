#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>
#include <QtGlobal>

// One debug frame of the sensor (function 0x41 or one frame of the debug stream).
struct DebugFrameInfo
{
    double xc = 0.0;       // sent as a 32-bit float
    double y_fit_xc = 0.0; // sent as a 32-bit float
    qint32 pos_lut = 0;    // 9999999: the LUT gives no valid position
    qint16 sens = 0;
    qint16 aese = 0;
    QVector<double> waveform; // normally 512 samples of 0..4095
};

Q_DECLARE_METATYPE(DebugFrameInfo)

// Outcome of starting the debug stream (sub-command 0xB020).
struct DebugStreamStartResult
{
    bool ok = false;
    int newBaud = 0; // rate in force after the command
    int oldBaud = 0; // rate before it, set once a valid acknowledgement arrived
    QString message;
};

// How far the running debug stream has come: the frames it was started for (0 when unknown),
// the frames handed out, and the frames whose bytes came damaged or incomplete.
struct DebugStreamProgress
{
    int expected = 0;
    int delivered = 0;
    int lost = 0;
    // Of `lost`, the frames passed over before the last frame delivered: damaged for certain. The
    // rest are frames whose bytes the reader holds or has dropped since then.
    int passedOver = 0;
    // The bytes of every frame asked for have arrived, damaged or not.
    bool complete() const { return expected > 0 && delivered + lost >= expected; }
};
