/*
 * Turns a sensor's LUT health record into a list of readable problems plus a multi-line summary.
 * The key must equal kLutKey, the size must lie in [2, 8190], the two xc ends must be neither both
 * -1 nor both 0 and must rise strictly, and status bit 0 must be set. The xc checks run only when
 * the size is in range, and at most one xc problem is reported.
 */
#include "mainwindow/LutHealthCheck.h"

namespace {
constexpr quint32 kLutKey = 0x87654321u;

// Zero-padded lowercase hex, at least `digits` characters wide: hexText(0x1, 2) gives "01". A
// wider value is printed whole, not cut.
QString hexText(quint64 value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0'));
}
} // namespace

LutHealthReport checkLutHealth(const LutHealth &h)
{
    // Each field is cast to a fixed width first, so the xc ends compare as signed 32-bit values
    // and an all-ones word reads as -1.
    const quint32 key = quint32(h.key);
    const quint32 size = quint32(h.size);
    const qint32 xcMax = qint32(h.xcMax);
    const qint32 xcMin = qint32(h.xcMin);
    const quint8 status = quint8(h.status);

    LutHealthReport report;
    if (key != kLutKey)
        report.problems << QStringLiteral("key=0x%1 (预期 0x87654321) — 未标定或表头损坏").arg(hexText(key, 8));
    if (size < 2 || size > 8190) {
        report.problems << QStringLiteral("size=%1 越界 (应在 [2, 8190])").arg(size);
    } else if (xcMax == -1 && xcMin == -1) {
        report.problems << QStringLiteral("pairs_stg 两端 xc 均为 -1 (sector 全 0xFF, 已擦除未写)");
    } else if (xcMax == 0 && xcMin == 0) {
        report.problems << QStringLiteral("pairs_stg 两端 xc 均为 0 (异常清零)");
    } else if (xcMax <= xcMin) {
        report.problems << QStringLiteral("xc_max (%1) ≤ xc_min (%2), pairs_stg 排序异常").arg(xcMax).arg(xcMin);
    }
    // Bit 0 clear means the firmware's loadLUT self-check failed. Bit 1 (stored CRC) appears only
    // in the summary.
    if (!(status & 0x01))
        report.problems << QStringLiteral("firmware loadLUT 自检失败 (status=0x%1) — 测量已阻断为 ERR").arg(hexText(status, 2));

    // The summary is built whether or not problems were found.
    report.summary =
        QStringLiteral("key=0x%1 | size=%2 | status=0x%3 (loadLUT %4, stored CRC %5)\nxc 区间: [%6, %7]\n"
                       "m0 区间: [%8, %9]\n")
            .arg(hexText(key, 8), QString::number(size), hexText(status, 2),
                 (status & 0x01) ? QStringLiteral("OK") : QStringLiteral("FAIL"),
                 (status & 0x02) ? QStringLiteral("on") : QStringLiteral("off"), QString::number(xcMin),
                 QString::number(xcMax), QString::number(qint32(h.m0Min)), QString::number(qint32(h.m0Max)))
        + QStringLiteral("pairs_stg CRC16=0x%1 | pairs_rst CRC16=0x%2")
              .arg(hexText(quint16(h.pairsStgCrc16), 4), hexText(quint16(h.pairsRstCrc16), 4));
    return report;
}
