// The bootloader reply hunter: every reply it hands out has a good CRC and is the first complete
// good reply of its input, and it never gives up while a complete good reply is in its input.
#include "FuzzFrames.h"

#include "common/Crc16.h"
#include "device/BootloaderFrames.h"

#include <stdexcept>

namespace {

QByteArray loaderReply(quint8 status, quint8 frameNo, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(status));
    frame.append(char(frameNo));
    frame.append(char(payload.size() & 0xFF));
    frame.append(char(payload.size() >> 8));
    frame.append(payload);
    return appendCrc16HighFirst(frame);
}

// A complete, good reply of the protocol at `at`.
int goodReplyLength(const QByteArray &bytes, int at)
{
    if (bytes.size() - at < 6)
        return -1;
    const quint8 status = quint8(bytes.at(at));
    if (status != kLoaderAck && status != kLoaderNack)
        return -1;
    const int m = quint8(bytes.at(at + 2)) | quint8(bytes.at(at + 3)) << 8;
    if (m > kLoaderMaxPayload || bytes.size() - at < m + 6)
        return -1;
    const quint16 crc = crc16Modbus(bytes.mid(at, m + 4));
    if (quint8(bytes.at(at + m + 4)) != crc >> 8 || quint8(bytes.at(at + m + 5)) != (crc & 0xFF))
        return -1;
    return m + 6;
}

int firstGoodReply(const QByteArray &bytes, int *length)
{
    for (int at = 0; at < bytes.size(); ++at) {
        *length = goodReplyLength(bytes, at);
        if (*length > 0)
            return at;
    }
    return -1;
}

QByteArray buildStream(FuzzInput &in)
{
    QByteArray stream;
    const int pieces = 1 + in.below(8);
    for (int p = 0; p < pieces && !in.atEnd(); ++p) {
        const quint8 kind = in.byte() % 6;
        const quint8 status = in.flag() ? kLoaderNack : kLoaderAck;
        const int payloadSize = in.flag() ? in.below(8) : in.below(kLoaderMaxPayload + 1);
        QByteArray payload = in.bytes(payloadSize);
        payload.append(QByteArray(payloadSize - payload.size(), char(0x5A)));
        const QByteArray good = loaderReply(status, in.byte(), payload);
        switch (kind) {
        case 0:
        case 1:
            stream.append(good);
            break;
        case 2:
            stream.append(fuzzDamaged(good, in));
            break;
        case 3:
            stream.append(good.left(in.below(good.size())));
            break;
        default:
            stream.append(fuzzNoise(in, in.flag() ? kLoaderAck : kLoaderNack));
            break;
        }
    }
    return stream;
}

} // namespace

void checkLoaderReply(const QByteArray &input)
{
    FuzzInput in(input);
    const QByteArray stream = in.byte() % 4 == 0 ? in.rest() : buildStream(in);
    const QVector<QByteArray> chunks = fuzzChunks(stream, in);

    // Reads one reply after another, as the commands of a transfer do; each read starts on the
    // chunks after the previous reply (the rest of that chunk was dropped with the buffer).
    int next = 0;
    while (next < chunks.size()) {
        QByteArray seen;
        int delivered = 0;
        auto isOpen = [&] { return next + delivered < chunks.size() || delivered == 0; };
        auto readSome = [&](int) {
            QByteArray chunk;
            if (next + delivered < chunks.size())
                chunk = chunks.at(next + delivered);
            ++delivered;
            seen.append(chunk);
            return chunk;
        };
        QByteArray reply;
        try {
            reply = readLoaderReplyFrom(isOpen, readSome, 60000);
        } catch (const std::runtime_error &) {
            int length = 0;
            FUZZ_REQUIRE(firstGoodReply(seen, &length) < 0,
                         QStringLiteral("gave up with a good reply in its input: %1").arg(QString::fromLatin1(seen.toHex())));
            return;
        }
        int length = 0;
        const int at = firstGoodReply(seen, &length);
        FUZZ_REQUIRE(goodReplyLength(reply, 0) == reply.size(),
                     QStringLiteral("handed out a reply that is not good: %1").arg(QString::fromLatin1(reply.toHex())));
        FUZZ_REQUIRE(at >= 0 && seen.mid(at, length) == reply,
                     QStringLiteral("handed out %1, not the first good reply of %2")
                         .arg(QString::fromLatin1(reply.toHex()), QString::fromLatin1(seen.toHex())));
        next += qMax(delivered, 1);
    }
}

ZOR_FUZZ_TARGET(checkLoaderReply)
