#include "device/IntelHexReader.h"

#include <stdexcept>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>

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

// A line that is no record line but holds one behind other characters: a record whose ":" was
// replaced or has a stray mark in front ("x:1000...", ";1000..."), or one that lost its ":". Such
// a line is a damaged record, never a note: skipping it would leave a 0xFF hole in the image.
// Lines without a record shape (notes, comments, text) are skipped as before.
bool holdsDamagedRecord(const QString &line)
{
    static const QRegularExpression afterMark(QStringLiteral("(^\\S?|:)[0-9A-Fa-f]{10,}$"));
    return afterMark.match(line).hasMatch();
}

} // namespace

HexImage parseIntelHex(const QString &text)
{
    // Lines are numbered as an editor shows them: CR LF, CR alone and LF alone each end one line,
    // and blank lines count.
    static const QRegularExpression lineBreaks(QStringLiteral("\\r\\n|\\r|\\n"));
    // A byte-order mark in front of the first line belongs to the encoding, not to the line.
    const QString body = text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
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
    // The first line as the parser sees it: after a byte-order mark and blanks, up to the first
    // CR or LF.
    const QString text = hexText(data);
    int from = 0;
    while (from < text.size() && isInvisible(text.at(from)))
        ++from;
    if (from >= text.size() || text.at(from) != QLatin1Char(':'))
        return false;
    int to = from;
    while (to < text.size() && text.at(to) != QLatin1Char('\r') && text.at(to) != QLatin1Char('\n'))
        ++to;
    return recordPattern().match(text.mid(from, to - from).trimmed()).hasMatch();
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
    return file.readAll();
}
