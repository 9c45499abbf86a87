// Intel-HEX text: reading, flattening, windows, firmware bytes from downloaded data, the writer's
// files read back, and records written as text by hand (any digit case, blanks, line ends, CR
// alone too, a byte-order mark, other lines, a stray zero byte, records one digit short or long,
// records with a wrong checksum, behind an invisible mark or between visible stray characters
// (quoted, behind "xx" or "x " for the ":", before a comment), notes holding a record's shape,
// notes whose digits only look like one) read back by every reader as exactly the bytes they
// hold, or refused at the first bad line, numbered as an editor shows it;
// text is HEX whatever its name; HEX text with one byte changed (any value, anywhere, a zero byte
// added) is read under any name as under ".hex", never sent as its own bytes; a small HEX file
// with two changed bytes side by side on a record line, or on two lines far apart, gives under
// every name its records' own image or a refusal naming a line, and so does data whose stray bytes
// stand on one line beside notes and records; a binary image with a few record lines among its
// bytes is sent as it is, never parsed.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "device/IntelHexWriter.h"

#include <QFile>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <functional>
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

bool hexDigit(char c)
{
    return isxdigit(uchar(c)) != 0;
}

int nibble(char c)
{
    return isdigit(uchar(c)) ? c - '0' : (tolower(uchar(c)) - 'a' + 10);
}

// Whether a line that does not start with ":" holds a record: it is a record's digits behind at
// most one stray mark and a ":", or some run of hex digits is exactly as long as its count byte
// asks (10 + 2n) and its bytes sum to zero as a record's do, or it is what a burst of two changed
// bytes leaves of a record line.
bool holdsRecord(const QByteArray &line)
{
    int trailing = 0;
    while (trailing < line.size() && hexDigit(line.at(line.size() - 1 - trailing)))
        ++trailing;
    QByteArray head = line.left(line.size() - trailing);
    if (head.endsWith(':'))
        head.chop(1);
    if (trailing >= 10 && (head.isEmpty() || (head.size() == 1 && !isspace(uchar(head.at(0))))))
        return true;
    for (int from = 0; from < line.size();) {
        if (!hexDigit(line.at(from))) {
            ++from;
            continue;
        }
        int to = from;
        while (to < line.size() && hexDigit(line.at(to)))
            ++to;
        if (to - from >= 10 && to - from == 10 + 2 * (nibble(line.at(from)) * 16 + nibble(line.at(from + 1)))) {
            quint8 sum = 0;
            for (char c : QByteArray::fromHex(line.mid(from, to - from)))
                sum = quint8(sum + quint8(c));
            if (sum == 0)
                return true;
        }
        from = to;
    }
    // A ":" among the first three characters, then a record's digits but for two characters.
    const int colon = line.indexOf(':');
    if (colon >= 0 && colon <= 2) {
        const QByteArray rest = line.mid(colon + 1);
        const int digits = int(std::count_if(rest.cbegin(), rest.cend(), [](char c) { return hexDigit(c); }));
        if (digits >= 8 && rest.size() - digits <= 2)
            return true;
    }
    // What two changed bytes on a record's head leave: the line ends in a record without its ":"
    // (whatever stands before it), or is at most two characters and a record without its ":" and
    // its first digit, which the length tells.
    const auto sumsToZero = [](const QByteArray &digits) {
        quint8 sum = 0;
        for (char c : QByteArray::fromHex(digits))
            sum = quint8(sum + quint8(c));
        return sum == 0;
    };
    for (int length = 10; length <= trailing && length <= 520; length += 2) {
        const QByteArray tail = line.right(length);
        if (nibble(tail.at(0)) * 16 + nibble(tail.at(1)) == (length - 10) / 2 && sumsToZero(tail))
            return true;
    }
    for (int lead = 0; lead <= 2; ++lead) {
        const int length = line.size() - lead;
        if (length > trailing || length < 9 || length % 2 == 0 || length > 519)
            continue;
        const int count = (length - 9) / 2;
        if (nibble(line.at(lead)) == (count & 0xF) && sumsToZero("0123456789abcdef"[count >> 4] + line.mid(lead)))
            return true;
    }
    return false;
}

// Whether the line is a whole record line as a tool writes it: ":" and as many hex digits as its
// count byte asks.
bool wholeRecord(const QByteArray &line)
{
    return line.size() >= 11 && line.front() == ':'
           && std::all_of(line.cbegin() + 1, line.cend(), [](char c) { return hexDigit(c); })
           && line.size() == 11 + 2 * quint8(QByteArray::fromHex(line.mid(1, 2)).at(0));
}

// A stretch of a binary image: input bytes, none of them a line end or a ":", the first five of
// them bytes no text holds (a control character other than blanks, a zero byte or a DOS
// end-of-file mark, or a byte that starts no UTF-8 character). (A line with four stray bytes at
// most among a record's digits is what one or two bursts of changed bytes leave of a record line:
// such data is HEX text.)
QByteArray binaryStretch(FuzzInput &in)
{
    static const QByteArray strays = [] {
        QByteArray out;
        for (int b = 0x01; b < 0x20; ++b) {
            if (b != '\t' && b != '\n' && b != '\v' && b != '\f' && b != '\r' && b != 0x1A)
                out.append(char(b));
        }
        out.append(char(0x7F));
        for (int b = 0x80; b < 0xC0; ++b)
            out.append(char(b));
        for (int b = 0xF8; b <= 0xFF; ++b)
            out.append(char(b));
        return out;
    }();
    QByteArray out;
    for (int k = 0; k < 5; ++k)
        out.append(strays.at(in.byte() % strays.size()));
    for (char c : in.bytes(in.below(64)))
        out.append(c == '\n' || c == '\r' || c == ':' ? char(c ^ 0x80) : c);
    return out;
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
        image = parseIntelHex(QString::fromLatin1(text.constData(), text.size()));
    } catch (const std::runtime_error &e) {
        FUZZ_REQUIRE(knownMessage(e), QStringLiteral("unknown reader message: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    checkImage(image, in);

    // Text is never an image of its own.
    if (!text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) {
            return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
        }))
        FUZZ_REQUIRE(looksLikeIntelHex(text), QStringLiteral("text taken as a binary image"));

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

// Picks digit case and blanks without spending input on each character.
class Dice
{
public:
    explicit Dice(quint32 seed) : x(seed | 1u) {}
    quint32 next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }

private:
    quint32 x;
};

// One record as text: count, address, type, data and checksum, each digit in the case the
// record's style asks for (0 upper, 1 lower, 2 either at random).
QByteArray recordText(quint16 address, quint8 type, const QByteArray &data, bool rightSum, int style, Dice &dice)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char c : bytes)
        sum = quint8(sum + quint8(c));
    // A wrong checksum is never the right one by chance.
    bytes.append(char(rightSum ? quint8(-sum) : quint8(-sum + 1 + int(dice.next() % 255))));

    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    QByteArray text(":");
    for (char c : bytes) {
        for (int nibble : {quint8(c) >> 4, quint8(c) & 0xF}) {
            const bool low = style == 1 || (style == 2 && (dice.next() & 1));
            text.append(low ? lower[nibble] : upper[nibble]);
        }
    }
    return text;
}

QByteArray bigEndian(quint16 value)
{
    QByteArray out;
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
    return out;
}

QByteArray blanks(Dice &dice)
{
    QByteArray out;
    const int n = int(dice.next() % 4) - 1; // mostly none
    for (int i = 0; i < n; ++i)
        out.append(dice.next() & 1 ? ' ' : '\t');
    return out;
}

// What a reader made of the text, as its image or its error message.
struct Reading
{
    HexImage image;
    QByteArray flat;
    QString error;
};

Reading readAs(const std::function<HexImage()> &read)
{
    Reading r;
    try {
        r.image = read();
    } catch (const std::runtime_error &e) {
        r.error = QString::fromUtf8(e.what());
    }
    return r;
}

Reading flatAs(const std::function<QByteArray()> &read)
{
    Reading r;
    try {
        r.flat = read();
    } catch (const std::runtime_error &e) {
        r.error = QString::fromUtf8(e.what());
    }
    return r;
}

// The image whole record lines give, flattened with 0xFF in the gaps; empty when they give no
// data byte or span more than the cap.
QByteArray imageOfRecords(const QList<QByteArray> &records)
{
    QMap<quint32, quint8> bytes;
    quint32 base = 0;
    for (const QByteArray &line : records) {
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        const quint8 type = quint8(record.at(3));
        const QByteArray data = record.mid(4, quint8(record.at(0)));
        const quint32 value = data.size() >= 2 ? quint32(quint8(data.at(data.size() - 2))) << 8 | quint8(data.back())
                                               : data.isEmpty() ? 0u : quint8(data.back());
        if (type == 0x04)
            base = value << 16;
        else if (type == 0x02)
            base = value << 4;
        else if (type == 0x00)
            for (int k = 0; k < data.size(); ++k)
                bytes.insert(base + (quint32(quint8(record.at(1))) << 8 | quint8(record.at(2))) + quint32(k), quint8(data.at(k)));
    }
    if (bytes.isEmpty() || qint64(bytes.lastKey()) - bytes.firstKey() + 1 > kMaxFlatImageSpan)
        return QByteArray();
    QByteArray flat(int(bytes.lastKey() - bytes.firstKey() + 1), char(0xFF));
    for (auto it = bytes.cbegin(); it != bytes.cend(); ++it)
        flat[int(it.key() - bytes.firstKey())] = char(it.value());
    return flat;
}

// What every reader makes of the data under a ".hex" name, another name and none: the image the
// records hold, or a refusal naming a line. Never another image, never the data's own bytes.
void requireImageOrRefusal(const QByteArray &data, const QByteArray &image, const QString &what)
{
    const QString path = writeFuzzScratchFile(QStringLiteral("burst"), data);
    const Reading readings[] = {flatAs([&] { return firmwareBytesFromData(data, QStringLiteral("fw.hex")); }),
                                flatAs([&] { return firmwareBytesFromData(data, QStringLiteral("fw.img")); }),
                                flatAs([&] { return loadFirmwareFile(path); })};
    for (const Reading &r : readings) {
        FUZZ_REQUIRE(r.error.startsWith(QStringLiteral("HEX 第 ")) || (r.error.isEmpty() && r.flat == image),
                     QStringLiteral("%1: '%2' (%3 bytes, image %4); data %5")
                         .arg(what, r.error)
                         .arg(r.flat.size())
                         .arg(image.size())
                         .arg(QString::fromLatin1(data.toPercentEncoding())));
    }
}

// A small HEX file of the records (a listed note in front now and then) with one burst of two
// changed bytes, or two on lines far apart, anywhere on a record line: its ":" and count digit
// (two stray characters at its head), its digits, its line end with the byte beside it.
void checkBursts(const QList<QByteArray> &records, FuzzInput &in, Dice &dice)
{
    // Records as a tool writes them: their checksums right.
    QList<QByteArray> lines;
    for (const QByteArray &record : records) {
        quint8 sum = 0;
        for (char c : QByteArray::fromHex(record.mid(1)))
            sum = quint8(sum + quint8(c));
        if (sum == 0 && lines.size() < 4)
            lines.append(record);
    }
    lines.append(":00000001FF");
    const QByteArray image = imageOfRecords(lines);
    if (image.isEmpty())
        return;
    static const char *const notes[] = {"; rev:0123456789", "; build 0012345678",
                                        "; sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    if (dice.next() % 2 == 0)
        lines.prepend(notes[dice.next() % 3]);
    const QByteArray eol = dice.next() & 1 ? QByteArray("\r\n") : QByteArray("\n");
    QByteArray text;
    QList<int> starts;
    for (const QByteArray &line : lines) {
        starts.append(text.size());
        text += line + eol;
    }
    const auto burstOn = [&](QByteArray &data, int line) {
        // From the line end before the line to its own line end; half of them on its head.
        const int from = qMax(0, starts.at(line) - 1);
        const int to = starts.at(line) + lines.at(line).size();
        int at = in.flag() ? from + in.below(2) : from + in.below(to - from + 1);
        at = qMin(at, data.size() - 2);
        data[at] = char(in.byte());
        data[at + 1] = char(in.byte());
    };
    QByteArray damaged = text;
    const int first = in.below(lines.size());
    burstOn(damaged, first);
    requireImageOrRefusal(damaged, image, QStringLiteral("one burst on line %1").arg(first + 1));
    // A second burst three lines away or more (nearer, the two join into one longer burst).
    if (lines.size() >= 4) {
        int second = in.below(lines.size());
        if (qAbs(second - first) < 3)
            second = first >= 3 ? first - 3 : first + 3;
        if (second < lines.size()) {
            burstOn(damaged, second);
            requireImageOrRefusal(damaged, image, QStringLiteral("bursts on lines %1 and %2").arg(first + 1).arg(second + 1));
        }
    }
}

// Records built from the input, written as text the way tools and people write it, and read by
// every reader: each must give exactly the bytes at the addresses the records name.
void checkWrittenRecords(FuzzInput &in)
{
    Dice dice(in.u32());
    QList<QByteArray> lines; // non-empty pieces, in order; each is one numbered line
    QStringList damages;     // per line: what the reader must say of it, empty for a good line
    QList<QByteArray> records; // the whole record lines among them
    HexImage expected;
    quint32 base = 0;
    bool recordSeen = false;
    const int count = 1 + in.below(24);
    for (int r = 0; r < count && !in.atEnd(); ++r) {
        const quint8 kind = in.byte();
        const int style = (kind >> 6) % 3; // upper, lower, mixed; 3 is upper again
        const bool rightSum = (kind & 0x20) == 0 || dice.next() % 4 != 0;
        QByteArray line;
        switch (kind & 7) {
        case 0: { // extended linear address
            const quint16 value = in.u16();
            line = recordText(0, 0x04, bigEndian(value), rightSum, style, dice);
            base = quint32(value) << 16;
            recordSeen = true;
            break;
        }
        case 1: { // extended segment address
            const quint16 value = in.u16();
            line = recordText(0, 0x02, bigEndian(value), rightSum, style, dice);
            base = quint32(value) << 4;
            recordSeen = true;
            break;
        }
        case 2: { // a line that is no record: skipped, but numbered
            line = in.flag() ? QByteArray("; ") : QByteArray();
            for (char c : in.bytes(in.below(20))) {
                const char printable = char(0x21 + quint8(c) % 0x5E);
                line.append(line.isEmpty() && printable == ':' ? '#' : printable);
            }
            if (line.isEmpty())
                line = "x";
            // Notes whose digits only look like a record ("; rev:0123456789", a digest).
            if (dice.next() % 4 == 0) {
                line = dice.next() & 1 ? QByteArray("; rev:") : QByteArray("; sha256:");
                for (int k = line.startsWith("; rev") ? 10 : 64; k > 0; --k)
                    line.append("0123456789abcdef"[dice.next() % 16]);
            }
            // Notes with a colon and digits ("id:0123"); with ten digits or more after it, the
            // line holds a record's shape.
            if (dice.next() % 4 == 0) {
                line.append(':');
                for (int k = int(dice.next() % 15); k > 0; --k)
                    line.append("0123456789abcdefABCDEF"[dice.next() % 22]);
            }
            break;
        }
        case 3: { // end of file, or a type the reader ignores
            static const quint8 ignored[] = {0x01, 0x03, 0x05, 0x01};
            line = recordText(in.u16(), ignored[in.below(4)], in.bytes(in.below(5)), rightSum, style, dice);
            recordSeen = true;
            break;
        }
        default: { // data
            const quint16 address = in.u16();
            const QByteArray data = in.bytes(in.below(33));
            line = recordText(address, 0x00, data, rightSum, style, dice);
            for (int k = 0; k < data.size(); ++k)
                expected.insert(base + address + quint32(k), quint8(data.at(k)));
            recordSeen = true;
            break;
        }
        }
        // A record with a wrong checksum is refused; so is one that loses its last digit or gains
        // one (its length is checked first).
        QString damage = line.startsWith(':') && !rightSum ? QStringLiteral("校验和错误") : QString();
        const quint32 roll = dice.next() % 24;
        if (line.startsWith(':') && roll == 0) {
            line.chop(1);
            damage = line.size() <= 10 ? QStringLiteral("记录过短") : QStringLiteral("记录不完整");
        } else if (line.startsWith(':') && roll == 1) {
            line.append("0123456789abcdefABCDEF"[dice.next() % 22]);
            damage = QStringLiteral("记录长度异常");
        }
        // Now and then a later record stands behind an invisible mark (a byte-order mark of a
        // file joined on, a zero-width space): refused, never skipped. (A mark in front of the
        // first line is the text's own byte-order mark.)
        QByteArray mark;
        if (!lines.isEmpty() && line.startsWith(':') && dice.next() % 32 == 0) {
            mark = dice.next() & 1 ? QByteArray("\xEF\xBB\xBF") : QByteArray("\xE2\x80\x8B");
            damage = QStringLiteral("包含非法字符");
        }
        // Now and then a record has a visible stray character in front, or another mark for its
        // ":": a damaged record, refused, never skipped as a note.
        if (line.startsWith(':') && line.size() > 10 && dice.next() % 24 == 0) {
            static const char strays[] = "x;#.!A0 ";
            const char stray = strays[dice.next() % 8];
            if (stray == ' ' || dice.next() & 1)
                line[0] = stray == ' ' ? ';' : stray;
            else
                line.prepend(stray);
            damage = QStringLiteral("包含非法字符");
        }
        // Now and then a whole record (its length as its count byte asks) stands among stray
        // characters: on both sides, quoted, behind "xx" or "x " for its ":", before a comment.
        // It is a record wherever it stands: refused, never skipped as a note. (Only a whole
        // record: digits whose bytes do not sum to zero there are a note's.)
        if (line.startsWith(':') && mark.isEmpty() && roll > 1 && rightSum && dice.next() % 24 == 0) {
            static const char *const before[] = {"x", "\"", "x", "xx", "x ", "x", "data "};
            static const char *const after[] = {"x", "\",", ";", "", "", " ; note", " end"};
            const int shape = int(dice.next() % 7);
            line = before[shape] + (shape == 3 || shape == 4 ? line.mid(1) : line) + after[shape];
            damage = QStringLiteral("包含非法字符");
        }
        // A line that is no record line but holds one is a damaged record.
        if (!line.startsWith(':') && damage.isEmpty() && holdsRecord(line))
            damage = QStringLiteral("包含非法字符");
        lines.append(blanks(dice) + mark + line + blanks(dice));
        damages.append(damage);
        if (mark.isEmpty() && wholeRecord(line))
            records.append(line);
        // A line of blanks only is a line too; an empty one is not.
        if (dice.next() % 8 == 0) {
            lines.append(QByteArray(1 + int(dice.next() % 3), ' '));
            damages.append(QString());
        }
    }

    // A zero byte somewhere: on a line of its own, or anywhere inside one.
    if (in.flag()) {
        const int at = in.below(lines.size() + 1);
        if (at == lines.size()) {
            lines.append(QByteArray(1, '\0'));
            damages.append(QString());
        } else {
            lines[at].insert(in.below(lines[at].size() + 1), '\0');
        }
        damages[at] = QStringLiteral("包含非法字符");
    }

    // Line ends of any kind, now and then CR alone throughout; now and then a byte-order mark.
    static const char *const breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\n\r"};
    const bool crOnly = dice.next() % 4 == 0;
    QByteArray text;
    if (dice.next() % 4 == 0)
        text.append("\xEF\xBB\xBF");
    QList<int> starts; // where each line begins in the text
    for (const QByteArray &line : lines) {
        if (dice.next() % 16 == 0)
            text.append(crOnly ? "\r" : breaks[dice.next() % 6]); // a blank line, or two
        starts.append(text.size());
        text.append(line);
        text.append(crOnly ? "\r" : breaks[dice.next() % 6]);
    }
    if (!lines.isEmpty() && dice.next() % 4 == 0)
        text.chop(text.endsWith("\r\n") ? 2 : 1); // no line end after the last line

    // A line's number is the one an editor shows: one more than the line ends before it, CR LF
    // being one line end, CR and LF alone one each, blank lines counted.
    const auto lineNumber = [&](int index) {
        int number = 1;
        for (int k = 0; k < starts.at(index); ++k) {
            if (text.at(k) == '\n' || (text.at(k) == '\r' && (k + 1 >= text.size() || text.at(k + 1) != '\n')))
                ++number;
        }
        return number;
    };
    // The first bad line ends the reading.
    QString wantedError;
    for (int i = 0; i < damages.size() && wantedError.isEmpty(); ++i) {
        if (!damages.at(i).isEmpty())
            wantedError = QStringLiteral("HEX 第 %1 行%2").arg(lineNumber(i)).arg(damages.at(i));
    }
    if (wantedError.isEmpty() && !recordSeen)
        wantedError = QStringLiteral("HEX 无有效记录");
    if (!wantedError.isEmpty())
        expected.clear(); // a refused text gives nothing

    // Text (here: without a zero byte) is never an image of its own. HEX text of two records or
    // more stays HEX text with a zero byte added anywhere.
    const bool isText = !text.contains('\0');
    const bool hexText = !text.isEmpty() && (isText || records.size() >= 2);
    FUZZ_REQUIRE(!hexText || looksLikeIntelHex(text),
                 QStringLiteral("HEX text taken as a binary image: %1").arg(QString::fromLatin1(text.toPercentEncoding())));

    const QString path = writeFuzzScratchFile(QStringLiteral("written.hex"), text);
    const Reading fromText = readAs([&] { return parseIntelHex(QString::fromUtf8(text.constData(), text.size())); });
    const Reading fromFile = readAs([&] { return readHexFile(path); });
    for (const Reading *reading : {&fromText, &fromFile}) {
        const Reading &r = *reading;
        const char *reader = reading == &fromText ? "text" : "file";
        FUZZ_REQUIRE(r.error == wantedError,
                     QStringLiteral("%1: error '%2', expected '%3'").arg(reader, r.error, wantedError));
        FUZZ_REQUIRE(r.image == expected, QStringLiteral("%1: read %2 bytes, the records hold %3; text %4")
                                              .arg(reader)
                                              .arg(r.image.size())
                                              .arg(expected.size())
                                              .arg(QString::fromLatin1(text.toPercentEncoding())));
    }

    // Firmware images: the same bytes, flattened with 0xFF in the gaps.
    QByteArray wantedFlat;
    QString wantedFlatError = wantedError;
    if (wantedError.isEmpty() && expected.isEmpty()) {
        wantedFlatError = QStringLiteral("HEX 无有效数据");
    } else if (wantedError.isEmpty()) {
        const qint64 span = qint64(expected.lastKey()) - expected.firstKey() + 1;
        if (span > kMaxFlatImageSpan) {
            wantedFlatError = QStringLiteral("span");
        } else {
            wantedFlat = QByteArray(int(span), char(0xFF));
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                wantedFlat[int(it.key() - expected.firstKey())] = char(it.value());
        }
    }
    const Reading fromData = flatAs([&] { return firmwareBytesFromData(text, QStringLiteral("fw.hex")); });
    const Reading fromFirmwareFile = flatAs([&] { return loadFirmwareFile(path); });
    for (const Reading *reading : {&fromData, &fromFirmwareFile}) {
        const Reading &r = *reading;
        const char *reader = reading == &fromData ? "data" : "file";
        if (reading == &fromData && text.isEmpty()) { // no data is no image, and no error
            FUZZ_REQUIRE(r.error.isEmpty() && r.flat.isEmpty(), QStringLiteral("empty data: '%1'").arg(r.error));
            continue;
        }
        if (wantedFlatError == QLatin1String("span"))
            FUZZ_REQUIRE(r.error.startsWith(QStringLiteral("HEX 地址跨度过大")), QStringLiteral("%1 flattened: %2").arg(reader, r.error));
        else
            FUZZ_REQUIRE(r.error == wantedFlatError, QStringLiteral("%1: flat error '%2', expected '%3'").arg(reader, r.error, wantedFlatError));
        FUZZ_REQUIRE(r.flat == wantedFlat, QStringLiteral("%1: flat image of %2 bytes, expected %3").arg(reader).arg(r.flat.size()).arg(wantedFlat.size()));
    }

    // A download under the default name: HEX text is parsed like a ".hex" file; other data is
    // parsed so or sent as it is.
    const Reading fromDownload = flatAs([&] { return firmwareBytesFromData(text, QStringLiteral("zor_user_1.0.bin")); });
    const bool asHex = fromDownload.error == fromData.error && fromDownload.flat == fromData.flat;
    FUZZ_REQUIRE(asHex || (!hexText && fromDownload.error.isEmpty() && fromDownload.flat == text),
                 QStringLiteral("download: '%1', as .hex: '%2'").arg(fromDownload.error, fromData.error));

    // HEX text of two records or more with one byte changed, to any value: read under any name as
    // under ".hex" (its image, or refused), never sent as its own bytes.
    if (isText && records.size() >= 2) {
        QByteArray changed = text;
        const int at = in.below(changed.size());
        changed[at] = char(in.byte());
        const Reading hexNamed = flatAs([&] { return firmwareBytesFromData(changed, QStringLiteral("fw.hex")); });
        const QString changedPath = writeFuzzScratchFile(QStringLiteral("changed.fw"), changed);
        const Reading otherNamed[] = {flatAs([&] { return firmwareBytesFromData(changed, QStringLiteral("fw.img")); }),
                                      flatAs([&] { return loadFirmwareFile(changedPath); })};
        for (const Reading &r : otherNamed) {
            FUZZ_REQUIRE(r.error == hexNamed.error && r.flat == hexNamed.flat && (changed.isEmpty() || r.flat != changed),
                         QStringLiteral("byte %1 changed: '%2' (%3 bytes), as .hex: '%4'; text %5")
                             .arg(at)
                             .arg(r.error)
                             .arg(r.flat.size())
                             .arg(hexNamed.error, QString::fromLatin1(changed.toPercentEncoding())));
        }
    }

    if (!records.isEmpty())
        checkBursts(records, in, dice);

    // Data whose stray bytes stand on one line, in one run of control characters at most, beside
    // printable lines and whole records: HEX text that lost a byte or two is no different, so it is
    // read as the records' image or refused, never sent as it is.
    if (!records.isEmpty()) {
        QByteArray data;
        QByteArray stray = in.flag() ? QByteArray(1 + in.below(4), char(0x01)) : QByteArray();
        for (char c : in.bytes(1 + in.below(8)))
            stray.append(char(0x80 | (quint8(c) & 0x3F)));
        QList<QByteArray> shown = records.mid(0, 3);
        for (int k = int(dice.next() % 4); k > 0; --k)
            shown.insert(int(dice.next() % (shown.size() + 1)), QByteArray("; notes of the build ") + char('a' + dice.next() % 26));
        shown.insert(int(dice.next() % (shown.size() + 1)), stray + "build notes");
        for (const QByteArray &line : shown)
            data += line + "\n";
        const QByteArray image = imageOfRecords(records.mid(0, 3));
        const QString path = writeFuzzScratchFile(QStringLiteral("strayline.bin"), data);
        const Reading read[] = {flatAs([&] { return firmwareBytesFromData(data, QStringLiteral("fw.img")); }),
                                flatAs([&] { return loadFirmwareFile(path); })};
        for (const Reading &r : read)
            FUZZ_REQUIRE(r.flat != data && (r.error.startsWith(QStringLiteral("HEX ")) || (!image.isEmpty() && r.flat == image)),
                         QStringLiteral("stray bytes on one line: '%1'; data %2").arg(r.error, QString::fromLatin1(data.toPercentEncoding())));
    }

    // A binary image holding up to three of the record lines among its bytes, each between line
    // breaks with binary bytes on both sides: sent as it is under any name but ".hex".
    if (!records.isEmpty()) {
        const QByteArray eol = dice.next() & 1 ? QByteArray("\r\n") : QByteArray("\n");
        QByteArray binary = binaryStretch(in);
        for (int r = 0; r < records.size() && r < 3; ++r)
            binary += eol + records.at(r) + eol + binaryStretch(in);
        const QString binaryPath = writeFuzzScratchFile(QStringLiteral("image.bin"), binary);
        const Reading sent[] = {flatAs([&] { return firmwareBytesFromData(binary, QStringLiteral("fw.img")); }),
                                flatAs([&] { return loadFirmwareFile(binaryPath); })};
        for (const Reading &r : sent)
            FUZZ_REQUIRE(r.error.isEmpty() && r.flat == binary,
                         QStringLiteral("binary image parsed: '%1'; image %2")
                             .arg(r.error, QString::fromLatin1(binary.toPercentEncoding())));
    }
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
    if (mode % 4 == 3) {
        checkWrittenRecords(in);
        return;
    }
    // The text is what follows the split mark, if any; the bytes before it steer the checks.
    const int split = input.indexOf('\x01', 1);
    const QByteArray text = split < 0 ? input.mid(1) : input.mid(split + 1);
    FuzzInput steer(split < 0 ? QByteArray() : input.mid(1, split - 1));
    checkText(text, steer);
}

ZOR_FUZZ_TARGET(checkIntelHex)
