// The Modbus frame hunter: a frame it hands out has the expected header, length and a good CRC,
// and is the first complete such frame of its input; it never keeps waiting while a complete
// frame is in its input.
#include "FuzzFrames.h"

#include "device/ModbusFrameHunter.h"

namespace {

// Tells both the hunter and the reference check below what frame to expect; `expectedTotal` counts
// the address, function, body and two CRC bytes and is used only when `dynamicLength` is false.
struct Shape
{
    quint8 func = 0x03;
    int expectedTotal = 8;
    bool dynamicLength = false;
};

// Length of a complete frame of this shape at `at`, or -1.
int acceptableLength(const QByteArray &bytes, int at, const Shape &shape)
{
    const int have = bytes.size() - at;
    if (have < 2 || quint8(bytes.at(at)) != 0x01)
        return -1;
    const quint8 f = quint8(bytes.at(at + 1));
    const quint8 exception = quint8(shape.func | 0x80);
    int length = -1;
    // An exception reply is always 5 bytes: address, function | 0x80, code, CRC. With
    // `dynamicLength`, the third byte is the data count, so a count of 4 gives 4 + 5 = 9 bytes.
    if (f == exception)
        length = 5;
    else if (f == shape.func)
        length = shape.dynamicLength ? (have >= 3 ? quint8(bytes.at(at + 2)) + 5 : -1) : shape.expectedTotal;
    // A fixed total below 3 leaves no room for the address and CRC, so such a shape never matches
    // a normal frame.
    if (length < 3 || have < length || !checkCrc16(bytes.mid(at, length)))
        return -1;
    return length;
}

// Tries every offset in turn and returns the first with a complete good frame; on failure
// `*length` is left at -1.
int firstAcceptable(const QByteArray &bytes, const Shape &shape, int *length)
{
    for (int at = 0; at < bytes.size(); ++at) {
        *length = acceptableLength(bytes, at, shape);
        if (*length > 0)
            return at;
    }
    return -1;
}

QByteArray frameOf(const Shape &shape, FuzzInput &in)
{
    QByteArray frame;
    frame.append(char(0x01));
    // One build in four, by the input's byte, is an exception reply with an input-chosen code.
    if (in.byte() % 4 == 0) {
        frame.append(char(shape.func | 0x80));
        frame.append(char(in.byte()));
        return appendCrc16(frame);
    }
    frame.append(char(shape.func));
    if (shape.dynamicLength) {
        const QByteArray data = in.bytes(in.flag() ? in.below(8) : in.below(256));
        // The count byte is taken from the data actually read, which may be shorter than asked, so
        // it always matches; a size below 256 fits one byte.
        frame.append(char(data.size()));
        frame.append(data);
    } else {
        // Fills the body to `expectedTotal` - 4 bytes so the frame reaches `expectedTotal` after
        // the CRC; for 8 that is 4 bytes. A total below 4 yields a bare 4-byte frame.
        const QByteArray body = in.bytes(qMax(0, shape.expectedTotal - 4));
        frame.append(body);
        frame.append(QByteArray(qMax(0, shape.expectedTotal - 4 - body.size()), '\0'));
    }
    return appendCrc16(frame);
}

QByteArray buildStream(const Shape &shape, FuzzInput &in)
{
    QByteArray stream;
    const int pieces = 1 + in.below(8);
    for (int p = 0; p < pieces && !in.atEnd(); ++p) {
        switch (in.byte() % 5) {
        case 0:
        case 1:
            stream.append(frameOf(shape, in));
            break;
        case 2:
            stream.append(fuzzDamaged(frameOf(shape, in), in));
            break;
        case 3: {
            const QByteArray frame = frameOf(shape, in);
            stream.append(frame.left(in.below(frame.size())));
            break;
        }
        default: {
            QByteArray noise = fuzzNoise(in, 0x01);
            // Headers without a frame behind them are the noise that matters here.
            for (int i = 1; i < noise.size(); ++i) {
                // Values divisible by 3 after a 0x01 become this shape's function or exception
                // code, so false headers appear.
                if (quint8(noise.at(i - 1)) == 0x01 && quint8(noise.at(i)) % 3 == 0)
                    noise[i] = char(in.flag() ? shape.func : shape.func | 0x80);
            }
            stream.append(noise);
            break;
        }
        }
    }
    return stream;
}

} // namespace

void checkModbusFrames(const QByteArray &input)
{
    FuzzInput in(input);
    static const quint8 funcs[] = {0x03, 0x42, 0x06, 0x10};
    Shape shape;
    const quint8 pick = in.byte();
    // The mask keeps the function below 0x80, so it never equals its own exception code.
    shape.func = pick % 8 < 4 ? funcs[pick % 4] : quint8(in.byte() & 0x7F);
    shape.dynamicLength = in.flag();
    shape.expectedTotal = in.flag() ? 8 : in.below(40) - 1;
    // One input in four is fed raw, without built frames.
    const QByteArray stream = in.byte() % 4 == 0 ? in.rest() : buildStream(shape, in);
    const QVector<QByteArray> chunks = fuzzChunks(stream, in);

    // One read after another, as the attempts of an exchange do; each starts on the next chunk.
    ModbusFrameHunter hunter(shape.func, shape.expectedTotal, shape.dynamicLength);
    QByteArray seen;
    for (const QByteArray &chunk : chunks) {
        hunter.append(chunk);
        seen.append(chunk);
        QByteArray frame;
        int length = 0;
        const int at = firstAcceptable(seen, shape, &length);
        if (!hunter.take(&frame, 0)) {
            FUZZ_REQUIRE(at < 0, QStringLiteral("keeps waiting with a complete frame at %1 of %2")
                                     .arg(at)
                                     .arg(QString::fromLatin1(seen.toHex())));
            // While it waits, the hunter may hold only a tail of what it was given.
            FUZZ_REQUIRE(seen.endsWith(hunter.buffered()), QStringLiteral("buffer is not the end of the input"));
            continue;
        }
        FUZZ_REQUIRE(acceptableLength(frame, 0, shape) == frame.size(),
                     QStringLiteral("handed out a frame that is not acceptable: %1").arg(QString::fromLatin1(frame.toHex())));
        FUZZ_REQUIRE(at >= 0 && seen.mid(at, length) == frame,
                     QStringLiteral("handed out %1, not the first frame of %2")
                         .arg(QString::fromLatin1(frame.toHex()), QString::fromLatin1(seen.toHex())));
        // A fresh hunter and an empty `seen` drop the rest of the chunk that held the frame, so
        // the next attempt starts on the next chunk.
        hunter = ModbusFrameHunter(shape.func, shape.expectedTotal, shape.dynamicLength);
        seen.clear();
    }
}

ZOR_FUZZ_TARGET(checkModbusFrames)
