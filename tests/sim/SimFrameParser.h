#pragma once

#include "sim/SimTypes.h"

#include <QByteArray>

// Finds the next request at the start of the simulator's receive buffer.
//
// User program: Modbus-style frames (address 0x01, CRC low byte first) whose length follows from
// the function code: 0x03, 0x06, 0x41, 0x42 and 0x52 take 8 bytes, 0x42 with sub-command 0xB020
// takes 9, 0x10 takes 9 + its byte count. A high-byte-first CRC is also taken for 0x52 (the program
// tries both orders) and for 0x42 sub-command 0xB003 (the loader status poll).
// Bootloader: the loader's frames (command, number, length LE, payload, CRC high byte first) and,
// starting with 0x01, the same Modbus-style frames as above.
struct SimParsed
{
    enum Status {
        NeedMore, // a frame may be starting: wait for more bytes
        Frame,    // a whole frame of `length` bytes with a good CRC
        BadCrc,   // a whole frame of `length` bytes whose CRC fails: drop one byte and hunt again
        Noise,    // the first byte starts nothing known: drop it
    };
    Status status = NeedMore;
    int length = 0;
    int code = -1;
    int sub = -1;
    bool crcHighFirst = false;
};

SimParsed simParseRequest(const QByteArray &buffer, SimMode mode);
// Loader command codes the bootloader understands.
bool simIsLoaderCommand(quint8 code);
