#pragma once

#include "sim/SimState.h"
#include "sim/SimTypes.h"

#include <QByteArray>

// The sensor's calibration table as the simulator keeps it.
//
// Segment 0 starts with a 16-byte header (little-endian): key 0x87654321, the pair count K, the
// CRC word (CRC-16 of pairs_rst << 16 | CRC-16 of pairs_stg) and the tag "2CRC"; pairs_stg (K
// pairs of 8 bytes: xc int32, m0 int32, little-endian) follows. Segment 1 starts with pairs_rst
// (K pairs of 8 bytes).

constexpr quint32 kSimLutKey = 0x87654321u;
constexpr quint32 kSimLutCrcTag = 0x43524332u; // "2CRC"

// A healthy table of `pairs` pairs, xc ascending; writes both segments of `state`.
void simMakeDemoLut(SimState &state, int pairs = 256);
// The 32-byte health record (big-endian): key, size, xcMax, xcMin, m0Max, m0Min, pairs_stg CRC,
// pairs_rst CRC, status (bit 0: the table loads and checks out, bit 1: it carries stored CRCs),
// 3 reserved bytes. xcMax/xcMin are the xc of the last and the first stored pair.
QByteArray simLutHealthRecord(const SimState &state);

// Function 0x52: 01 52 segHi segLo 00 00 + CRC (either byte order). Answered with the segment's
// bytes followed by their CRC-16, low byte first; segments past 2 are not answered.
SimReply simReadLutSegment(const SimRequest &request, SimState &state);
