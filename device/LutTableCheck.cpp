/*
 * Judges a LUT read-back by its own header. check reads the segment-0 header little-endian and
 * stops at the first problem in the key, pair count or tag. It then compares the CRC-16/MODBUS of
 * both pair tables against the header's CRC word, or against a health record, and adds a user
 * message for each mismatch. checkHexFile takes the two 64 KiB windows out of a HEX file and turns
 * any read failure into a problem.
 */
#include "device/LutTableCheck.h"

#include "common/Crc16.h"
#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "device/LutHealth.h"

#include <stdexcept>

namespace {

constexpr quint32 kSegment0Address = 0x0800E800;
constexpr quint32 kSegment1Address = 0x0801E800;
constexpr quint32 kSegmentWindow = 0x10000;

// Reads from offset + 3 down to offset, so bytes 21 43 65 87 give 0x87654321. A byte past the end
// counts as 0xFF, so an empty segment reads as 0xFFFFFFFF and fails the key test.
quint32 u32le(const QByteArray &bytes, int offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i) {
        const int at = offset + i;
        value = (value << 8) | (at < bytes.size() ? quint8(bytes.at(at)) : 0xFFu);
    }
    return value;
}

QString hex(quint32 value, int digits)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

// The bytes [from, from + length) of a segment, 0xFF past its end.
QByteArray span(const QByteArray &segment, int from, int length)
{
    QByteArray out = segment.mid(from, length);
    if (out.size() < length)
        out.append(length - out.size(), char(0xFF));
    return out;
}

} // namespace

LutTableCheck LutTableCheck::check(const QByteArray &segment0, const QByteArray &segment1, const LutHealth *health)
{
    LutTableCheck result;
    QStringList &problems = result.problems_;

    const quint32 key = u32le(segment0, 0);
    if (key != kKey) {
        problems << QStringLiteral("段0 表头 key=%1 (应为 0x87654321) — 段0 不是 LUT 表头").arg(hex(key, 8));
        return result; // without the header nothing else of it means anything
    }
    const quint32 pairs = u32le(segment0, 4);
    if (pairs < kMinPairs || pairs > kMaxPairs) {
        problems << QStringLiteral("表头 K=%1 越界 (应在 [2, 8190])").arg(pairs);
        return result;
    }
    const quint32 tag = u32le(segment0, 12);
    const bool tagged = tag == kCrcTag;
    // The health record is used only when the tag is missing, the record was read, and its status
    // bit 1 says the table stores no CRCs.
    const bool byHealth = !tagged && health && health->ok && !(health->status & 0x02);
    if (!tagged && !byHealth) {
        if (health && !health->ok) // the record that would check the table could not be read
            problems << QStringLiteral("表头无 CRC 标记，且设备 LUT 健康记录未能读取 (%1) — 两个数据表无法校验")
                            .arg(health->message);
        else
            problems << QStringLiteral("表头无 CRC 标记 (tag=%1, 应为 0x43524332 \"2CRC\") — 两个数据表无法校验")
                            .arg(hex(tag, 8));
        // This is set only when no record was passed, so the caller reads the record and checks
        // once more; with a record given, the failure is final.
        result.needsHealth_ = !health;
        return result;
    }
    if (byHealth && pairs != health->size) {
        problems << QStringLiteral("表头 K=%1 与设备 LUT_HEALTH 的 size=%2 不符").arg(pairs).arg(health->size);
        return result;
    }

    // At most 8190 × 8 = 65520 bytes, so the header plus pairs_stg fills the 0x10000 window
    // exactly.
    const int tableBytes = int(pairs) * kPairSize;
    const quint32 crcWord = u32le(segment0, 8);
    // The low half of the CRC word covers pairs_stg and the high half covers pairs_rst.
    const quint16 storedStg = byHealth ? health->pairsStgCrc16 : quint16(crcWord & 0xFFFF);
    const quint16 storedRst = byHealth ? health->pairsRstCrc16 : quint16(crcWord >> 16);
    const QString source = byHealth ? QStringLiteral("设备报告") : QStringLiteral("表头");
    const quint16 stg = crc16Modbus(span(segment0, kHeaderSize, tableBytes));
    const quint16 rst = crc16Modbus(span(segment1, 0, tableBytes));
    // The file leaves out trailing 0xFF: a segment that stops before the table's end may be short
    // or may end in 0xFF bytes. What is so: the bytes it holds, the rest taken as 0xFF.
    auto shortNote = [](const QByteArray &segment, int needed) {
        return segment.size() < needed
                   ? QStringLiteral(" (段内存有 %1 字节，表需 %2 字节，其余按 0xFF 计)").arg(segment.size()).arg(needed)
                   : QString();
    };
    if (stg != storedStg) {
        problems << QStringLiteral("段0 pairs_stg CRC 不符：%1 %2，计算 %3%4")
                        .arg(source, hex(storedStg, 4), hex(stg, 4), shortNote(segment0, kHeaderSize + tableBytes));
    }
    if (rst != storedRst) {
        problems << QStringLiteral("段1 pairs_rst CRC 不符：%1 %2，计算 %3%4")
                        .arg(source, hex(storedRst, 4), hex(rst, 4), shortNote(segment1, tableBytes));
    }
    return result;
}

LutTableCheck LutTableCheck::checkHexFile(const QString &path, const LutHealth *health)
{
    try {
        // readHexFile raises a runtime error on a file it refuses; the catch turns that into the
        // one problem.
        const HexImage image = readHexFile(path);
        return check(extractHexWindow(image, kSegment0Address, kSegmentWindow),
                     extractHexWindow(image, kSegment1Address, kSegmentWindow), health);
    } catch (const std::exception &e) {
        LutTableCheck failed;
        failed.problems_ << QStringLiteral("读取的 LUT 文件无法读回：%1").arg(QString::fromUtf8(e.what()));
        return failed;
    }
}

QString LutTableCheck::problemText() const
{
    return problems_.join(QStringLiteral("；"));
}
