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
constexpr quint32 kSegment0Address = 0x0800E800;
constexpr quint32 kSegment1Address = 0x0801E800;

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
    // A segment reply has no header to tell it from a late Modbus reply: wait that out first.
    waitOutLateReplies();
    drainInput(10, 60);

    // Room for a whole segment while the reader waits for the line to fall quiet. A size of 0
    // means the port's buffer is unbounded already and must stay so.
    const qint64 savedBufferSize = port->readBufferSize();
    if (maxLen > 0 && savedBufferSize > 0)
        port->setReadBufferSize(qMax(savedBufferSize, qint64(maxLen) + 4096));
    auto restoreBuffer = [&] { port->setReadBufferSize(savedBufferSize); };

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
        if (!sendFrame(request, 700, &sendError)) {
            restoreBuffer();
            raise(sendError);
        }
        reply = readUntilIdleBytes(idleSec, maxLen > 0 ? maxLen + 2 : 0);
        if (!reply.isEmpty())
            break;
    }
    restoreBuffer();

    return lutSegmentData(reply, segment, maxLen);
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
