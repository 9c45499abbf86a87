#include "device/IntelHexReader.h"

#include <stdexcept>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>
#include <QVector>

namespace {

[[noreturn]] void fail(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

// Characters that show nothing: byte-order marks, zero-width spaces and joiners (format
// characters) and white space. Text joined from several files, or pasted, carries them in front
// of a line.
bool isInvisible(QChar c)
{
    return c.isSpace() || c.category() == QChar::Other_Format;
}

// The line from its first visible character on.
QString withoutInvisibleHead(const QString &line)
{
    int from = 0;
    while (from < line.size() && isInvisible(line.at(from)))
        ++from;
    return line.mid(from);
}

const QRegularExpression &recordPattern()
{
    static const QRegularExpression re(QStringLiteral("^:[0-9A-Fa-f]+$"));
    return re;
}

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return u - 'A' + 10;  // only called on characters the record pattern accepted
}

quint8 hexByteAt(const QString &line, int pos)
{
    return quint8(hexValue(line.at(pos)) << 4 | hexValue(line.at(pos + 1)));
}

// The data bytes as one big-endian number of which only the last two bytes count.
quint32 lastWord(const QByteArray &data)
{
    quint32 value = 0;
    for (char b : data)
        value = ((value << 8) | quint8(b)) & 0xFFFF;
    return value;
}

// HEX bytes as the parser reads them, the same for a file and for downloaded data: UTF-8, every
// byte kept (a zero byte is not an end), a leading byte-order mark kept as U+FEFF for the parser
// to drop.
QString hexText(const QByteArray &bytes)
{
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
}

bool isHexDigit(ushort u)
{
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

int hexNibble(ushort u)
{
    return u <= '9' ? u - '0' : (u | 0x20) - 'a' + 10;
}

// Whether the line ends in what a burst of up to two changed bytes at the head of a record line
// leaves of it: the record without its ":" (the ":" and the line end before it changed, which may
// join the line to the one before, a note say), or the record without its ":" and its first count
// digit behind at most two stray characters (what those two bytes became: two marks, one
// character of another encoding, a line end, nothing visible). The digits left say what the lost
// ones were: the count is the length, and the bytes must sum to zero as a record's do.
bool endsInRecordTail(const QString &line)
{
    const int size = line.size();
    int from = size;
    while (from > 0 && isHexDigit(line.at(from - 1).unicode()))
        --from;
    if (size - from < 9)
        return false;
    const auto byteAt = [&line](int k) {
        return quint8(hexNibble(line.at(k).unicode()) << 4 | hexNibble(line.at(k + 1).unicode()));
    };
    // pairSum[k - from]: the byte sum of the digit pairs from k to the end of the line, for every k
    // an even number of digits before the end.
    QVector<quint8> pairSum(size - from + 1, 0);
    for (int k = size - 2; k >= from; k -= 2)
        pairSum[k - from] = quint8(pairSum[k + 2 - from] + byteAt(k));
    for (int k = size - 10; k >= from && size - k <= 10 + 2 * 255; k -= 2) {
        // The record without its ":": its first byte is its count.
        if (byteAt(k) == (size - k - 10) / 2 && pairSum[k - from] == 0)
            return true;
    }
    for (int k = qMax(from, size - 9 - 2 * 255); k <= 2 && k <= size - 9; ++k) {
        if ((size - k) % 2 == 0)
            continue;
        // The record without its ":" and its first digit: the count's low digit leads.
        const int count = (size - k - 9) / 2;
        if (hexNibble(line.at(k).unicode()) == (count & 0xF) && quint8(count + pairSum[k + 1 - from]) == 0)
            return true;
    }
    return false;
}

// A line that is no record line but holds a record: one behind a stray mark or with another mark
// for its ":" ("x:1000...", ";1000...", a record that lost its ":"), a ":" behind two stray
// characters at most and a record's digits but for two characters, or a run of hex digits as
// long as its own count byte asks (10 + 2n digits) and summing to zero as a record does, wherever
// it stands: quoted, between stray characters, before a comment, or what a burst of two changed
// bytes at a record's head leaves of it (see endsInRecordTail). Such a line is a damaged record,
// never a note: skipping it would leave a 0xFF hole in the image. Notes whose digits only look
// like hex ("; rev:0123456789", "; build 0012345678", a digest) are skipped: their count byte asks
// for another length, or their bytes do not sum to zero.
bool holdsDamagedRecord(const QString &line)
{
    // The whole line is a record's digits behind at most one stray mark and a ":".
    static const QRegularExpression wholeLine(QStringLiteral("^\\S?:?[0-9A-Fa-f]{10,}$"));
    if (wholeLine.match(line).hasMatch())
        return true;
    // A ":" behind at most two stray characters (a changed line end, a mark) and a record's digits
    // but for two characters (a changed digit or two).
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon >= 0 && colon <= 2) {
        int digits = 0;
        for (int k = colon + 1; k < line.size(); ++k)
            digits += isHexDigit(line.at(k).unicode());
        if (digits >= 8 && line.size() - colon - 1 - digits <= 2)
            return true;
    }
    const int size = line.size();
    int from = 0;
    while (from < size) {
        if (!isHexDigit(line.at(from).unicode())) {
            ++from;
            continue;
        }
        int to = from;
        while (to < size && isHexDigit(line.at(to).unicode()))
            ++to;
        const int count = hexNibble(line.at(from).unicode()) << 4
                          | (to - from >= 2 ? hexNibble(line.at(from + 1).unicode()) : 0);
        if (to - from == 10 + 2 * count) {
            quint8 sum = 0;
            for (int k = from; k < to; k += 2)
                sum = quint8(sum + (hexNibble(line.at(k).unicode()) << 4 | hexNibble(line.at(k + 1).unicode())));
            if (sum == 0)
                return true;
        }
        from = to;
    }
    return endsInRecordTail(line);
}

// What the lines of some data hold, the data read one code unit after the other.
struct LineCensus
{
    int lines = 0;     // lines holding anything but blanks
    int records = 0;   // whole record lines: ":" and as many hex digits as the count byte asks
    int damaged = 0;   // lines holding a unit that is not text (a control character, a byte that is
                       // no UTF-8, a zero byte)
    int controlRuns = 0;         // runs of control units on the damaged line, if one only
    bool damagedRecord = false;  // that line is a record's ":" and digits around one stretch of stray units
    int burstRecords = 0;        // damaged lines that start with ":" and are a record's digits but for one
                                 // stretch holding two units of text at most
    int strays = 0;              // stray units on all damaged lines
    int recordLike = 0;          // lines that are no whole record but a record's digits (eight at least)
                                 // and ":" (two at most) but for four other units at most
    int mostControlRuns = 0;     // runs of control units on any one damaged line, at most
    bool headDamagedRecord = false;  // a damaged line that is a record's digits (eight at least) and
                                     // one ":" at most but for its first three units
};

// Counts the lines of the data: unitAt reads unit k, nonText(k) tells whether it is no text (a
// control character, zero included, or no character of the encoding). A run of zero units and DOS
// end-of-file marks (0x1A) at the very end belongs to no line, nor does a byte-order mark in
// front; blank lines are not counted.
template <typename UnitAt, typename NonText>
LineCensus takeCensus(int units, UnitAt unitAt, NonText nonText)
{
    const auto isBlank = [](ushort u) { return u == ' ' || u == '\t' || u == '\v' || u == '\f'; };
    const auto isLineEnd = [](ushort u) { return u == '\r' || u == '\n'; };
    const auto isControl = [](ushort u) { return (u < 0x20 && u != '\t' && u != '\v' && u != '\f') || u == 0x7F; };
    LineCensus census;
    int end = units;
    while (end > 0 && (unitAt(end - 1) == 0 || unitAt(end - 1) == 0x1A))
        --end;
    int k = end > 0 && unitAt(0) == 0xFEFF ? 1 : 0;
    while (k < end) {
        int from = k;
        while (k < end && !isLineEnd(unitAt(k)))
            ++k;
        int to = k;
        while (k < end && isLineEnd(unitAt(k)))
            ++k;
        while (from < to && isBlank(unitAt(from)))
            ++from;
        while (to > from && isBlank(unitAt(to - 1)))
            --to;
        if (from == to)
            continue;
        ++census.lines;
        int digits = 0;
        int colons = 0;
        int otherText = 0;
        int strayRuns = 0;
        int controlRuns = 0;
        bool inStray = false;
        bool inControl = false;
        int lastOther = -1;  // the last unit that is no hex digit and no ":", from the line's start
        int otherRuns = 0;   // runs of such units
        for (int i = from; i < to; ++i) {
            const ushort u = unitAt(i);
            const bool stray = nonText(i);
            census.strays += stray;
            const bool control = stray && isControl(u);
            strayRuns += stray && !inStray;
            controlRuns += control && !inControl;
            inStray = stray;
            inControl = control;
            if (!stray && isHexDigit(u))
                ++digits;
            else if (!stray && u == ':')
                ++colons;
            else if (!stray && !isBlank(u))
                ++otherText;
            if (stray || (!isHexDigit(u) && u != ':')) {
                otherRuns += lastOther != i - from - 1;
                lastOther = i - from;
            }
        }
        const bool recordLike = digits >= 8 && colons <= 2 && to - from - digits - colons <= 4;
        if (strayRuns > 0) {
            ++census.damaged;
            census.recordLike += recordLike;
            census.mostControlRuns = qMax(census.mostControlRuns, controlRuns);
            census.burstRecords += unitAt(from) == ':' && digits >= 8 && colons <= 2 && otherRuns == 1 && otherText <= 2;
            census.headDamagedRecord = census.headDamagedRecord || (digits >= 8 && colons == 0 && lastOther < 2);
            census.controlRuns = controlRuns;
            census.damagedRecord = otherText == 0 && colons > 0 && digits >= 9 && strayRuns == 1;
            continue;
        }
        const int count = to - from >= 3 && unitAt(from) == ':' && isHexDigit(unitAt(from + 1)) && isHexDigit(unitAt(from + 2))
                              ? hexNibble(unitAt(from + 1)) << 4 | hexNibble(unitAt(from + 2))
                              : -1;
        if (count >= 0 && digits == to - from - 1 && digits == 10 + 2 * count)
            ++census.records;
        else
            census.recordLike += recordLike;
    }
    return census;
}

// Whether the lines counted are HEX text, however it was damaged. A record must be seen: a whole
// record line, a damaged line that is a record's ":" and digits around one stretch of stray
// units, a damaged line that starts with ":" and is a record's digits but for one stretch holding
// two units of text at most (a burst of two changed bytes), or a damaged line that is a record's
// digits but for its first two units (a burst on its head). Then it is HEX text when most lines are records, whole or a
// record's digits and ":" but for four units at most (a few notes, a line in another encoding, a
// damaged record among them); or when all stray units stand on one line whose control characters
// form one run at most (a zero block, a zero-filled tail, a DOS end-of-file mark, a burst of
// changed bytes, a note in another encoding); or when four stray units at most stand on two lines
// at most, each with one run of control characters at most (two bursts of changed bytes: nothing
// tells a binary that small from HEX text hit by them). A binary image holds stray units on many lines: a record line
// or two between its bytes do not make it text.
bool isHexText(const LineCensus &c)
{
    const bool recordSeen = c.records > 0 || (c.damaged == 1 && c.damagedRecord) || c.burstRecords > 0 || c.headDamagedRecord;
    const bool mostlyRecords = 2 * (c.records + c.recordLike) > c.lines;
    const bool oneDamagedLine = c.damaged <= 1 && c.controlRuns <= 1;
    const bool twoBursts = c.damaged <= 2 && c.mostControlRuns <= 1 && c.strays <= 4;
    return recordSeen && (mostlyRecords || oneDamagedLine || twoBursts);
}

// Per byte of the data: whether it is no text, a control character or a byte of no valid UTF-8
// sequence.
QVector<bool> strayBytes(const QByteArray &data)
{
    const int size = data.size();
    QVector<bool> stray(size, false);
    const auto at = [&data, size](int i) { return i < size ? uchar(data.at(i)) : uchar(0); };
    const auto cont = [&at](int i, uchar low = 0x80, uchar high = 0xBF) { return at(i) >= low && at(i) <= high; };
    int i = 0;
    while (i < size) {
        const uchar b = at(i);
        int length = 0;
        if (b < 0x80)
            length = (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\v' && b != '\f') || b == 0x7F ? 0 : 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = cont(i + 1) ? 2 : 0;
        else if (b == 0xE0)
            length = cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
        else if (b == 0xED)
            length = cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
        else if (b >= 0xE1 && b <= 0xEF)
            length = cont(i + 1) && cont(i + 2) ? 3 : 0;
        else if (b == 0xF0)
            length = cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        else if (b >= 0xF1 && b <= 0xF3)
            length = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        else if (b == 0xF4)
            length = cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        if (length == 0) {
            stray[i] = true;
            ++i;
        } else {
            i += length;
        }
    }
    return stray;
}

// Text as a person or a tool writes it: valid UTF-8 without control characters other than
// blanks and line ends.
bool isText(const QByteArray &data)
{
    for (char c : data) {
        const uchar u = uchar(c);
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\v' && u != '\f') || u == 0x7F)
            return false;
    }
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(data.constData(), data.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

} // namespace

HexImage parseIntelHex(const QString &text)
{
    // Lines are numbered as an editor shows them: CR LF, CR alone and LF alone each end one line,
    // and blank lines count.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|\\r|\\n"));
    // A byte-order mark in front of the first line belongs to the encoding, not to the line; DOS
    // end-of-file marks at the very end belong to no line.
    QString body = text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
    while (body.endsWith(QChar(0x1A)))
        body.chop(1);
    const QStringList pieces = body.split(lineBreaks);

    HexImage image;
    quint32 base = 0;
    bool recordSeen = false;

    for (int i = 0; i < pieces.size(); ++i) {
        const int lineNo = i + 1;
        if (pieces.at(i).isEmpty())
            continue;
        // A zero byte belongs to no record and to no text line: a file holding one is damaged
        // (or not HEX at all), whatever line it sits on.
        if (pieces.at(i).contains(QChar(0)))
            fail(QStringLiteral("HEX 第 %1 行包含非法字符").arg(lineNo));
        const QString line = pieces.at(i).trimmed();
        if (!line.startsWith(QLatin1Char(':'))) {
            // A record behind an invisible mark (a second byte-order mark where two files were
            // joined, a zero-width space) or a visible stray character is neither read as a
            // record nor skipped: skipping it would lose an address or data record in silence.
            const QString visible = withoutInvisibleHead(line);
            if (visible.startsWith(QLatin1Char(':')) || holdsDamagedRecord(visible))
                fail(QStringLiteral("HEX 第 %1 行包含非法字符").arg(lineNo));
            continue;
        }
        if (line.size() <= 10)
            fail(QStringLiteral("HEX 第 %1 行记录过短").arg(lineNo));
        if (!recordPattern().match(line).hasMatch())
            fail(QStringLiteral("HEX 第 %1 行包含非法字符").arg(lineNo));

        const int count = hexByteAt(line, 1);
        const quint32 address = quint32(hexByteAt(line, 3)) << 8 | hexByteAt(line, 5);
        const quint8 type = hexByteAt(line, 7);
        const int expected = 11 + 2 * count;
        if (line.size() < expected)
            fail(QStringLiteral("HEX 第 %1 行记录不完整").arg(lineNo));
        if (line.size() > expected)
            fail(QStringLiteral("HEX 第 %1 行记录长度异常").arg(lineNo));

        QByteArray data(count, Qt::Uninitialized);
        for (int k = 0; k < count; ++k)
            data[k] = char(hexByteAt(line, 9 + 2 * k));
        // The checksum makes the byte sum of the whole record zero. A wrong one is a damaged
        // record: the bootloader's CRC-32 compares the sensor's copy with what was sent, so it
        // cannot see a file that was damaged before it was read.
        quint8 sum = 0;
        for (int pos = 1; pos < expected; pos += 2)
            sum = quint8(sum + hexByteAt(line, pos));
        if (sum != 0)
            fail(QStringLiteral("HEX 第 %1 行校验和错误").arg(lineNo));
        recordSeen = true;

        switch (type) {
        case 0x04:
            base = lastWord(data) << 16;
            break;
        case 0x02:
            base = lastWord(data) << 4;
            break;
        case 0x00:
            for (int k = 0; k < count; ++k)
                image.insert(base + address + quint32(k), quint8(data.at(k)));
            break;
        default:
            break;  // end records and unknown types are skipped; reading goes on
        }
    }

    if (!recordSeen)
        fail(QStringLiteral("HEX 无有效记录"));
    return image;
}

HexImage readHexFile(const QString &path)
{
    // Read as bytes: the parser takes every run of CR and LF as one line break itself, while a
    // text-mode read would drop a lone CR and join the two lines it separated.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("无法打开文件：%1").arg(file.errorString()));
    return parseIntelHex(hexText(file.readAll()));
}

bool looksLikeIntelHex(const QByteArray &data)
{
    if (data.isEmpty())
        return false;
    // Text is never an image of its own: whatever its name, it is read as HEX, and the parser
    // refuses what holds no record.
    if (isText(data))
        return true;
    // Other data is HEX text when its lines say so (see isHexText): HEX text that lost a byte,
    // gained a note in another encoding, a zero block or a DOS end-of-file mark, or was saved in
    // UTF-16; the parser then reads it or names the line it cannot read. A UTF-8 byte-order mark
    // in front counts as the one of the text.
    const char *d = data.constData();
    const int bytes = data.size();
    const int skip = data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const QVector<bool> stray = strayBytes(data);
    if (isHexText(takeCensus(bytes - skip, [d, skip](int k) { return ushort(uchar(d[skip + k])); },
                             [&stray, skip](int k) { return stray.at(skip + k); })))
        return true;
    // UTF-16 in either byte order; an odd last byte reads as if a zero byte followed it. A unit is
    // no text when it is a control character, half of a surrogate pair or no character at all.
    const int pairs = (bytes + 1) / 2;
    const auto byteAt = [d, bytes](int i) { return i < bytes ? uchar(d[i]) : uchar(0); };
    const auto strayUnit = [](ushort u) {
        return (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\v' && u != '\f') || u == 0x7F
               || (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE;
    };
    const auto little = [byteAt](int k) { return ushort(byteAt(2 * k) | byteAt(2 * k + 1) << 8); };
    const auto big = [byteAt](int k) { return ushort(byteAt(2 * k) << 8 | byteAt(2 * k + 1)); };
    return isHexText(takeCensus(pairs, little, [&](int k) { return strayUnit(little(k)); }))
           || isHexText(takeCensus(pairs, big, [&](int k) { return strayUnit(big(k)); }));
}

QByteArray firmwareBytesFromData(const QByteArray &data, const QString &name)
{
    if (data.isEmpty())
        return QByteArray();
    if (name.toLower().endsWith(QLatin1String(".hex")) || looksLikeIntelHex(data)) {
        // The whole data: a zero byte is refused by the parser, never taken as the end of the
        // text (a partial image would otherwise be sent, and its CRC-32 would match).
        return flattenHexImage(parseIntelHex(hexText(data)));
    }
    return data;
}

QString imageReadFailure(const QString &what, const QString &fileName, const QString &reason)
{
    if (fileName.isEmpty())
        return QStringLiteral("%1：%2").arg(what, reason);
    return QStringLiteral("%1（%2）：%3").arg(what, fileName, reason);
}

QByteArray loadFirmwareFile(const QString &path)
{
    if (path.toLower().endsWith(QLatin1String(".hex")))
        return flattenHexImage(readHexFile(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("无法打开文件：%1").arg(file.errorString()));
    // Any other name: what the file holds decides, as for downloaded data.
    return firmwareBytesFromData(file.readAll(), QString());
}
