/*
 * Builds, checks and serves the simulator's calibration table. simMakeDemoLut fills both segments.
 * simLutHealthRecord reads them back and summarises them in a big-endian record. simReadLutSegment
 * answers function 0x52 with segment 0, segment 1 or that record. Table contents are little-endian
 * throughout.
 */
#include "sim/SimLut.h"

#include "sim/SimCrc.h"

#include <QtEndian>

namespace {
void putLe32(QByteArray &b, quint32 v)
{
    char raw[4];
    qToLittleEndian(v, raw);
    b.append(raw, 4);
}

void putBe32(QByteArray &b, quint32 v)
{
    char raw[4];
    qToBigEndian(v, raw);
    b.append(raw, 4);
}

void putBe16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

// Reads past the end yield 0, so a short or empty segment gives key 0 and count 0 instead of
// failing.
quint32 le32(const QByteArray &b, int offset)
{
    if (offset + 4 > b.size())
        return 0;
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData() + offset));
}
} // namespace

void simMakeDemoLut(SimState &state, int pairs)
{
    QByteArray stg;
    QByteArray rst;
    for (int i = 0; i < pairs; ++i) {
        // With 256 pairs, xc runs 1000, 2900, … up to 1000 + 255*1900 = 485500, and m0 runs from
        // 5000 to 30500. rst holds the same pairs in m0, xc order.
        const qint32 xc = 1000 + i * 1900;
        const qint32 m0 = 5000 + i * 100;
        putLe32(stg, quint32(xc));
        putLe32(stg, quint32(m0));
        putLe32(rst, quint32(m0));
        putLe32(rst, quint32(xc));
    }
    QByteArray seg0;
    putLe32(seg0, kSimLutKey);
    putLe32(seg0, quint32(pairs));
    // The pairs_rst CRC goes in the high half and the pairs_stg CRC in the low half.
    putLe32(seg0, (quint32(simCrc16(rst)) << 16) | simCrc16(stg));
    putLe32(seg0, kSimLutCrcTag);
    state.lut[0] = seg0 + stg;
    state.lut[1] = rst;
}

QByteArray simLutHealthRecord(const SimState &state)
{
    const QByteArray &seg0 = state.lut[0];
    const QByteArray &seg1 = state.lut[1];
    const quint32 key = le32(seg0, 0);
    const quint32 pairs = le32(seg0, 4);
    // A count outside 2..8190 is not read at all: every summary value then stays zero and the
    // table does not load.
    const bool sizeOk = pairs >= 2 && pairs <= 8190;
    const int bytes = sizeOk ? int(pairs) * 8 : 0;
    // Complete needs the header plus every pair in segment 0, and the same number of pair bytes in
    // segment 1.
    const bool complete = sizeOk && seg0.size() >= 16 + bytes && seg1.size() >= bytes;
    qint32 xcMax = 0, xcMin = 0, m0Max = 0, m0Min = 0;
    quint16 crcStg = 0, crcRst = 0;
    if (complete) {
        xcMin = qint32(le32(seg0, 16));
        // The last pair's xc sits at 16 + 8*(K-1); with K = 256 that is offset 2056.
        xcMax = qint32(le32(seg0, 16 + bytes - 8));
        const qint32 m0First = qint32(le32(seg0, 20));
        const qint32 m0Last = qint32(le32(seg0, 16 + bytes - 4));
        // Only the first and last pairs' m0 are compared; the pairs in between are not looked at.
        m0Max = qMax(m0First, m0Last);
        m0Min = qMin(m0First, m0Last);
        crcStg = simCrc16(seg0.mid(16, bytes));
        crcRst = simCrc16(seg1.left(bytes));
    }
    const bool tagged = le32(seg0, 12) == kSimLutCrcTag;
    // Without the tag the stored CRC word is not checked, and crcOk holds.
    const bool crcOk = !tagged || le32(seg0, 8) == ((quint32(crcRst) << 16) | crcStg);
    // Loading also needs xc to rise from the first pair to the last; the demo table gives 485500 >
    // 1000.
    const bool loads = key == kSimLutKey && complete && crcOk && xcMax > xcMin;
    QByteArray r;
    putBe32(r, key);
    putBe32(r, pairs);
    putBe32(r, quint32(xcMax));
    putBe32(r, quint32(xcMin));
    putBe32(r, quint32(m0Max));
    putBe32(r, quint32(m0Min));
    putBe16(r, crcStg);
    putBe16(r, crcRst);
    r.append(char((loads ? 0x01 : 0x00) | (tagged ? 0x02 : 0x00)));
    r.append(QByteArray(3, '\0'));
    return r;
}

SimReply simReadLutSegment(const SimRequest &request, SimState &state)
{
    // Each byte order can be silenced on its own: a request in an order the state does not answer
    // gets no reply.
    if (request.crcHighFirst ? !state.lutAnswerCrcHighFirst : !state.lutAnswerCrcLowFirst)
        return SimReply::none();
    const int segment = (static_cast<quint8>(request.bytes.at(2)) << 8) | static_cast<quint8>(request.bytes.at(3));
    QByteArray data;
    if (segment == 0 || segment == 1) {
        data = state.lut[segment];
    } else if (segment == 2 && state.lutHealthSegment) {
        // A non-empty override is served as it stands, in place of the computed record.
        data = state.lutHealthOverride.isEmpty() ? simLutHealthRecord(state) : state.lutHealthOverride;
    } else {
        return SimReply::none();
    }
    return SimReply::of(simWithCrc16(data));
}
