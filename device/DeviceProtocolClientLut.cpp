// Raw LUT segments (function 0x52), the LUT health record and the LUT read-back into Intel-HEX.
#include "device/DeviceProtocolClient.h"

#include "common/Crc16.h"
#include "common/Logger.h"
#include "device/HexText.h"
#include "device/IntelHexWriter.h"
#include "device/LutSegmentReply.h"

#include <QSerialPort>
#include <QtEndian>

#include <stdexcept>

namespace {

constexpr quint16 kHealthSegment = 2;
constexpr int kHealthSize = 32;
constexpr int kTableSegmentMax = 0x10000;
constexpr int kLutHeaderSize = 16; // key, pair count, CRC word, CRC tag
constexpr int kLutPairSize = 8;
constexpr quint32 kLutKey = 0x87654321u;
constexpr quint32 kLutMostPairs = 8190;
constexpr quint32 kSegment0Address = 0x0800E800;
constexpr quint32 kSegment1Address = 0x0801E800;
// The first byte of a segment reply is waited for this many quiet times after the request.
constexpr qint64 kSegmentFirstByteLimits = 3;

// The pair count in a table header at the start of bytes (little-endian), -1 when there is none.
int headerPairs(const QByteArray &bytes)
{
    if (bytes.size() < kLutHeaderSize || qFromLittleEndian<quint32>(bytes.constData()) != kLutKey)
        return -1;
    const quint32 pairs = qFromLittleEndian<quint32>(bytes.constData() + 4);
    return pairs >= 2 && pairs <= kLutMostPairs ? int(pairs) : -1;
}

[[noreturn]] void raise(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

} // namespace

QByteArray DeviceProtocolClient::buildLutSegmentRequest(quint8 address, quint8 function, quint16 segment,
                                                        bool crcLowFirst)
{
    QByteArray frame;
    frame.append(char(address));
    frame.append(char(function));
    frame.append(char(segment >> 8));
    frame.append(char(segment & 0xFF));
    frame.append(2, '\0');
    return crcLowFirst ? appendCrc16(frame) : appendCrc16HighFirst(frame);
}

QByteArray DeviceProtocolClient::readLutSegmentRaw(quint16 segment, int maxLen, double idleSec)
{
    if (!portIsOpen())
        raise(QStringLiteral("串口未打开"));
    // A segment reply has no header to tell it from a late reply of another request: those owed
    // are waited out first, and one that comes later still is told by its shape and cut off.
    waitOutLateReplies();
    drainInput(10, 60);

    // Room for a whole segment while the reader waits for the line to fall quiet. A size of 0
    // means the port's buffer is unbounded already and must stay so.
    const qint64 savedBufferSize = port->readBufferSize();
    if (maxLen > 0 && savedBufferSize > 0)
        port->setReadBufferSize(qMax(savedBufferSize, qint64(maxLen) + 4096));
    auto restoreBuffer = [&] { port->setReadBufferSize(savedBufferSize); };

    if (segment == 0)
        lutPairsRead = -1;
    const int idleMs = qMax(50, static_cast<int>(idleSec * 1000.0));
    const OwedReplies::Shape shape = OwedReplies::segmentShape(maxLen > 0 ? maxLen + 2 : -1);
    ++exchangeSerial;
    const int attempts = 2;
    QByteArray reply;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const bool lowFirst = attempt == 2;
        if (attempt > 1)
            drainInput(10, 60);
        const QByteArray request = buildLutSegmentRequest(0x01, 0x52, segment, lowFirst);
        Logger::instance().protocolDetail(
            QStringLiteral("readLutSegmentRaw attempt=%1/%2 segment=%3 crcOrder=%4 request=%5")
                .arg(attempt)
                .arg(attempts)
                .arg(segment)
                .arg(lowFirst ? QStringLiteral("L,H") : QStringLiteral("H,L"), hexDumpText(request)));
        QString sendError;
        const qint64 sentMs = lineClock.elapsed();
        const bool sent = sendFrame(request, 700, &sendError);
        noteRequestSent(idleMs, shape); // even a failed send may have put bytes on the line
        if (!sent) {
            restoreBuffer();
            raise(sendError);
        }
        reply = readSegmentReply(idleSec, maxLen > 0 ? maxLen + 2 : 0, sentMs, sentMs + kSegmentFirstByteLimits * idleMs,
                                 segment);
        if (!reply.isEmpty())
            break;
    }
    restoreBuffer();

    const QByteArray data = lutSegmentData(reply, segment, maxLen);
    if (segment == 0)
        lutPairsRead = headerPairs(data);
    return data;
}

int DeviceProtocolClient::segmentLength(quint16 segment, const QByteArray &reply) const
{
    if (segment == kHealthSegment)
        return kHealthSize + 2;
    if (segment == 0) {
        const int pairs = headerPairs(reply);
        return pairs > 0 ? kLutHeaderSize + pairs * kLutPairSize + 2 : -1;
    }
    if (segment == 1 && lutPairsRead > 0)
        return lutPairsRead * kLutPairSize + 2;
    return -1;
}

QByteArray DeviceProtocolClient::readSegmentReply(double idleSec, int expectedBytes, qint64 arrivedMs,
                                                  qint64 firstByteByMs, quint16 segment)
{
    // A reply of known length whose CRC holds there is whole: what follows is not part of it.
    const auto wholeLength = [&](const QByteArray &block) {
        const int length = segmentLength(segment, block);
        return length > 0 && block.size() >= length && checkCrc16(block.left(length)) ? length : -1;
    };
    // The quiet timer ends a reply, not the wait for one: a slow sensor's first byte is waited
    // for until firstByteByMs, so that the other CRC order is not asked while this one's answer
    // is still on its way.
    for (;;) {
        QByteArray block = readUntilIdleBytes(idleSec, expectedBytes,
                                              [&](const QByteArray &b) { return wholeLength(b) > 0; });
        const qint64 now = lineClock.elapsed();
        if (block.isEmpty()) {
            if (now < firstByteByMs && portIsOpen())
                continue;
            return block;
        }
        if (owed.takeFront(&block, exchangeSerial, arrivedMs, now) > 0) {
            Logger::instance().protocolDetail(
                QStringLiteral("readLutSegmentRaw late replies of earlier requests cut off, left=%1").arg(block.size()));
        }
        if (!block.isEmpty()) {
            const int half = block.size() / 2;
            if (!checkCrc16(block) && block.size() % 2 == 0 && half >= 2 && block.left(half) == block.mid(half)
                && checkCrc16(block.left(half))) {
                // Both CRC orders answered, back to back: the same segment twice. The second is
                // the copy the other request owed.
                const QByteArray one = block.left(half);
                if (owed.take(one, arrivedMs, now, true).exchange == exchangeSerial) {
                    owed.ownReplyTaken(exchangeSerial, one);
                    owed.take(one, arrivedMs, now, true);
                    Logger::instance().protocolDetail(
                        QStringLiteral("readLutSegmentRaw both requests answered at once, len=%1").arg(half));
                    return one;
                }
                block = one + one; // not this request's: judged below as it came
            }
            const int length = checkCrc16(block) ? -1 : wholeLength(block);
            if (length > 0 && length < block.size()) {
                Logger::instance().protocolDetail(
                    QStringLiteral("readLutSegmentRaw reply ended by its length=%1, bytes after it dropped=%2")
                        .arg(length)
                        .arg(block.size() - length));
                owed.noteDoubt(now);
                block.truncate(length);
            }
            if (!checkCrc16(block)) {
                owed.noteDoubt(now);
                return block; // judged as it came: a CRC error
            }
            const int whose = owed.take(block, arrivedMs, now, true).exchange;
            if (whose < 0 || whose == exchangeSerial) {
                owed.ownReplyTaken(exchangeSerial, block);
                return block;
            }
            owed.noteDoubt(now);
            Logger::instance().protocolDetail(
                QStringLiteral("readLutSegmentRaw reply of an earlier request thrown away len=%1 still owed=%2")
                    .arg(block.size())
                    .arg(owed.count()));
        }
        arrivedMs = emptyLookMs; // the next block came after the last look that found the port empty
    }
}

void DeviceProtocolClient::saveLutHex(const QString &path, const QByteArray &segment0, const QByteArray &segment1)
{
    writeIntelHex(path, HexBlockList{{kSegment0Address, segment0}, {kSegment1Address, segment1}}, 16);
}

LutHealth DeviceProtocolClient::readLutHealth(double idleSec)
{
    return runOnSerialThread([&]() -> LutHealth {
        LutHealth failed;
        if (!portIsOpen()) {
            failed.message = QStringLiteral("串口未打开");
            return failed;
        }
        QByteArray data;
        try {
            data = readLutSegmentRaw(kHealthSegment, kHealthSize, idleSec);
        } catch (const std::exception &e) {
            failed.message = QString::fromUtf8(e.what());
            return failed;
        }
        return decodeLutHealth(data);
    });
}

BoolResult DeviceProtocolClient::readLutToHex(const QString &outPath, ProgressFn progress, StatusFn status)
{
    return runOnSerialThread([&]() -> BoolResult {
        if (!portIsOpen())
            return BoolResult::failure(QStringLiteral("串口未打开"));
        auto report = [&](int value) {
            if (progress)
                progress(value);
        };
        auto say = [&](const QString &text) {
            if (status)
                status(text);
        };
        report(0);
        say(QStringLiteral("正在准备读取 LUT..."));
        try {
            say(QStringLiteral("正在读取 LUT 段1..."));
            const QByteArray segment0 = readLutSegmentRaw(0, kTableSegmentMax, 0.5);
            // The table starts with its 16-byte header: a first segment that cannot even hold it
            // is no table.
            if (!segment0.isEmpty() && segment0.size() < kLutHeaderSize) {
                return BoolResult::failure(QStringLiteral("LUT段0返回过短：%1 字节，不足表头的 %2 字节")
                                               .arg(segment0.size())
                                               .arg(kLutHeaderSize));
            }
            report(45);
            say(QStringLiteral("正在读取 LUT 段2..."));
            const QByteArray segment1 = readLutSegmentRaw(1, kTableSegmentMax, 0.5);
            report(90);
            if (segment0.isEmpty() && segment1.isEmpty())
                return BoolResult::failure(QStringLiteral("未读取到任何 LUT 数据"));
            say(QStringLiteral("正在保存 HEX 文件..."));
            saveLutHex(outPath, segment0, segment1);
            report(100);
            say(QStringLiteral("LUT 读取完成：%1 字节").arg(segment0.size() + segment1.size()));
        } catch (const std::exception &e) {
            return BoolResult::failure(QString::fromUtf8(e.what()));
        }
        return BoolResult::success();
    });
}
