#include "device/LoaderReplyScanner.h"

#include "common/Crc16.h"
#include "device/BootloaderFrames.h"

void LoaderReplyScanner::append(const QByteArray &bytes)
{
    buffer.append(bytes);
}

bool LoaderReplyScanner::takeReply(QByteArray *reply)
{
    while (buffer.size() >= 6) {
        // Bytes that cannot start a frame are dropped. A start byte near the end of the buffer is
        // kept: the rest of that frame may still be on its way.
        int start = 0;
        while (start < buffer.size() && quint8(buffer.at(start)) != kLoaderAck
               && quint8(buffer.at(start)) != kLoaderNack)
            ++start;
        buffer.remove(0, start);
        if (buffer.size() < 6)
            return false;

        // No frame of the protocol carries more than 4090 payload bytes: a longer length field
        // marks a false start, which must not hold back a good frame behind it.
        const int length = quint8(buffer.at(2)) | quint8(buffer.at(3)) << 8;
        if (length > kLoaderMaxPayload) {
            buffer.remove(0, 1);
            continue;
        }
        if (buffer.size() < length + 6)
            return false;

        const QByteArray candidate = buffer.left(length + 6);
        const quint16 crc = crc16Modbus(candidate.left(length + 4));
        if (quint8(candidate.at(length + 4)) == (crc >> 8)
            && quint8(candidate.at(length + 5)) == (crc & 0xFF)) {
            *reply = candidate;
            buffer.clear();
            return true;
        }
        buffer.remove(0, 1);
    }
    return false;
}
