// The thickness sensor link's receive parser: between frames of its protocol and noise it hands
// out every reading frame of the current mode, in order and with the values the frame carries;
// with damaged frames and noise it never keeps more than an incomplete frame.
#include "FuzzFrames.h"

#include "gauge/ThicknessSensorLink.h"

#include <QVector>

namespace {

class LinkUnderTest : public ThicknessSensorLink
{
public:
    LinkUnderTest() : ThicknessSensorLink(QStringLiteral("传感器A"))
    {
        setReadingCallback([this](ThicknessSensorLink *, const TgReading &r) { readings.append(r); });
    }
    // The port stays closed, so the link thread never touches the receive buffer.
    void reset(Mode mode, quint8 address, quint8 format)
    {
        currentMode = mode;
        stationAddress = address;
        pushFormat = format;
        rxBuffer.clear();
        readings.clear();
    }
    void feed(const QByteArray &bytes)
    {
        rxBuffer.append(bytes);
        processRx();
    }
    int buffered() const { return rxBuffer.size(); }

    QVector<TgReading> readings;
};

LinkUnderTest &link()
{
    static LinkUnderTest *instance = new LinkUnderTest;
    return *instance;
}

QByteArray be(quint32 v, int n)
{
    QByteArray out;
    for (int i = n - 1; i >= 0; --i)
        out.append(char(v >> (8 * i)));
    return out;
}

struct Expected
{
    double value = 0;
    bool valid = false;
    bool hasFrameNo = false;
    quint32 frameNo = 0;
    bool hasDeviceTime = false;
    quint16 deviceTime = 0;
    quint8 status = 0;
    bool errorText = false;
};

// A reading frame of the mode, and what it must give.
QByteArray readingFrame(int mode, quint8 a, quint8 format, FuzzInput &in, Expected *e)
{
    QByteArray f;
    f.append(char(a));
    if (mode == ThicknessSensorLink::Polling) {
        const qint32 raw = in.flag() ? 0x7FFFFFFF : qint32(in.u32());
        f.append("\x42\x04", 2);
        f.append(be(quint32(raw), 4));
        e->valid = raw != 0x7FFFFFFF;
        e->value = e->valid ? raw / 1000.0 : 0;
        e->errorText = !e->valid;
    } else if (mode == ThicknessSensorLink::SyncSnapshot) {
        const quint8 flags = in.byte();
        const quint32 counter = in.u32();
        const qint32 raw = in.flag() ? 0x7FFFFFFF : qint32(in.u32());
        f.append("\x03\x0A", 2);
        f.append(char(in.byte()));
        f.append(char(flags));
        f.append(be(counter, 4));
        f.append(be(quint32(raw), 4));
        e->valid = (flags & 0x10) && raw != 0x7FFFFFFF;
        e->value = e->valid ? raw / 1000.0 : 0;
        e->hasFrameNo = true;
        e->frameNo = counter;
        e->errorText = !(flags & 0x04) || (flags & 0x08) || !e->valid;
    } else {
        f.append(char(0x42));
        if (format & 1) {
            e->hasFrameNo = true;
            e->frameNo = in.u16();
            f.append(be(e->frameNo, 2));
        }
        if (format & 2) {
            e->hasDeviceTime = true;
            e->deviceTime = in.u16();
            f.append(be(e->deviceTime, 2));
        }
        quint32 raw = in.u32() & 0xFFFFFF;
        // An 8-byte push frame whose value starts B0 10 or B0 11 reads as an acknowledgement of
        // start or stop upload (the protocol's own ambiguity); such values are far outside any
        // measuring range, so they are not offered here.
        if (f.size() == 2 && (raw >> 8) >= 0xB010 && (raw >> 8) <= 0xB011)
            raw ^= 0x800000;
        f.append(be(raw, 3));
        e->status = in.byte();
        f.append(char(e->status));
        const qint32 value = (raw & 0x800000) ? qint32(raw) - 0x1000000 : qint32(raw);
        e->valid = e->status & 0x10;
        e->value = e->valid ? value / 1000.0 : 0;
        e->errorText = !e->valid;
    }
    return appendCrc16(f);
}

// A frame of the protocol that gives no reading.
QByteArray otherFrame(quint8 a, FuzzInput &in)
{
    QByteArray f;
    f.append(char(a));
    switch (in.byte() % 4) {
    case 0:
        f.append(char(0x06));
        f.append(be(in.u32(), 4));
        break;
    case 1:
        f.append("\x03\x02", 2);
        f.append(be(in.u16(), 2));
        break;
    case 2:
        f.append(char(0x80 | in.byte()));
        f.append(char(in.byte()));
        break;
    default:
        f.append("\x42\xB0", 2);
        f.append(char(in.flag() ? 0x10 : 0x11));
        f.append(be(in.u16(), 2));
        break;
    }
    return appendCrc16(f);
}

// Noise that holds no address byte, so that no frame can start in it.
QByteArray cleanNoise(quint8 a, FuzzInput &in)
{
    QByteArray noise = in.bytes(in.below(20));
    for (int i = 0; i < noise.size(); ++i) {
        if (quint8(noise.at(i)) == a)
            noise[i] = char(a ^ 0x55);
    }
    return noise;
}

} // namespace

void checkThicknessLink(const QByteArray &input)
{
    FuzzInput in(input);
    static const ThicknessSensorLink::Mode modes[] = {ThicknessSensorLink::Polling, ThicknessSensorLink::SyncSnapshot,
                                                      ThicknessSensorLink::ActiveUpload, ThicknessSensorLink::Idle};
    const quint8 setup = in.byte();
    const ThicknessSensorLink::Mode mode = modes[setup % 4];
    const quint8 format = (setup >> 2) & 3;
    const quint8 address = in.flag() ? 1 : quint8(1 + in.below(247));
    const bool strict = !(setup & 0x10);
    LinkUnderTest &l = link();
    l.reset(mode, address, format);

    QByteArray stream;
    QVector<Expected> expected;
    if (setup & 0x20 && !strict) {
        stream = in.rest();
    } else {
        const int pieces = 1 + in.below(10);
        for (int p = 0; p < pieces && !in.atEnd(); ++p) {
            const int kind = in.byte() % (strict ? 4 : 6);
            Expected e;
            if (kind == 0 && mode != ThicknessSensorLink::Idle) {
                stream.append(readingFrame(mode, address, format, in, &e));
                expected.append(e);
            } else if (kind == 1) {
                stream.append(otherFrame(address, in));
            } else if (kind <= 3) {
                stream.append(cleanNoise(address, in));
            } else if (kind == 4) {
                const QByteArray frame = readingFrame(modes[in.below(3)], address, format, in, &e);
                stream.append(in.flag() ? fuzzDamaged(frame, in) : frame.left(in.below(frame.size())));
            } else {
                stream.append(fuzzNoise(in, address));
            }
        }
    }

    for (const QByteArray &chunk : fuzzChunks(stream, in)) {
        l.feed(chunk);
        FUZZ_REQUIRE(l.buffered() <= 14, QStringLiteral("%1 bytes left in the buffer").arg(l.buffered()));
    }
    for (const TgReading &r : l.readings) {
        FUZZ_REQUIRE(r.valid || r.value == 0, QStringLiteral("invalid reading with a value"));
        // A snapshot may be valid and still say that the sync is not aligned or lost.
        FUZZ_REQUIRE(r.hasSync ? (r.valid || !r.error.isEmpty()) : r.valid == r.error.isEmpty(),
                     QStringLiteral("error text %1 against valid %2").arg(r.error).arg(r.valid));
    }
    if (!strict)
        return;

    FUZZ_REQUIRE(l.readings.size() == expected.size(),
                 QStringLiteral("%1 readings from %2 frames in %3")
                     .arg(l.readings.size())
                     .arg(expected.size())
                     .arg(QString::fromLatin1(stream.toHex())));
    for (int i = 0; i < expected.size(); ++i) {
        const TgReading &r = l.readings.at(i);
        const Expected &e = expected.at(i);
        FUZZ_REQUIRE(r.valid == e.valid && r.value == e.value && r.hasFrameNo == e.hasFrameNo && r.frameNo == e.frameNo
                         && r.hasDeviceTime == e.hasDeviceTime && r.deviceTime == e.deviceTime && r.status == e.status
                         && r.error.isEmpty() != e.errorText,
                     QStringLiteral("reading %1 differs from its frame").arg(i));
    }
}

ZOR_FUZZ_TARGET(checkThicknessLink)
