#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// One reading of one thickness sensor, as the link parsed it from a poll reply, a snapshot or a
// push frame. Time stamps are values of ThicknessSensorLink::nowUs.
struct TgReading
{
    qint64 timestampUs = 0;   // nowUs when the frame was parsed
    // How long the link saw its line deliver nothing right before the bytes that completed this
    // frame (its thread waited on the port and found it empty); 0 when it did not look, as when
    // the thread was held: the time between two parsed frames alone does not say the line was
    // silent. -1: not known (readings not taken from a port).
    qint64 lineQuietUs = -1;
    // Complete frames the link already held behind this one when it parsed it (a backlog: the
    // frame was sent at least that many periods before it was parsed); 0: the newest the link had
    // read. -1: not known (taken for the newest).
    int framesQueuedAfter = -1;
    double value = 0;         // mm; 0 when not valid
    bool valid = false;
    bool hasFrameNo = false;
    quint32 frameNo = 0;      // 16 bits in push frames, 32 bits in snapshots
    bool hasDeviceTime = false;
    quint16 deviceTime = 0;
    quint8 status = 0;        // status byte of a push frame
    QString error;            // text for the user when the reading is not usable
    bool hasSync = false;     // the reading is a snapshot
    quint8 syncRole = 0;      // 1 master, 2 slave, other off
    bool aligned = false;
    bool syncLost = false;
    bool deviceValid = false;
    quint8 latchDivider = 0;
};

Q_DECLARE_METATYPE(TgReading)
