#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

// One block to write: its start address and its bytes.
using HexBlock = QPair<quint32, QByteArray>;
using HexBlockList = QVector<HexBlock>;

// One record line without line break: ":" count, address, type, data and checksum, upper case.
QString hexRecordLine(quint16 address, quint8 type, const QByteArray &data);

// Writes the blocks as Intel-HEX: recordLen (1..255) data bytes per record, chunks of 0xFF only
// left out, an extended linear address record at the start of every block and wherever the
// upper 16 address bits change, and the end record last. The file is replaced only once all of
// it has been written; any open or write failure raises a runtime error with the file's error
// text and leaves an earlier file of that name as it was.
void writeIntelHex(const QString &path, const HexBlockList &blocks, int recordLen);
