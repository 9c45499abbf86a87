#pragma once

#include "device/DebugFrameInfo.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// Takes the next frame of a running debug stream from `device`, waiting at most `timeoutMs`.
// The stream has no header, so frame boundaries are found by the CRC. `carry` holds the bytes
// received earlier but not yet handed out; it is read first and afterwards keeps what follows the
// frame. `aligned` says that `carry` begins at a frame boundary (a fresh stream, or the bytes
// behind a frame handed out): then a frame at its start is taken on its own CRC. After a CRC
// failure the boundary is lost, and a frame is handed out again only at a confirmed boundary
// (findStreamFrameOffset); an unconfirmed window is never handed out.
// A timeout loses nothing: every byte received stays in `carry` for the next call.
// On success `*frame` is assigned and `*error` cleared; on failure only `*error` is set.
// Either pointer may be null.
bool readStreamFrame(QIODevice *device, QByteArray &carry, bool &aligned, DebugFrameInfo *frame,
                     QString *error, int timeoutMs);
