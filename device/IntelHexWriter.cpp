/*
 * Turns blocks of bytes, each with its start address, into Intel-HEX record lines and writes them
 * to a file. writeIntelHex cuts each block into chunks of recordLen bytes, skips chunks that are
 * all 0xFF, and puts a type 04 record before the first chunk of each block and wherever the upper
 * 16 address bits change. Every line is built by hexRecordLine. All lines are collected first and
 * then written through a QSaveFile.
 */
#include "device/IntelHexWriter.h"

#include <stdexcept>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

// The checksum is the two's complement of the byte sum, so all bytes of a record add to zero mod
// 256; for count 02, address 0000, type 04 and data 08 01 the sum is 0x0F, which gives
// ":020000040801F1".
QString hexRecordLine(quint16 address, quint8 type, const QByteArray &data)
{
    QByteArray record;
    record.reserve(4 + data.size());
    record.append(char(data.size() & 0xFF));
    record.append(char(address >> 8));
    record.append(char(address & 0xFF));
    record.append(char(type));
    record.append(data);

    quint8 sum = 0;
    for (char b : record)
        sum = quint8(sum + quint8(b));
    const quint8 checksum = quint8(-sum);

    return QLatin1Char(':') + QString::fromLatin1(record.toHex().toUpper())
           + QStringLiteral("%1").arg(checksum, 2, 16, QLatin1Char('0')).toUpper();
}

static bool allErased(const QByteArray &chunk)
{
    for (char b : chunk) {
        if (quint8(b) != 0xFF)
            return false;
    }
    return true;
}

void writeIntelHex(const QString &path, const HexBlockList &blocks, int recordLen)
{
    if (recordLen < 1 || recordLen > 255)
        throw std::runtime_error("HEX record length must lie between 1 and 255");

    QDir().mkpath(QFileInfo(path).absolutePath());

    QStringList lines;
    for (const HexBlock &block : blocks) {
        const QByteArray &bytes = block.second;
        if (bytes.isEmpty())
            continue;
        // haveUpper is reset for each block, so every block starts with its own type 04 record
        // even when the previous block ended in the same 64 KiB window.
        bool haveUpper = false;
        quint32 upper = 0;
        for (int offset = 0; offset < bytes.size(); offset += recordLen) {
            const QByteArray chunk = bytes.mid(offset, recordLen);
            if (allErased(chunk))
                continue;
            const quint32 address = block.first + quint32(offset);
            // For example, chunks at 0x0800FFF0 and 0x08010000 differ in their upper half (0x0800
            // against 0x0801), so a new type 04 record carrying 08 01 comes between them.
            if (!haveUpper || (address >> 16) != upper) {
                upper = address >> 16;
                haveUpper = true;
                QByteArray ela;
                ela.append(char(address >> 24));
                ela.append(char((address >> 16) & 0xFF));
                lines << hexRecordLine(0, 0x04, ela);
            }
            lines << hexRecordLine(quint16(address & 0xFFFF), 0x00, chunk);
        }
    }
    lines << QStringLiteral(":00000001FF");

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw std::runtime_error(file.errorString().toStdString());
    for (const QString &line : lines) {
        // The file is opened in text mode, so on Windows each '\n' is written as CR LF.
        const QByteArray bytes = line.toLatin1() + '\n';
        if (file.write(bytes) != bytes.size()) {
            const QString error = file.errorString();
            file.cancelWriting();
            throw std::runtime_error(error.toStdString());
        }
    }
    if (!file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}
