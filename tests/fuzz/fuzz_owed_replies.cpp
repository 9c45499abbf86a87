// The book of owed replies reading the line: whatever bytes come, the scan of stray bytes and the
// cut at the front of a LUT segment never add an owed reply, keep what they hold bounded, cut off
// only whole replies that a request owed before the reader's own can have sent (a Modbus frame or
// a debug frame whose CRC holds, a copy of a segment already taken), and a reply is counted only
// for a request whose shape it fits.
#include "FuzzFrames.h"

#include "device/DebugFrameCodec.h"
#include "device/OwedReplies.h"

namespace {

constexpr int kReadTotal = 9; // a read of two registers: 01 03 04 d d d d CRC

QByteArray readReply(FuzzInput &in)
{
    QByteArray frame = QByteArray::fromHex("010304");
    frame.append(in.bytes(4));
    frame.append(QByteArray(kReadTotal - 2 - frame.size(), '\0'));
    return appendCrc16(frame);
}

QByteArray debugFrame(FuzzInput &in)
{
    QByteArray payload = in.bytes(in.below(64));
    payload.append(QByteArray(kDebugPayloadSize - payload.size(), char(in.byte())));
    return appendCrc16(payload);
}

QByteArray segmentReply(FuzzInput &in)
{
    return appendCrc16(in.bytes(in.below(80)));
}

} // namespace

void checkOwedReplies(const QByteArray &input)
{
    FuzzInput in(input);
    OwedReplies owed;
    const OwedReplies::Times times{300, 600, 4100};
    const QByteArray echo = appendCrc16(QByteArray::fromHex("0106001300") + char(in.byte()));
    QByteArray segmentCopy;
    const int requests = 1 + in.below(6);
    qint64 now = 0;
    for (int i = 1; i <= requests; ++i) {
        switch (in.below(4)) {
        case 0:
            owed.noteSent(OwedReplies::Shape{0x03, kReadTotal, true, kReadTotal}, i, now, times);
            break;
        case 1:
            owed.noteSent(OwedReplies::Shape{0x06, 8, false, 8}, i, now, times, echo);
            break;
        case 2:
            owed.noteSent(OwedReplies::debugFrameShape(), i, now, times);
            break;
        default:
            owed.noteSent(OwedReplies::segmentShape(in.flag() ? 34 : 0x10002), i, now, times);
            if (in.flag()) { // its exchange already took a reply: the others are copies of it
                segmentCopy = segmentReply(in);
                owed.ownReplyTaken(i, segmentCopy);
            }
            break;
        }
        now += in.below(100);
    }
    const int reader = requests + 1; // the exchange reading now; it owes nothing yet
    // The line: replies of each kind, damaged ones and noise.
    QByteArray line;
    const int pieces = 1 + in.below(6);
    for (int p = 0; p < pieces && !in.atEnd(); ++p) {
        switch (in.byte() % 6) {
        case 0:
            line.append(readReply(in));
            break;
        case 1:
            line.append(in.flag() ? echo : fuzzDamaged(echo, in));
            break;
        case 2:
            line.append(in.flag() ? debugFrame(in) : fuzzDamaged(debugFrame(in), in));
            break;
        case 3:
            line.append(segmentCopy.isEmpty() ? segmentReply(in) : segmentCopy);
            break;
        case 4:
            line.append(fuzzDamaged(readReply(in), in));
            break;
        default:
            line.append(fuzzNoise(in, 0x01));
            break;
        }
    }

    const int owedBefore = owed.count();
    if (in.flag()) {
        // A segment reader's block: only whole replies owed before it are cut off its front.
        QByteArray block = line;
        const int cut = owed.takeFront(&block, reader, now, now + in.below(50));
        FUZZ_REQUIRE(line.endsWith(block), QStringLiteral("the rest is not the block's tail"));
        FUZZ_REQUIRE(cut == 0 || block.size() < line.size(), QStringLiteral("%1 replies cut, nothing removed").arg(cut));
        FUZZ_REQUIRE(block.isEmpty() == false || line.isEmpty(), QStringLiteral("the whole block was cut off"));
        FUZZ_REQUIRE(owed.count() <= owedBefore - cut, QStringLiteral("cut replies still owed"));
        if (!block.isEmpty() && checkCrc16(block)) {
            const OwedReplies::Counted c = owed.take(block, now, now, true);
            FUZZ_REQUIRE(c.exchange <= requests, QStringLiteral("counted for exchange %1").arg(c.exchange));
        }
    } else {
        QByteArray stray;
        for (const QByteArray &chunk : fuzzChunks(line, in)) {
            stray.append(chunk);
            owed.scanStray(&stray, now, now + in.below(50), reader);
            FUZZ_REQUIRE(stray.size() <= kDebugFrameSize - 1 + 1024, QStringLiteral("keeps %1 bytes").arg(stray.size()));
        }
    }
    FUZZ_REQUIRE(owed.count() <= owedBefore, QStringLiteral("owed %1 after %2").arg(owed.count()).arg(owedBefore));
}

ZOR_FUZZ_TARGET(checkOwedReplies)
