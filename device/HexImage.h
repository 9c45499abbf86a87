#pragma once

#include <QByteArray>
#include <QMap>

// Bytes of an Intel-HEX image by address, ascending; addresses no record covered are absent.
using HexImage = QMap<quint32, quint8>;

// Largest span from the lowest to the highest address that flattening accepts. Firmware and LUT
// images are a few hundred KiB; a file whose records lie gigabytes apart is refused instead of
// being turned into a gigabyte-sized buffer.
constexpr qint64 kMaxFlatImageSpan = 16 * 1024 * 1024;

// One contiguous image from the lowest to the highest address, gaps filled with 0xFF.
// Raises a runtime error for an empty image or a span above kMaxFlatImageSpan.
QByteArray flattenHexImage(const HexImage &image);

// The bytes of [start, start + length), gaps 0xFF, trailing 0xFF cut off; empty when no
// address of the image lies inside the window.
QByteArray extractHexWindow(const HexImage &image, quint32 start, quint32 length);
