#pragma once

#include "sim/SimState.h"
#include "sim/SimTypes.h"

#include <QByteArray>
#include <QVector>

// The sensor's rates by level (the level byte of the stream start command); 255 keeps the rate.
extern const int kSimBaudTable[13];

// 0x42 sub-command 0xB020 (9 bytes: frames, level): acknowledged with 01 42 B0 20 framesHi
// framesLo + CRC; then the stream runs (see SimState::Stream). Frames 0 or an unknown level get
// exception 03.
SimReply simStartStream(const SimRequest &request, SimState &state);

// One stream frame on its way out: the pieces to send and the pause before each.
struct SimStreamPiece
{
    QByteArray bytes;
    int pauseBeforeMs = 0;
};
// Builds frame number `index` of the running stream, applying (and using up) its stream fault.
// An empty result means the frame is dropped.
QVector<SimStreamPiece> simNextStreamFrame(SimState &state, int index);
