/*
 * Builds and checks the byte frames for the sensor's bootloader and for moving the sensor between
 * its programs, along with the CRC-32 and little-endian helpers these need. encodeLoaderFrame
 * produces a request. readLoaderReplyFrom feeds bytes from the line into a LoaderReplyScanner
 * until a complete reply comes out. nextLoaderFrameNo and loaderNackText then turn that reply into
 * the next frame number or an error text. The jump and status frames are fixed byte strings with a
 * CRC appended. The only state is the CRC-32 table, built on first use.
 */
#include "device/BootloaderFrames.h"

#include "common/Crc16.h"
#include "device/LoaderReplyScanner.h"

#include <QElapsedTimer>

#include <array>
#include <stdexcept>

namespace {

QString lowerHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

QByteArray encodeLoaderFrame(quint8 cmd, quint8 frameNo, const QByteArray &payload)
{
    // The size is checked before anything is built, so an oversized payload yields no frame at
    // all.
    if (payload.size() > kLoaderMaxPayload)
        throw std::runtime_error(QStringLiteral("数据帧过长：负载超过 %1 字节").arg(kLoaderMaxPayload).toStdString());
    QByteArray frame;
    // Four header bytes plus the two CRC bytes.
    frame.reserve(payload.size() + 6);
    frame.append(char(cmd));
    frame.append(char(frameNo));
    // Length low byte first: a 300-byte payload gives 0x2C then 0x01.
    frame.append(char(payload.size() & 0xFF));
    frame.append(char((payload.size() >> 8) & 0xFF));
    frame.append(payload);
    // The CRC covers header and payload together.
    return appendCrc16HighFirst(frame);
}

int nextLoaderFrameNo(const QByteArray &reply)
{
    // The reply must hold at least two bytes; frame number 255 wraps to 0.
    return (quint8(reply.at(1)) + 1) % 256;
}

QString loaderNackText(quint8 cmd, int frameNo, const QByteArray &reply)
{
    // A reply of four bytes or fewer reports error code 0.
    return QStringLiteral("bootloader 拒绝命令 0x%1（帧号 %2，错误码 %3，应答 %4）")
        .arg(cmd, 2, 16, QLatin1Char('0'))
        .arg(frameNo)
        .arg(reply.size() > 4 ? int(quint8(reply.at(4))) : 0)
        .arg(lowerHex(reply));
}

QByteArray readLoaderReplyFrom(const std::function<bool()> &isOpen,
                               const std::function<QByteArray(int waitMs)> &readSome, int timeoutMs)
{
    LoaderReplyScanner scanner;
    QElapsedTimer timer;
    timer.start();
    QByteArray reply;
    // Each read waits at most 1 ms, so the time limit and the line's state are checked again after
    // every read.
    while (isOpen() && timer.elapsed() < timeoutMs) {
        scanner.append(readSome(1));
        if (scanner.takeReply(&reply))
            return reply;
    }
    // The limit may have passed while a busy machine kept this thread off the processor: a reply
    // that has arrived by now still counts.
    if (isOpen()) {
        // A zero wait takes only the bytes already there.
        scanner.append(readSome(0));
        if (scanner.takeReply(&reply))
            return reply;
    }
    // Three or more bytes held without a valid frame count as a damaged reply; fewer count as
    // silence.
    if (scanner.bufferedSize() >= 3)
        throw std::runtime_error(QStringLiteral("bootloader 应答不完整或 CRC 错误").toStdString());
    throw std::runtime_error(QStringLiteral("等待 bootloader 应答超时").toStdString());
}

quint32 crc32Ieee(const QByteArray &data)
{
    // Built once on the first call and only read afterwards.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (char b : data)
        crc = table[(crc ^ quint8(b)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

QByteArray u32LE(quint32 value)
{
    QByteArray out;
    // Starting from an empty array, storeU32LE grows it to exactly four bytes.
    storeU32LE(out, 0, value);
    return out;
}

quint32 readU32LE(const QByteArray &bytes, int offset)
{
    quint32 value = 0;
    // Reads from the highest byte down, so each shift moves the earlier bytes up: 78 56 34 12
    // gives 0x12345678. offset + 3 must lie inside bytes.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(offset + i));
    return value;
}

void storeU32LE(QByteArray &bytes, int offset, quint32 value)
{
    if (bytes.size() < offset + 4)
        bytes.resize(offset + 4);
    // Example: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

QByteArray buildJumpToLoaderFrame(quint16 guard)
{
    QByteArray frame = QByteArray::fromHex("0106003C");
    // The guard value goes high byte first: 0x1234 is sent as 12 34.
    frame.append(char(guard >> 8));
    frame.append(char(guard & 0xFF));
    return appendCrc16(frame);
}

QByteArray buildLoaderStatusRequest()
{
    return appendCrc16HighFirst(QByteArray::fromHex("0142B0030003"));
}

bool parseLoaderStatusReply(const QByteArray &reply, quint16 *state, QString *error)
{
    if (reply.size() < kLoaderStatusReplySize) {
        *error = QStringLiteral("loader 状态查询超时（收到 %1 字节）").arg(reply.size());
        return false;
    }
    // Only the first 11 bytes are judged; any bytes behind them are ignored.
    const QByteArray frame = reply.left(kLoaderStatusReplySize);
    if (!checkCrc16(frame)) {
        *error = QStringLiteral("loader 状态应答 CRC 错误：%1").arg(lowerHex(frame));
        return false;
    }
    if (frame.left(3) != QByteArray::fromHex("014206")) {
        *error = QStringLiteral("loader 状态应答帧头错误：%1").arg(lowerHex(frame.left(3)));
        return false;
    }
    *state = quint16(quint8(frame.at(3)) << 8 | quint8(frame.at(4)));
    return true;
}

void bootModeFromShortVersion(const QByteArray &raw, QString *mode, QString *reason)
{
    // A block shorter than two bytes reads as mode byte 0, which gives "user".
    const quint8 b = raw.size() > 1 ? quint8(raw.at(1)) : 0;
    reason->clear();
    // A mode byte of 0x10 to 0x1F means loader. A byte of 0x20 or higher is unknown: 0xAB yields
    // the reason text with "AB".
    if ((b >> 4) == 1) {
        *mode = QStringLiteral("loader");
    } else if (b <= 0x0F) {
        *mode = QStringLiteral("user");
    } else {
        *mode = QStringLiteral("unknown");
        *reason = QStringLiteral("未知模式字节：0x%1")
                      .arg(QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper());
    }
}
