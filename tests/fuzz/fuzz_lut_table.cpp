// The LUT table check: any two segments are judged without a crash; a table passes exactly when
// its header's key, pair count, tag and both CRC halves agree with its bytes (bytes past a
// segment's end read 0xFF); one byte changed inside a pair table of a table that passes makes it
// fail; and the read-back file of the two segments is judged as the segments are.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "common/Crc16.h"
#include "device/IntelHexWriter.h"
#include "device/LutTableCheck.h"

#include <QtEndian>

namespace {

QByteArray padded(const QByteArray &segment, int from, int length)
{
    QByteArray out = segment.mid(from, length);
    return out + QByteArray(length - out.size(), char(0xFF));
}

quint32 le32(const QByteArray &segment, int at)
{
    return qFromLittleEndian<quint32>(padded(segment, at, 4).constData());
}

void putLe32(QByteArray &segment, int at, quint32 value)
{
    if (segment.size() < at + 4)
        segment.append(at + 4 - segment.size(), char(0xFF));
    qToLittleEndian(value, segment.data() + at);
}

bool passes(const QByteArray &s0, const QByteArray &s1)
{
    const quint32 k = le32(s0, 4);
    if (le32(s0, 0) != 0x87654321u || k < 2 || k > 8190 || le32(s0, 12) != 0x43524332u)
        return false;
    const quint32 word = le32(s0, 8);
    return crc16Modbus(padded(s0, 16, int(k) * 8)) == (word & 0xFFFF)
           && crc16Modbus(padded(s1, 0, int(k) * 8)) == (word >> 16);
}

} // namespace

void checkLutTable(const QByteArray &input)
{
    FuzzInput in(input);
    const quint8 mode = in.byte();
    const int split = in.u16();
    QByteArray s0 = in.bytes(split);
    QByteArray s1 = in.rest();
    // Let the input ask for a header that fits its tables, so that passing tables are reached.
    if (mode & 1) {
        const quint32 k = 2 + (le32(s0, 4) % 64);
        putLe32(s0, 0, 0x87654321u);
        putLe32(s0, 4, k);
        putLe32(s0, 12, 0x43524332u);
        putLe32(s0, 8, (quint32(crc16Modbus(padded(s1, 0, int(k) * 8))) << 16) | crc16Modbus(padded(s0, 16, int(k) * 8)));
    }

    const LutTableCheck check = LutTableCheck::check(s0, s1);
    FUZZ_REQUIRE(check.ok() == passes(s0, s1), QStringLiteral("verdict %1: %2").arg(check.ok()).arg(check.problemText()));
    FUZZ_REQUIRE(check.ok() == check.problems().isEmpty(), QStringLiteral("ok with problems"));

    if (check.ok() && (mode & 2)) {
        const int k = int(le32(s0, 4));
        const bool rst = mode & 4;
        QByteArray changed = rst ? padded(s1, 0, k * 8) : padded(s0, 0, 16 + k * 8);
        const int at = (rst ? 0 : 16) + int(split % (k * 8));
        changed[at] = char(changed.at(at) ^ (1 + (mode >> 3)));
        const LutTableCheck broken = rst ? LutTableCheck::check(s0, changed) : LutTableCheck::check(changed, s1);
        FUZZ_REQUIRE(!broken.ok(), QStringLiteral("a changed pair byte passed"));
    }

    if ((mode & 8) && s0.size() <= 0x10000 && s1.size() <= 0x10000) {
        const QString path = fuzzScratchPath(QStringLiteral("lut.hex"));
        writeIntelHex(path, {{0x0800E800u, s0}, {0x0801E800u, s1}}, 16);
        FUZZ_REQUIRE(LutTableCheck::checkHexFile(path).ok() == check.ok(), QStringLiteral("the file judged otherwise"));
    }
}

ZOR_FUZZ_TARGET(checkLutTable)
