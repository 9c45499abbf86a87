// Raw LUT segment replies and the LUT health record: only a reply of the allowed size whose CRC
// matches its data, and which is not an exception reply, is taken; the record is decoded only
// from exactly 32 bytes, big-endian.
#include "FuzzSupport.h"

#include "common/Crc16.h"
#include "device/LutHealth.h"
#include "device/LutSegmentReply.h"

#include <stdexcept>

namespace {

quint32 be(const QByteArray &d, int at, int n)
{
    quint32 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | quint8(d.at(at + i));
    return v;
}

// 01, 0x52 | 0x80, code, CRC: the device refused the read.
bool isExceptionReply(const QByteArray &reply)
{
    return reply.size() == 5 && quint8(reply.at(0)) == 0x01 && quint8(reply.at(1)) == 0xD2 && checkCrc16(reply);
}

} // namespace

void checkLutHealth(const QByteArray &input)
{
    FuzzInput in(input);
    const quint8 mode = in.byte();
    const quint16 segment = mode % 4 == 0 ? quint16(in.below(3)) : 2;
    const int maxLen = mode % 4 == 0 ? in.below(4096) : 32;
    QByteArray reply = in.rest();
    // Most devices answer with a good CRC: let the input ask for one.
    if (mode % 2 == 1)
        reply = appendCrc16(reply);

    QByteArray data;
    try {
        data = lutSegmentData(reply, segment, maxLen);
    } catch (const std::runtime_error &e) {
        const QString text = QString::fromUtf8(e.what());
        const bool crcGood = reply.size() >= 2 && checkCrc16(reply);
        FUZZ_REQUIRE(reply.size() < 2 || reply.size() > maxLen + 2 || !crcGood || isExceptionReply(reply),
                     QStringLiteral("refused a good reply: %1").arg(text));
        FUZZ_REQUIRE(text.startsWith(QStringLiteral("LUT段%1").arg(segment)), QStringLiteral("message %1").arg(text));
        return;
    }
    FUZZ_REQUIRE(reply.size() >= 2 && reply.size() <= maxLen + 2, QStringLiteral("took a reply of %1 bytes").arg(reply.size()));
    FUZZ_REQUIRE(!isExceptionReply(reply), QStringLiteral("took an exception reply as data"));
    FUZZ_REQUIRE(data == reply.left(reply.size() - 2), QStringLiteral("data is not the reply without its CRC"));
    FUZZ_REQUIRE(crc16Modbus(data) == quint16(quint8(reply.at(reply.size() - 2)) | quint8(reply.back()) << 8),
                 QStringLiteral("took a reply with a bad CRC"));

    const LutHealth h = decodeLutHealth(data);
    if (data.size() != 32) {
        FUZZ_REQUIRE(!h.ok && h.key == 0 && h.size == 0 && h.xcMax == 0 && h.xcMin == 0 && h.status == 0,
                     QStringLiteral("a record from %1 bytes").arg(data.size()));
        FUZZ_REQUIRE(h.message.contains(QString::number(data.size())), QStringLiteral("message without the size"));
        return;
    }
    FUZZ_REQUIRE(h.ok && h.message.isEmpty(), QStringLiteral("32 bytes refused"));
    FUZZ_REQUIRE(h.key == be(data, 0, 4) && h.size == be(data, 4, 4) && h.xcMax == qint32(be(data, 8, 4))
                     && h.xcMin == qint32(be(data, 12, 4)) && h.m0Max == qint32(be(data, 16, 4))
                     && h.m0Min == qint32(be(data, 20, 4)) && h.pairsStgCrc16 == be(data, 24, 2)
                     && h.pairsRstCrc16 == be(data, 26, 2) && h.status == quint8(data.at(28)),
                 QStringLiteral("fields differ from the record's bytes"));
}

ZOR_FUZZ_TARGET(checkLutHealth)
