/*
 * Decodes the 32-byte segment-2 health record into a LutHealth. Each field is read big-endian at a
 * fixed offset; data of any other size gives a record with ok false and a message.
 */
#include "device/LutHealth.h"

#include <QtEndian>

namespace {
constexpr int kHealthSize = 32;
} // namespace

LutHealth decodeLutHealth(const QByteArray &data)
{
    if (data.size() != kHealthSize) {
        LutHealth failed;
        failed.message = QStringLiteral("LUT_HEALTH 长度异常: %1, 期望 %2 (旧固件 V1.51 - 长度 28; V1.50 - 无此 segment)")
                             .arg(data.size())
                             .arg(kHealthSize);
        return failed;
    }
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    LutHealth h;
    h.key = qFromBigEndian<quint32>(p);
    h.size = qFromBigEndian<quint32>(p + 4);
    h.xcMax = qFromBigEndian<qint32>(p + 8);
    h.xcMin = qFromBigEndian<qint32>(p + 12);
    h.m0Max = qFromBigEndian<qint32>(p + 16);
    h.m0Min = qFromBigEndian<qint32>(p + 20);
    h.pairsStgCrc16 = qFromBigEndian<quint16>(p + 24);
    h.pairsRstCrc16 = qFromBigEndian<quint16>(p + 26);
    // Status sits at byte 28; bytes 29 to 31 are not read.
    h.status = p[28];
    h.ok = true;
    return h;
}
