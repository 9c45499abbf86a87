#include "device/LoaderReplyScanner.h"

#include "common/Crc16.h"
#include "device/BootloaderFrames.h"

namespace {

constexpr int kHeaderAndCrc = 6;

bool isStartByte(char b)
{
    return quint8(b) == kLoaderAck || quint8(b) == kLoaderNack;
}

bool crcMatches(const char *frame, int payloadLength)
{
    const quint16 crc = crc16Modbus(reinterpret_cast<const uchar *>(frame), uint(payloadLength + 4));
    return quint8(frame[payloadLength + 4]) == (crc >> 8) && quint8(frame[payloadLength + 5]) == (crc & 0xFF);
}

} // namespace

void LoaderReplyScanner::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    buffer.append(bytes);
    changed = true;
}

bool LoaderReplyScanner::takeReply(QByteArray *reply)
{
    // Nothing is judged before a whole header and CRC could be there.
    if (!changed || buffer.size() < kHeaderAndCrc)
        return false;
    changed = false;

    const int size = buffer.size();
    const char *data = buffer.constData();
    int firstLive = -1;  // the earliest candidate that may still complete
    for (int start = 0; start < size; ++start) {
        if (!isStartByte(data[start]))
            continue;
        if (start + kHeaderAndCrc > size) {
            // Too short to judge yet; so is every later start.
            if (firstLive < 0)
                firstLive = start;
            break;
        }
        // No frame of the protocol carries more than 4090 payload bytes.
        const int length = quint8(data[start + 2]) | quint8(data[start + 3]) << 8;
        if (length > kLoaderMaxPayload)
            continue;
        const int end = start + length + kHeaderAndCrc;
        if (end > size) {
            if (firstLive < 0)
                firstLive = start;
            continue;
        }
        if (end <= checkedEnd)
            continue;  // complete already at the last call, and it failed then
        if (crcMatches(data + start, length)) {
            *reply = buffer.mid(start, end - start);
            buffer.clear();
            checkedEnd = 0;
            return true;
        }
    }

    // What lies before the earliest live candidate can never start a valid frame.
    const int dropped = firstLive < 0 ? size : firstLive;
    buffer.remove(0, dropped);
    checkedEnd = buffer.size();
    return false;
}
