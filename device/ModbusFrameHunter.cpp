#include "device/ModbusFrameHunter.h"

#include "common/Crc16.h"
#include "common/Logger.h"
#include "device/HexText.h"

namespace {

void detail(const QString &line)
{
    Logger::instance().protocolDetail(line);
}

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

} // namespace

ModbusFrameHunter::ModbusFrameHunter(quint8 expectedFunc, int expectedTotal, bool dynamicLength)
    : expectedFunc(expectedFunc),
      exceptionFunc(static_cast<quint8>(expectedFunc | 0x80)),
      expectedTotal(expectedTotal),
      dynamicLength(dynamicLength)
{
}

bool ModbusFrameHunter::take(QByteArray *frame, qint64 elapsedMs)
{
    while (buffer.size() >= 2) {
        int start = -1;
        for (int i = 0; i + 1 < buffer.size(); ++i) {
            const quint8 f = byteAt(buffer, i + 1);
            if (byteAt(buffer, i) == 0x01 && (f == expectedFunc || f == exceptionFunc)) {
                start = i;
                break;
            }
        }
        if (start < 0) {
            const int p = buffer.lastIndexOf(char(0x01));
            if (p >= 0 && p == buffer.size() - 1) {
                const QByteArray dropped = buffer.left(p);
                buffer.remove(0, p);
                detail(QStringLiteral("serial RX keep trailing addr discard len=%1 bytes=%2")
                           .arg(p)
                           .arg(hexDumpText(dropped)));
            } else {
                detail(QStringLiteral("serial RX discard noise len=%1 bytes=%2")
                           .arg(buffer.size())
                           .arg(hexDumpText(buffer)));
                buffer.clear();
            }
            return false;
        }
        if (start > 0) {
            detail(QStringLiteral("serial RX discard prefix len=%1 bytes=%2")
                       .arg(start)
                       .arg(hexDumpText(buffer.left(start))));
            buffer.remove(0, start);
        }
        if (byteAt(buffer, 1) == exceptionFunc) {
            if (buffer.size() < 5)
                return false;
            const QByteArray candidate = buffer.left(5);
            if (checkCrc16(candidate)) {
                detail(QStringLiteral("serial RX exception frame elapsedMs=%1 len=%2 bytes=%3")
                           .arg(elapsedMs)
                           .arg(candidate.size())
                           .arg(hexDumpText(candidate)));
                *frame = candidate;
                return true;
            }
            detail(QStringLiteral("serial RX exception CRC fail discard one byte bytes=%1").arg(hexDumpText(candidate)));
            buffer.remove(0, 1);
            continue;
        }
        int length = expectedTotal;
        if (dynamicLength) {
            if (buffer.size() < 3)
                return false;
            length = byteAt(buffer, 2) + 5;
        }
        if (length < 0 || buffer.size() < length)
            return false;
        const QByteArray candidate = buffer.left(length);
        if (checkCrc16(candidate)) {
            detail(QStringLiteral("serial RX frame elapsedMs=%1 len=%2 bytes=%3")
                       .arg(elapsedMs)
                       .arg(candidate.size())
                       .arg(hexDumpText(candidate)));
            *frame = candidate;
            return true;
        }
        detail(QStringLiteral("serial RX frame CRC fail discard one byte bytes=%1").arg(hexDumpText(candidate)));
        buffer.remove(0, 1);
    }
    return false;
}
