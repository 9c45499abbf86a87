// Firmware and LUT images written through the bootloader: blocks of 2048 bytes with one reply
// each, the firmware checked by the device's CRC-32 before the final command, the LUT cut into
// its two flash segments with the header's CRC words filled in.

#include "device/DeviceProtocolClient.h"

#include "device/BootloaderFrames.h"
#include "device/IntelHexReader.h"
#include "device/LutTransferPlan.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

// Throws std::runtime_error with the text converted to UTF-8. textOf decodes what() as UTF-8, so
// Chinese messages survive the round trip through the exception.
[[noreturn]] void raise(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// False both for missing paths and for paths that name a directory.
bool isRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// Returns a result carrying only the message; ok is never set here.
LoaderResult failed(const QString &message)
{
    LoaderResult result;
    result.message = message;
    return result;
}

// Zero-pads to eight hex digits, as used for CRC-32 values and addresses.
QString hex8(quint32 value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

// Accepts either raw image bytes or a file path in the QVariant and runs the whole upgrade on the
// serial thread.
LoaderResult DeviceProtocolClient::transferFirmwareDataInLoader(const QVariant &source, const QString &displayName,
                                                                ProgressFn progress, StatusFn status,
                                                                bool sessionOpen, int initialFrameNo)
{
    return runOnSerialThread([&] {
        return upgradeFirmware(source, displayName, progress, status, sessionOpen, initialFrameNo);
    });
}

// Wraps the path in a QVariant and uses its bare file name as the display name.
LoaderResult DeviceProtocolClient::transferFirmwareDataInLoader(const QString &filePath, ProgressFn progress,
                                                                StatusFn status, bool sessionOpen,
                                                                int initialFrameNo)
{
    return transferFirmwareDataInLoader(QVariant(filePath), QFileInfo(filePath).fileName(), progress, status,
                                        sessionOpen, initialFrameNo);
}

LoaderResult DeviceProtocolClient::transferLutInLoader(const QString &hexPath, ProgressFn progress, StatusFn status)
{
    return runOnSerialThread([&] { return upgradeLut(hexPath, progress, status); });
}

// Drains stale input so that the next loader reply read is the answer to this query. The payload
// is the image size as a little-endian 32-bit value. A failed send throws, and the reply is
// awaited for up to 3000 ms.
QByteArray DeviceProtocolClient::queryImageCrc32(const QByteArray &image)
{
    const QByteArray frame = buildLoaderFrame(LoaderCmd::ImageCrc32, 0, u32LE(quint32(image.size())));
    drainInput(10, 60);
    QString error;
    if (!sendFrame(frame, 1000, &error))
        raise(error);
    return readLoaderReply(3000);
}

// Sends a start command with the image size, then data blocks of at most kLoaderDataBlock bytes,
// then the end command. With 2048-byte blocks, a 5000-byte image goes as 2048, 2048 and 904 bytes.
// Block numbers start at 1, each next number is whatever loaderCommand returns, and the quint8
// cast keeps them within 0–255.
void DeviceProtocolClient::transferFirmwareImage(quint8 startCmd, quint8 dataCmd, quint8 endCmd,
                                                 const QByteArray &image, StatusFn status, ProgressFn progress,
                                                 int progressBase, int progressSpan, const QString &name)
{
    const qint64 size = image.size();
    loaderCommand(startCmd, 0, u32LE(quint32(size)));

    int next = 1;
    qint64 sent = 0;
    int blocks = 0;
    while (sent < size) {
        const int length = int(qMin<qint64>(kLoaderDataBlock, size - sent));
        next = loaderCommand(dataCmd, quint8(next), image.mid(int(sent), length));
        sent += length;
        ++blocks;
        if (status)
            status(QStringLiteral("%1... %2/%3 字节，块 %4").arg(name).arg(sent).arg(size).arg(blocks));
        if (progress && size > 0)
            progress(scaledProgress(progressBase, progressSpan, sent, size));
    }

    // Only firmware transfers run the CRC check; other end commands go straight to the final step.
    if (endCmd == LoaderCmd::FirmwareEnd) {
        // The device reports the CRC-32 of what it buffered; a mismatch must stop the transfer
        // before the end command lets the loader write a damaged image.
        const QByteArray reply = queryImageCrc32(image);
        // On a NACK, byte 4 is shown as the error code when the reply is long enough, otherwise 0
        // is shown.
        if (quint8(reply.at(0)) == kLoaderNack) {
            raise(QStringLiteral("bootloader 拒绝 CRC32 查询（错误码 %1，应答 %2）")
                      .arg(reply.size() > 4 ? int(quint8(reply.at(4))) : 0)
                      .arg(QString::fromLatin1(reply.toHex())));
        }
        // The payload length is little-endian in bytes 2–3, and << binds tighter than |, so bytes
        // 04 00 give 4. Only a 4-byte payload is accepted before the CRC is read at offset 4.
        const int payloadLength = quint8(reply.at(2)) | quint8(reply.at(3)) << 8;
        if (payloadLength != 4)
            raise(QStringLiteral("CRC32 查询应答长度异常：%1 字节").arg(payloadLength));
        const quint32 device = readU32LE(reply, 4);
        const quint32 host = crc32Ieee(image);
        if (device != host) {
            raise(QStringLiteral("CRC32 不一致：本机 0x%1，设备 0x%2（传输/缓存损坏，拒绝启用新固件）")
                      .arg(hex8(host), hex8(device)));
        }
        if (status)
            status(QStringLiteral("CRC32 校验通过（0x%1）").arg(hex8(host)));
    }

    // The end command repeats the total size as a little-endian 32-bit value.
    loaderCommand(endCmd, 0, u32LE(quint32(size)));
}

// Uses the same block loop as the firmware path, but the start command carries the one-byte
// segment id instead of a size, and no CRC query comes before LutEnd.
void DeviceProtocolClient::transferLutSegment(quint8 segmentId, const QByteArray &data, StatusFn status,
                                              ProgressFn progress, int progressBase, int progressSpan,
                                              const QString &name)
{
    const qint64 size = data.size();
    loaderCommand(LoaderCmd::LutStart, 0, QByteArray(1, char(segmentId)));

    int next = 1;
    qint64 sent = 0;
    int blocks = 0;
    while (sent < size) {
        const int length = int(qMin<qint64>(kLoaderDataBlock, size - sent));
        next = loaderCommand(LoaderCmd::LutData, quint8(next), data.mid(int(sent), length));
        sent += length;
        ++blocks;
        if (status)
            status(QStringLiteral("正在传输 %1... %2/%3 字节，块 %4").arg(name).arg(sent).arg(size).arg(blocks));
        if (progress && size > 0)
            progress(scaledProgress(progressBase, progressSpan, sent, size));
    }

    loaderCommand(LoaderCmd::LutEnd, 0, u32LE(quint32(size)));
}

// Loading and transferring are caught separately. Load errors are wrapped with the display name,
// while transfer errors are returned as thrown. An empty image is rejected before any bootloader
// traffic. The handshake is skipped when a session is already open. Transfer progress covers 0–95,
// and 100 is reported only after the end command succeeds.
LoaderResult DeviceProtocolClient::upgradeFirmware(const QVariant &source, const QString &displayName,
                                                   ProgressFn progress, StatusFn status, bool sessionOpen,
                                                   int initialFrameNo)
{
    Q_UNUSED(initialFrameNo);  // data blocks are always numbered from 1

    QByteArray image;
    try {
        if (source.userType() == QMetaType::QByteArray) {
            image = firmwareBytesFromData(source.toByteArray(), displayName);
        } else {
            const QString path = source.toString();
            if (!isRegularFile(path))
                return failed(QStringLiteral("固件文件不存在"));
            image = loadFirmwareFile(path);
        }
    } catch (const std::exception &e) {
        return failed(imageReadFailure(QStringLiteral("读取固件数据失败"), displayName, textOf(e)));
    }
    if (image.isEmpty())
        return failed(QStringLiteral("固件文件为空"));

    try {
        if (status) {
            status(sessionOpen ? QStringLiteral("bootloader 会话已建立，正在开始固件升级...")
                               : QStringLiteral("正在与 bootloader 握手..."));
        }
        if (progress)
            progress(0);
        if (!sessionOpen)
            loaderCommand(LoaderCmd::Handshake, 0, QByteArray());
        transferFirmwareImage(LoaderCmd::FirmwareStart, LoaderCmd::FirmwareData, LoaderCmd::FirmwareEnd, image,
                              status, progress, 0, 95, QStringLiteral("正在传输固件"));
        if (progress)
            progress(100);
    } catch (const std::exception &e) {
        return failed(textOf(e));
    }
    LoaderResult result;
    result.ok = true;
    return result;
}

// Empty segments are left out. Each remaining segment gets a share of 0–96 in proportion to its
// bytes. For example, 3000 and 1000 bytes give base 0, span 72 and base 72, span 24. The divisions
// by total happen only inside the loop, which runs only when a segment is present, so total is
// then positive.
LoaderResult DeviceProtocolClient::upgradeLut(const QString &hexPath, ProgressFn progress, StatusFn status)
{
    LutTransferPlan plan;
    QString planError;
    if (!loadLutTransferPlan(hexPath, &plan, &planError))
        return failed(planError);

    struct Segment
    {
        quint8 id;
        QString name;
        QByteArray data;
    };
    QVector<Segment> segments;
    if (!plan.segment1.isEmpty())
        segments.append({1, QStringLiteral("LUT段1"), plan.segment1});
    if (!plan.segment2.isEmpty())
        segments.append({2, QStringLiteral("LUT段2"), plan.segment2});
    qint64 total = 0;
    for (const Segment &s : segments)
        total += s.data.size();

    try {
        if (status)
            status(QStringLiteral("正在与 bootloader 握手..."));
        if (progress)
            progress(0);
        loaderCommand(LoaderCmd::Handshake, 0, QByteArray());

        qint64 done = 0;
        for (const Segment &s : segments) {
            const int base = int((done * 96) / total);
            const int span = qMax(1, int((qint64(s.data.size()) * 96) / total));
            transferLutSegment(s.id, s.data, status, progress, base, span, s.name);
            done += s.data.size();
        }

        // toUpper applies to the whole message, so the hex address appears in uppercase.
        if (plan.outsideCount > 0 && status) {
            status(QStringLiteral("LUT升级完成，忽略超出地址范围的数据 %1 字节，首地址 0x%2")
                       .arg(plan.outsideCount)
                       .arg(hex8(plan.firstOutside))
                       .toUpper());
        }
        if (progress)
            progress(100);
    } catch (const std::exception &e) {
        return failed(textOf(e));
    }
    LoaderResult result;
    result.ok = true;
    return result;
}
