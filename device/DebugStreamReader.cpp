#include "device/DebugStreamReader.h"

#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/HexText.h"

#include <QElapsedTimer>
#include <QIODevice>

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

bool readStreamFrame(QIODevice *device, QByteArray &carry, bool &aligned, DebugFrameInfo *frame,
                     QString *error, int timeoutMs)
{
    QByteArray buffer;
    buffer.swap(carry);
    QElapsedTimer timer;
    timer.start();

    // Everything available is taken at once; the surplus stays for the next call.
    auto fillTo = [&](int wanted) {
        while (buffer.size() < wanted && timer.elapsed() < timeoutMs) {
            if (device->bytesAvailable() > 0)
                buffer.append(device->readAll());
            else
                device->waitForReadyRead(1);
        }
    };

    fillTo(kDebugFrameSize);
    if (buffer.size() < kDebugFrameSize) {
        const int got = buffer.size();
        carry = buffer;
        Logger::instance().protocolDetail(
            QStringLiteral("stream debug RX timeout elapsedMs=%1 need=%2 got=%3 bytes=%4")
                .arg(timer.elapsed())
                .arg(kDebugFrameSize)
                .arg(got)
                .arg(hexDumpText(buffer.left(64))));
        setError(error, QStringLiteral("流式 debug 帧超时 (got %1B)").arg(got));
        return false;
    }

    int offset = 0;
    if (!aligned || !debugFrameCrcOk(buffer, 0)) {
        // Lost alignment: look at up to three frames' worth of bytes for a confirmed boundary.
        // The window at the start counts only when the boundary was known.
        fillTo(3 * kDebugFrameSize);
        const StreamFrameSearch search = findStreamFrameOffset(buffer, aligned ? 1 : 0);
        if (search.offset < 0) {
            carry = buffer.mid(search.keepFrom);
            aligned = false;
            setError(error, QStringLiteral("流式 debug 帧 CRC 错误"));
            return false;
        }
        offset = search.offset;
        Logger::instance().protocolDetail(
            QStringLiteral("stream debug 重同步: 丢弃错位 %1 字节后重新对齐").arg(offset));
    }

    const QByteArray payload = buffer.mid(offset, kDebugPayloadSize);
    carry = buffer.mid(offset + kDebugFrameSize);
    aligned = true;
    DebugFrameInfo decoded;
    if (!decodeDebugPayload(payload, &decoded)) {
        setError(error, QStringLiteral("流式 debug 帧长度不足"));
        return false;
    }
    if (frame)
        *frame = decoded;
    if (error)
        error->clear();
    return true;
}
