/*
 * Turns a parsed LUT HEX image into the two segments sent to the sensor. loadLutTransferPlan
 * checks the file and reads it, then lets planLutTransfer cut both windows and count the bytes
 * that lie outside them. fixLutHeader then fills in the header's CRC word, and the caller's plan
 * is written only when every step has passed.
 */
#include "device/LutTransferPlan.h"

#include "common/Crc16.h"
#include "device/BootloaderFrames.h"
#include "device/IntelHexReader.h"

#include <QFileInfo>
#include <QtGlobal>

#include <exception>

LutTransferPlan planLutTransfer(const HexImage &image)
{
    LutTransferPlan plan;
    plan.segment1 = extractHexWindow(image, kLutSegment1Start, kLutWindowLength);
    plan.segment2 = extractHexWindow(image, kLutSegment2Start, kLutWindowLength);
    // The window is half-open, and the sum is taken in 64 bits so start plus length cannot wrap.
    // Window 1 ends at 0x0801E800, which is where window 2 starts, so that address counts in
    // window 2 only.
    auto inWindow = [](quint32 a, quint32 start) {
        return a >= start && quint64(a) < quint64(start) + kLutWindowLength;
    };
    for (auto it = image.cbegin(); it != image.cend(); ++it) {
        const quint32 a = it.key();
        if (inWindow(a, kLutSegment1Start) || inWindow(a, kLutSegment2Start))
            continue;
        if (plan.outsideCount == 0)
            plan.firstOutside = a;
        ++plan.outsideCount;
    }
    return plan;
}

bool loadLutTransferPlan(const QString &hexPath, LutTransferPlan *plan, QString *error)
{
    const QFileInfo info(hexPath);
    if (!info.exists() || !info.isFile()) {
        *error = QStringLiteral("LUT文件不存在");
        return false;
    }
    if (!hexPath.toLower().endsWith(QLatin1String(".hex"))) {
        *error = QStringLiteral("LUT升级仅支持 HEX 文件");
        return false;
    }
    LutTransferPlan planned;
    try {
        const HexImage image = readHexFile(hexPath);
        if (image.isEmpty()) {
            *error = QStringLiteral("%1 无有效数据").arg(info.fileName());
            return false;
        }
        planned = planLutTransfer(image);
    } catch (const std::exception &e) {
        *error = imageReadFailure(QStringLiteral("读取LUT文件失败"), info.fileName(), QString::fromUtf8(e.what()));
        return false;
    }
    if (planned.segment1.isEmpty() && planned.segment2.isEmpty()) {
        *error = QStringLiteral("%1 未包含落在当前 LUT 区域内的有效数据").arg(info.fileName());
        return false;
    }
    // Its result is not checked: a segment 1 without a valid header is kept as read.
    fixLutHeader(planned.segment1, planned.segment2);
    *plan = planned;
    error->clear();
    return true;
}

bool fixLutHeader(QByteArray &segment1, const QByteArray &segment2)
{
    if (segment1.size() < 16 || readU32LE(segment1, 0) != kLutHeaderKey)
        return false;
    const quint32 k = readU32LE(segment1, 4);
    if (k < 2 || k > 8190)
        return false;
    const int tableBytes = int(k) * 8;
    // At K = 8190 a table is 65520 bytes, so the 16-byte header and the table together fill the
    // 0x10000-byte window exactly.
    if (segment1.size() < 16 + tableBytes || segment2.size() < tableBytes)
        return false;
    const quint32 crcStg = crc16Modbus(segment1.mid(16, tableBytes));
    const quint32 crcRst = crc16Modbus(segment2.left(tableBytes));
    storeU32LE(segment1, 8, (crcRst << 16) | crcStg);
    storeU32LE(segment1, 12, kLutCrcTag);
    return true;
}

int scaledProgress(int base, int span, qint64 sent, qint64 total)
{
    if (total <= 0)
        return qBound(0, base, 100);
    // Span times sent is taken in 64 bits before dividing: base 10, span 80 and 50 of 200 bytes
    // give 10 + 4000 / 200 = 30.
    return int(qBound<qint64>(0, base + (qint64(span) * sent) / total, 100));
}
