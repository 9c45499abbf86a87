/*
 * Collects the reply bytes and searches them offset by offset for a window whose debug-frame CRC
 * passes.
 */
#include "device/DebugReplyHunter.h"

#include "device/DebugFrameCodec.h"

void DebugReplyHunter::append(const QByteArray &bytes)
{
    all.append(bytes);
}

bool DebugReplyHunter::take(QByteArray *frame)
{
    // An offset without 1042 bytes behind it is left unchecked until more bytes arrive.
    for (; nextOffset + kDebugFrameSize <= all.size(); ++nextOffset) {
        if (debugFrameCrcOk(all, nextOffset)) {
            *frame = all.mid(nextOffset, kDebugFrameSize);
            nextOffset += kDebugFrameSize; // a frame passed over is not found again
            frameEnd = nextOffset;
            return true;
        }
    }
    return false;
}
