/*
 * Builds flat byte buffers from the sparse address map, filling addresses that no record covered
 * with 0xFF. flattenHexImage covers the whole image, and extractHexWindow covers one address
 * window. Both bound the buffer size by kMaxFlatImageSpan.
 */
#include "device/HexImage.h"

#include <stdexcept>

#include <QString>

QByteArray flattenHexImage(const HexImage &image)
{
    if (image.isEmpty())
        throw std::runtime_error(QStringLiteral("HEX 无有效数据").toStdString());

    const quint32 first = image.firstKey();
    // Computed in 64 bits so that keys 0 to 0xFFFFFFFF give 0x100000000 without wrapping; keys
    // 0x08000000 to 0x08000003 give 4.
    const qint64 span = qint64(image.lastKey()) - qint64(first) + 1;
    if (span > kMaxFlatImageSpan) {
        throw std::runtime_error(
            QStringLiteral("HEX 地址跨度过大：0x%1 至 0x%2 共 %3 字节，超过上限 %4 字节")
                .arg(first, 8, 16, QLatin1Char('0'))
                .arg(image.lastKey(), 8, 16, QLatin1Char('0'))
                .arg(span)
                .arg(kMaxFlatImageSpan)
                .toStdString());
    }

    // int(span) fits because the span was checked above.
    QByteArray out(int(span), char(0xFF));
    for (auto it = image.cbegin(); it != image.cend(); ++it)
        out[int(it.key() - first)] = char(it.value());
    return out;
}

QByteArray extractHexWindow(const HexImage &image, quint32 start, quint32 length)
{
    // The end is computed in 64 bits so that a window reaching past 0xFFFFFFFF does not wrap.
    const quint64 end = quint64(start) + length;
    // Checked before the buffer is made, so int(length) below fits.
    if (length > quint32(kMaxFlatImageSpan))
        throw std::runtime_error(QStringLiteral("HEX 窗口过大").toStdString());
    auto it = image.lowerBound(start);
    // No key in the window gives an empty result: start 0x100 with length 0x10 against a first key
    // of 0x200 returns nothing.
    if (it == image.cend() || quint64(it.key()) >= end)
        return QByteArray();

    QByteArray out(int(length), char(0xFF));
    for (; it != image.cend() && quint64(it.key()) < end; ++it)
        out[int(it.key() - start)] = char(it.value());

    // Real data bytes equal to 0xFF at the window's end are cut as well: 12 FF FF becomes 12.
    int used = out.size();
    while (used > 0 && quint8(out.at(used - 1)) == 0xFF)
        --used;
    out.truncate(used);
    return out;
}
