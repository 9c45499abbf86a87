/*
 * take is the entry point. It finds the first address-and-function pair and drops what lies before
 * it. It then returns a frame with a good CRC, waits for more bytes, or gives up one byte of a bad
 * candidate and hunts again. Every byte leaves the buffer through removeFront, which keeps the
 * running offset and the damaged-span counter in step with the buffer. completeFrameLength and
 * skipToCompleteFrame look past an incomplete frame for a complete one behind it, and noteDamaged
 * collects failed candidates until takeDamaged drains them.
 */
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

int ModbusFrameHunter::completeFrameLength(int at) const
{
    const int have = buffer.size() - at;
    if (have < 2 || byteAt(buffer, at) != 0x01)
        return -1;
    const quint8 f = byteAt(buffer, at + 1);
    int length = -1;
    if (f == exceptionFunc)
        length = 5;
    else if (f == expectedFunc)
        length = dynamicLength ? (have >= 3 ? byteAt(buffer, at + 2) + 5 : -1) : expectedTotal;
    if (length < 0 || have < length || !checkCrc16(buffer.mid(at, length)))
        return -1;
    return length;
}

bool ModbusFrameHunter::skipToCompleteFrame()
{
    // The frame at the start is not complete yet. It may be a false start in noise (a header
    // whose count byte promises more than will ever come); a complete frame with a good CRC
    // behind it is taken instead of being lost to the timeout.
    for (int at = 1; at + 1 < buffer.size(); ++at) {
        if (completeFrameLength(at) < 0)
            continue;
        detail(QStringLiteral("serial RX discard prefix len=%1 bytes=%2").arg(at).arg(hexDumpText(buffer.left(at))));
        // The frame found is now at the front, so the next pass of take's loop returns it.
        removeFront(at);
        return true;
    }
    return false;
}

void ModbusFrameHunter::removeFront(int n)
{
    buffer.remove(0, n);
    dropped += n;
    // The damaged stretch shrinks with every byte dropped. An 8-byte candidate is fully past after
    // 8 single-byte drops, and only then can a new damaged candidate be noted.
    damagedSpan = qMax(0, damagedSpan - n);
}

void ModbusFrameHunter::noteDamaged(const QByteArray &candidate)
{
    if (damagedSpan > 0)
        return; // a false start inside the damaged candidate already noted
    // A candidate is always at the buffer's front when it is noted, so the count of bytes dropped
    // so far is its offset in the stream.
    damaged.append(Damaged{candidate, dropped});
    damagedSpan = candidate.size();
}

QVector<ModbusFrameHunter::Damaged> ModbusFrameHunter::takeDamaged()
{
    QVector<Damaged> taken;
    taken.swap(damaged);
    return taken;
}

// The exception code is the expected code with bit 7 set, so 0x03 gives 0x83.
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
            // A 0x01 as the very last byte may be the address of a frame whose function byte has
            // not arrived yet, so it alone is kept.
            if (p >= 0 && p == buffer.size() - 1) {
                const QByteArray dropped = buffer.left(p);
                removeFront(p);
                detail(QStringLiteral("serial RX keep trailing addr discard len=%1 bytes=%2")
                           .arg(p)
                           .arg(hexDumpText(dropped)));
            } else {
                detail(QStringLiteral("serial RX discard noise len=%1 bytes=%2")
                           .arg(buffer.size())
                           .arg(hexDumpText(buffer)));
                removeFront(buffer.size());
            }
            return false;
        }
        if (start > 0) {
            detail(QStringLiteral("serial RX discard prefix len=%1 bytes=%2")
                       .arg(start)
                       .arg(hexDumpText(buffer.left(start))));
            removeFront(start);
        }
        if (byteAt(buffer, 1) == exceptionFunc) {
            // With fewer than the 5 bytes of an exception reply, take waits, unless a complete
            // good frame already lies behind this start.
            if (buffer.size() < 5) {
                if (skipToCompleteFrame())
                    continue;
                return false;
            }
            const QByteArray candidate = buffer.left(5);
            if (checkCrc16(candidate)) {
                detail(QStringLiteral("serial RX exception frame elapsedMs=%1 len=%2 bytes=%3")
                           .arg(elapsedMs)
                           .arg(candidate.size())
                           .arg(hexDumpText(candidate)));
                *frame = candidate;
                removeFront(candidate.size());
                return true;
            }
            detail(QStringLiteral("serial RX exception CRC fail discard one byte bytes=%1").arg(hexDumpText(candidate)));
            noteDamaged(candidate);
            // Only one byte is dropped because the next 0x01 inside the bad candidate may be the
            // real start.
            removeFront(1);
            continue;
        }
        int length = expectedTotal;
        if (dynamicLength) {
            // The count byte has not arrived, so the length is not known yet.
            if (buffer.size() < 3)
                return false;
            length = byteAt(buffer, 2) + 5;
        }
        if (length < 0 || buffer.size() < length) {
            if (skipToCompleteFrame())
                continue;
            return false;
        }
        const QByteArray candidate = buffer.left(length);
        if (checkCrc16(candidate)) {
            detail(QStringLiteral("serial RX frame elapsedMs=%1 len=%2 bytes=%3")
                       .arg(elapsedMs)
                       .arg(candidate.size())
                       .arg(hexDumpText(candidate)));
            *frame = candidate;
            removeFront(candidate.size());
            return true;
        }
        detail(QStringLiteral("serial RX frame CRC fail discard one byte bytes=%1").arg(hexDumpText(candidate)));
        noteDamaged(candidate);
        removeFront(1);
    }
    return false;
}
