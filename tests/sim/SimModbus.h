#pragma once

#include "sim/SimState.h"
#include "sim/SimTypes.h"

// Default answers of the sensor's user program to its Modbus-style requests. Each runs on the
// simulator's thread with the state locked, and returns what to send.

// 0x03: registers 0..kSimRegisterCount-1 of the RAM cache; beyond them exception 02.
SimReply simReadRegisters(const SimRequest &request, SimState &state);
// 0x06: one register, answered by the 8-byte echo. Register 0x003C with the guard value restarts
// the sensor into its bootloader (no answer); another value there gets exception 03.
SimReply simWriteRegister(const SimRequest &request, SimState &state);
// 0x10: consecutive registers, answered by 01 10 addr count + CRC.
SimReply simWriteRegisters(const SimRequest &request, SimState &state);
// 0x42: sub-command reads (length field > 0) and actions (length field 0, answered by the echo).
SimReply simSubCommand(const SimRequest &request, SimState &state);

// Frame builders for handlers written by tests.
QByteArray simExceptionReply(quint8 function, quint8 code);   // 01 (f|0x80) code + CRC
QByteArray simCountedReply(quint8 function, const QByteArray &data); // 01 f n data + CRC
// The data block a sub-command read answers with (before it is cut or padded to the length asked).
QByteArray simSubCommandBlock(quint16 sub, int wordLength, const SimState &state, bool *known);
