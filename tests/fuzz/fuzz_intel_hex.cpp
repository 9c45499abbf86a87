// Intel-HEX text: reading, flattening, windows, firmware bytes from downloaded data, and the
// writer's files read back.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "device/IntelHexWriter.h"

#include <QFile>
#include <QStringList>

#include <stdexcept>

namespace {

const QStringList kReaderMessages = {
    QStringLiteral("HEX 第 "), QStringLiteral("HEX 无有效记录"), QStringLiteral("HEX 无有效数据"),
    QStringLiteral("HEX 地址跨度过大"),
};

bool knownMessage(const std::exception &e)
{
    const QString text = QString::fromUtf8(e.what());
    for (const QString &prefix : kReaderMessages) {
        if (text.startsWith(prefix))
            return true;
    }
    return false;
}

// Flattening and windows against the image they came from.
void checkImage(const HexImage &image, FuzzInput &in)
{
    if (image.isEmpty())
        return;
    const quint32 first = image.firstKey();
    const qint64 span = qint64(image.lastKey()) - first + 1;
    try {
        const QByteArray flat = flattenHexImage(image);
        FUZZ_REQUIRE(span <= kMaxFlatImageSpan, QStringLiteral("a span over the cap was flattened"));
        FUZZ_REQUIRE(flat.size() == span, QStringLiteral("flat image of %1 bytes for a span of %2").arg(flat.size()).arg(span));
        int covered = 0;
        for (int i = 0; i < flat.size(); ++i) {
            const auto it = image.constFind(first + quint32(i));
            if (it != image.cend()) {
                ++covered;
                FUZZ_REQUIRE(quint8(flat.at(i)) == it.value(), QStringLiteral("flat byte %1 differs").arg(i));
            } else {
                FUZZ_REQUIRE(quint8(flat.at(i)) == 0xFF, QStringLiteral("gap byte %1 is not 0xFF").arg(i));
            }
        }
        FUZZ_REQUIRE(covered == image.size(), QStringLiteral("flattening lost bytes"));
    } catch (const std::runtime_error &e) {
        FUZZ_REQUIRE(span > kMaxFlatImageSpan && knownMessage(e),
                     QStringLiteral("flattening failed: %1").arg(QString::fromUtf8(e.what())));
    }

    // A window somewhere around the image.
    const quint32 start = in.flag() ? first + quint32(in.u16()) - 0x8000u : in.u32();
    const quint32 length = in.u16() + 1u;
    const QByteArray window = extractHexWindow(image, start, length);
    FUZZ_REQUIRE(quint32(window.size()) <= length, QStringLiteral("window longer than asked"));
    FUZZ_REQUIRE(window.isEmpty() || quint8(window.back()) != 0xFF, QStringLiteral("trailing 0xFF kept"));
    bool inside = false;
    for (auto it = image.cbegin(); it != image.cend(); ++it) {
        const quint64 offset = quint64(it.key()) - start;
        if (it.key() < start || offset >= length)
            continue;
        inside = true;
        if (offset < quint64(window.size()))
            FUZZ_REQUIRE(quint8(window.at(int(offset))) == it.value(), QStringLiteral("window byte differs"));
        else
            FUZZ_REQUIRE(it.value() == 0xFF, QStringLiteral("window cut off a byte that is not 0xFF"));
    }
    FUZZ_REQUIRE(inside || window.isEmpty(), QStringLiteral("window of an empty range is not empty"));
}

void checkText(const QByteArray &text, FuzzInput &in)
{
    HexImage image;
    try {
        image = parseIntelHex(QString::fromLatin1(text));
    } catch (const std::runtime_error &e) {
        FUZZ_REQUIRE(knownMessage(e), QStringLiteral("unknown reader message: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    checkImage(image, in);

    // Downloaded data: a binary that does not look like HEX comes back unchanged.
    const bool hexName = in.flag();
    try {
        const QByteArray bytes = firmwareBytesFromData(text, hexName ? QStringLiteral("fw.HEX") : QStringLiteral("fw.bin"));
        if (!hexName && !looksLikeIntelHex(text))
            FUZZ_REQUIRE(bytes == text, QStringLiteral("binary image changed"));
    } catch (const std::runtime_error &e) {
        FUZZ_REQUIRE(knownMessage(e), QStringLiteral("unknown message: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Blocks written as a file and read back give the same bytes at the same addresses.
void checkRoundTrip(FuzzInput &in)
{
    const int recordLen = 1 + in.below(255);
    HexBlockList blocks;
    HexImage expected;
    const int count = 1 + in.below(4);
    for (int b = 0; b < count && !in.atEnd(); ++b) {
        const quint32 start = in.flag() ? in.u32() : 0x0800E800u + quint32(in.u16()) * 16;
        QByteArray data = in.bytes(in.u16() % 2048);
        // Runs of erased flash are typical: let the input ask for them.
        if (in.flag() && !data.isEmpty())
        {
            const int erased = qMin(data.size(), int(in.u16() % 512));
            data.replace(0, erased, QByteArray(erased, char(0xFF)));
        }
        blocks.append({start, data});
        for (int offset = 0; offset < data.size(); offset += recordLen) {
            const QByteArray chunk = data.mid(offset, recordLen);
            if (chunk.count(char(0xFF)) == chunk.size())
                continue;
            for (int i = 0; i < chunk.size(); ++i)
                expected.insert(start + quint32(offset + i), quint8(chunk.at(i)));
        }
    }
    const QString path = fuzzScratchPath(QStringLiteral("roundtrip.hex"));
    writeIntelHex(path, blocks, recordLen);

    QFile file(path);
    FUZZ_REQUIRE(file.open(QIODevice::ReadOnly), QStringLiteral("written file cannot be opened"));
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        quint8 sum = 0;
        for (char c : record)
            sum = quint8(sum + quint8(c));
        FUZZ_REQUIRE(line.startsWith(':') && sum == 0 && line == line.toUpper(),
                     QStringLiteral("bad record line %1").arg(QString::fromLatin1(line)));
    }
    FUZZ_REQUIRE(lines.size() >= 2 && lines.at(lines.size() - 2) == ":00000001FF", QStringLiteral("no end record last"));

    const HexImage read = readHexFile(path);
    FUZZ_REQUIRE(read == expected, QStringLiteral("read back %1 bytes, wrote %2").arg(read.size()).arg(expected.size()));
}

} // namespace

void checkIntelHex(const QByteArray &input)
{
    FuzzInput in(input);
    const quint8 mode = in.byte();
    if (mode % 2 == 0) {
        checkRoundTrip(in);
        return;
    }
    // The text is what follows the split mark, if any; the bytes before it steer the checks.
    const int split = input.indexOf('\x01', 1);
    const QByteArray text = split < 0 ? input.mid(1) : input.mid(split + 1);
    FuzzInput steer(split < 0 ? QByteArray() : input.mid(1, split - 1));
    checkText(text, steer);
}

ZOR_FUZZ_TARGET(checkIntelHex)
