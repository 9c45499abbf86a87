/*
 * Searches the bytes received after a stream-start request for its answer. append adds to one
 * growing buffer. take scans that buffer from nextFrom and reports an accepted acknowledgement, a
 * refusal, or a checked frame that does not match. verdictAtTimeout judges the buffer from its
 * start when nothing was found in time. nextFrom is kept between calls to take, so start positions
 * already ruled out are not scanned again. A candidate that is still too short stops the scan
 * without advancing, so that position is checked again once more bytes arrive.
 */
#include "device/StreamStartAckHunter.h"

#include "common/Crc16.h"
#include "device/DeviceProtocolClient.h"

namespace {

constexpr int kAckSize = 8;
constexpr int kExceptionSize = 5;
// An acknowledgement is recognised by these four leading bytes alone; its remaining bytes are not
// checked.
const char kAckHead[] = {0x01, 0x42, char(0xB0), 0x20};

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

QString exceptionText(const QByteArray &reply)
{
    return QStringLiteral("0xB020 设备返回异常: %1").arg(DeviceProtocolClient::modbusExceptionText(reply));
}

} // namespace

StreamStartAckHunter::StreamStartAckHunter() = default;

void StreamStartAckHunter::append(const QByteArray &bytes)
{
    all.append(bytes);
}

bool StreamStartAckHunter::take(bool *accepted, QString *failure)
{
    *accepted = false;
    // Each start position needs at least two bytes, the leading 0x01 and the byte after it.
    for (; nextFrom + 2 <= all.size(); ++nextFrom) {
        if (byteAt(all, nextFrom) != 0x01)
            continue;
        const quint8 function = byteAt(all, nextFrom + 1);
        if (function != 0x42 && function != 0xC2)
            continue;
        const int have = all.size() - nextFrom;
        if (function == 0xC2) {
            if (have < kExceptionSize)
                return false; // wait for the rest of a possible refusal
            // A refusal counts only when its five bytes pass the CRC; otherwise this 0x01 is taken
            // as a stray byte and the scan moves on.
            if (checkCrc16(all.mid(nextFrom, kExceptionSize))) {
                *failure = exceptionText(all.mid(nextFrom, kExceptionSize));
                return true;
            }
            continue;
        }
        const int headLength = qMin(have, int(sizeof kAckHead));
        const bool ackHead = all.mid(nextFrom, headLength) == QByteArray(kAckHead, headLength);
        if (have < kAckSize)
            return false; // wait for the rest of a possible answer
        const QByteArray candidate = all.mid(nextFrom, kAckSize);
        if (ackHead) {
            *accepted = true;
            failure->clear();
            return true;
        }
        // An eight-byte frame with a valid CRC but a different head is a real reply to something
        // else; with a bad CRC the scan moves on instead.
        if (checkCrc16(candidate)) {
            *failure = QStringLiteral("0xB020 应答帧不匹配");
            return true;
        }
    }
    return false;
}

QString StreamStartAckHunter::verdictAtTimeout() const
{
    // Nothing recognisable came in time: the first bytes are judged as they stand.
    if (all.size() < kAckSize) {
        // With fewer than eight bytes, a refusal is reported only when the second byte has its
        // high bit set and the first five bytes pass the CRC; anything else counts as a timeout.
        if (all.size() >= kExceptionSize && (byteAt(all, 1) & 0x80) && checkCrc16(all.left(kExceptionSize)))
            return exceptionText(all.left(kExceptionSize));
        return QStringLiteral("0xB020 应答超时");
    }
    if (byteAt(all, 1) & 0x80)
        return exceptionText(all.left(kAckSize));
    return QStringLiteral("0xB020 应答帧不匹配");
}
