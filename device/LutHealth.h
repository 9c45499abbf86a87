#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The 32-byte LUT health record (LUT segment 2), numbers big-endian on the wire.
struct LutHealth
{
    bool ok = false;
    quint32 key = 0; // 0x87654321 for a valid table
    quint32 size = 0;
    qint32 xcMax = 0;
    qint32 xcMin = 0;
    qint32 m0Max = 0;
    qint32 m0Min = 0;
    quint16 pairsStgCrc16 = 0;
    quint16 pairsRstCrc16 = 0;
    quint8 status = 0; // bit 0: load self-test passed, bit 1: the table carries stored CRCs
    QString message;
};

// The record from the data of segment 2; data of another size than 32 bytes gives a failed record
// (every number 0) whose message names the size received.
LutHealth decodeLutHealth(const QByteArray &data);
