#pragma once

#include "device/DebugFrameInfo.h"

#include <QByteArray>
#include <QString>

class QIODevice;

// Takes the next frame of a running debug stream from `device`, waiting at most `timeoutMs`.
// The stream has no header, so frame boundaries are found by the CRC. `carry` holds the bytes
// received earlier but not yet handed out; it is read first and afterwards keeps what follows the
// frame. A timeout loses nothing: every byte received stays in `carry` for the next call.
// On success `*frame` is assigned and `*error` cleared; on failure only `*error` is set.
// Either pointer may be null.
bool readStreamFrame(QIODevice *device, QByteArray &carry, DebugFrameInfo *frame, QString *error,
                     int timeoutMs);
