#pragma once

#include "device/HexImage.h"

#include <QByteArray>
#include <QString>

// The sensor keeps its LUT in two flash windows; a LUT HEX file is cut into one segment per window.
constexpr quint32 kLutSegment1Start = 0x0800E800;
constexpr quint32 kLutSegment2Start = 0x0801E800;
constexpr quint32 kLutWindowLength = 0x10000;

// LUT header at the start of segment 1 (little-endian words): key, pair count K, CRC word, tag.
constexpr quint32 kLutHeaderKey = 0x87654321;
constexpr quint32 kLutCrcTag = 0x43524332;  // "2CRC"

struct LutTransferPlan
{
    QByteArray segment1;      // window 1, trailing 0xFF cut off
    QByteArray segment2;      // window 2, likewise
    int outsideCount = 0;     // bytes of the file in neither window (not sent)
    quint32 firstOutside = 0; // the lowest of their addresses
};

LutTransferPlan planLutTransfer(const HexImage &image);

// Everything a LUT upgrade checks before the sensor is touched: the file exists and is a ".hex"
// file, its HEX parses, it carries bytes and some of them lie in the two windows. On success the
// plan holds both segments with the header's CRC words filled in where the header allows it; on
// failure `error` holds the text for the user.
bool loadLutTransferPlan(const QString &hexPath, LutTransferPlan *plan, QString *error);

// Fills in the CRC word and tag of a calibrated table's header in segment 1: the CRC-16 of the
// pairs_rst table (segment 2, 8K bytes) in the high half, that of the pairs_stg table (segment 1
// after the header, 8K bytes) in the low half. Leaves both unchanged and returns false unless the
// header carries the key, K lies in 2..8190 and both tables are complete.
bool fixLutHeader(QByteArray &segment1, const QByteArray &segment2);

// Progress for sent of total bytes within [base, base + span], limited to 0..100.
int scaledProgress(int base, int span, qint64 sent, qint64 total);
