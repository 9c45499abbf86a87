#pragma once

#include "sim/SimState.h"
#include "sim/SimTypes.h"

// Default answers of the sensor's bootloader. Loader frames: command, frame number, payload
// length (LE), payload, CRC-16 high byte first. Replies: status (0x00 ACK, 0x80 NACK), the request's
// frame number, payload length (LE), payload, CRC-16 high byte first; a NACK carries its error code
// as the first payload byte.
//
// Error codes of the NACKs (the simulator's own choice):
enum SimLoaderError : quint8 {
    SimNackUnknownCommand = 0x01,
    SimNackBadPayload = 0x02,     // wrong payload size or value (length, segment id, block size)
    SimNackFrameNumber = 0x03,    // data block out of sequence
    SimNackNoTransfer = 0x04,     // data or end without the matching start
    SimNackLength = 0x05,         // more data than announced, or an end length that does not match
    SimNackTag = 0x06,            // force-loader grab with another tag
};

// Loader commands (0x03, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10).
SimReply simLoaderCommand(const SimRequest &request, SimState &state);
// Modbus-style 0x42 while the loader runs: the short version block (length 2) with the loader's
// mode byte, and the status poll (length 3) with the loader's state word; nothing else is answered.
SimReply simLoaderSubCommand(const SimRequest &request, SimState &state);

QByteArray simLoaderAck(quint8 frameNo, const QByteArray &payload = QByteArray());
QByteArray simLoaderNack(quint8 frameNo, quint8 error);
// A request frame as the program builds it (for tests).
QByteArray simLoaderFrame(quint8 command, quint8 frameNo, const QByteArray &payload = QByteArray());
