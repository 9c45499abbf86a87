#pragma once

#include <QByteArray>
#include <QtGlobal>

// The data of one raw LUT segment reply (function 0x52): the reply without its last two bytes,
// which must be the CRC-16/MODBUS of the data, low byte first. Raises a runtime error with the
// user's text when the reply is shorter than 2 bytes, is a Modbus exception reply, is longer than
// maxLen + 2, or its CRC differs.
QByteArray lutSegmentData(const QByteArray &reply, quint16 segment, int maxLen);
