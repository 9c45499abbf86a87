#include "device/BootUpgradeWorker.h"
#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "device/IntelHexWriter.h"
#include "device/LutTransferPlan.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <csignal>
#include <stdexcept>
#include <sys/resource.h>

Q_DECLARE_METATYPE(HexImage)
Q_DECLARE_METATYPE(HexBlockList)

namespace {

HexImage imageAt(quint32 start, const QByteArray &bytes)
{
    HexImage image;
    for (int i = 0; i < bytes.size(); ++i)
        image.insert(start + quint32(i), quint8(bytes.at(i)));
    return image;
}

QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A binary image without a zero byte that holds one data-record line between line breaks, and
// one that holds an end record between CR LF (a HEX writer's format strings): not every line is
// a record, so each is a binary image, whatever record lines it holds.
QByteArray zeroFreeBinaryWithRecordLine()
{
    QByteArray head;
    QByteArray tail;
    for (int i = 0; i < 200; ++i) {
        head += char(0x01 + (i * 37) % 0xFE); // 0x01..0xFE: no zero byte
        tail += char(0x01 + (i * 91) % 0xFE);
    }
    head.replace('\n', '\x0B').replace('\r', '\x0C');
    tail.replace('\n', '\x0B').replace('\r', '\x0C');
    return head + "\n:10E80000000102030405060708090A0B0C0D0E0F90\n" + tail;
}

QByteArray binaryWithRecordString()
{
    return QByteArray::fromHex("00200020C1000008") + "%s\r\n:00000001FF\r\n" + QByteArray::fromHex("0102030400FF");
}

// Deterministic bytes with no 0xFF run long enough to be dropped as an erased chunk.
QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0xFE);
    }
    return out;
}

bool runSrecCat(const QStringList &args, QString *output)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("srec_cat"));
    if (tool.isEmpty()) {
        *output = QStringLiteral("srec_cat not installed (scripts/install-deps.sh installs srecord)");
        return false;
    }
    QProcess p;
    p.start(tool, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        *output = QStringLiteral("srec_cat did not finish");
        return false;
    }
    *output = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestIntelHex : public QObject
{
    Q_OBJECT
private slots:
    void parsesRecords_data();
    void parsesRecords();
    void reportsErrors_data();
    void reportsErrors();
    void refusesZeroBytes_data();
    void refusesZeroBytes();
    void refusesDamagedRecords_data();
    void refusesDamagedRecords();
    void flattensWithGapsAndCap();
    void extractsWindows_data();
    void extractsWindows();
    void tellsHexFromBinary_data();
    void tellsHexFromBinary();
    void firmwareBytesFromData_data();
    void firmwareBytesFromData();
    void loadsFirmwareFiles();
    void everyReaderAlike_data();
    void everyReaderAlike();
    void writesRecords_data();
    void writesRecords();
    void writerRoundTrip();
    void writeFailureKeepsEarlierFile();
    void srecCatReadsOurFile();
    void weReadSrecCatFiles_data();
    void weReadSrecCatFiles();
};

void TestIntelHex::parsesRecords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<HexImage>("expected");

    const QByteArray counting = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
    QTest::newRow("linear base")
        << ":020000040800F2\n:10E80000000102030405060708090A0B0C0D0E0F90\n:00000001FF\n"
        << imageAt(0x0800E800, counting);
    QTest::newRow("segment base") << ":020000021234B6\r\n:01001000AA45\r\n"
                                  << imageAt(0x12350, QByteArray::fromHex("AA"));
    QTest::newRow("lower case")
        << ":02000000abcd86\n" << imageAt(0, QByteArray::fromHex("ABCD"));
    HexImage later = imageAt(0x10, QByteArray::fromHex("1122"));
    later[0x11] = 0x33;
    QTest::newRow("later byte wins") << ":020010001122BB\n:0100110033BB\n" << later;
    QTest::newRow("end record only") << ":00000001FF\n" << HexImage();
    QTest::newRow("records after the end record count")
        << ":00000001FF\n:01002000429D\n" << imageAt(0x20, QByteArray::fromHex("42"));
    QTest::newRow("other lines, blanks and white space skipped")
        << "; comment\n\n   :01002000429D   \r\n" << imageAt(0x20, QByteArray::fromHex("42"));
    // Lines without a record's shape are notes, colons and digits in them included.
    QTest::newRow("notes with colons and digits skipped")
        << "; built 2024-05-01 12:30:00\nnote: DEADBEEF 0011\nid:0123\n:01002000429D\n" << imageAt(0x20, QByteArray::fromHex("42"));
    // Digits as long as their count byte asks, but not summing to zero as a record does.
    QTest::newRow("notes whose digits fit their count byte")
        << "; build 0012345678\n; support 013812345678\n:01002000429D\n" << imageAt(0x20, QByteArray::fromHex("42"));
    QTest::newRow("data runs on past 64 KiB")
        << ":020000040000FA\n:04FFFE0001020304F5\n"
        << imageAt(0xFFFE, QByteArray::fromHex("01020304"));
    QTest::newRow("types 03 and 05 ignored")
        << ":0400000300001000E9\n:04000005080001FDF1\n:010000007788\n"
        << imageAt(0, QByteArray::fromHex("77"));
}

void TestIntelHex::parsesRecords()
{
    QFETCH(QString, text);
    QFETCH(HexImage, expected);
    QCOMPARE(parseIntelHex(text), expected);
}

void TestIntelHex::reportsErrors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty text") << "" << "HEX 无有效记录";
    QTest::newRow("no colon line") << "hello\r\nworld\n" << "HEX 无有效记录";
    QTest::newRow("too short") << ":1" << "HEX 第 1 行记录过短";
    QTest::newRow("ten characters are too short") << ":000000010" << "HEX 第 1 行记录过短";
    // Lines are numbered as an editor shows them: blank lines count, CR LF is one line end.
    QTest::newRow("blank lines count") << "\n\r\n:1\n" << "HEX 第 3 行记录过短";
    QTest::newRow("LF CR is two line ends") << ":01002000429D\n\r:1\n" << "HEX 第 3 行记录过短";
    QTest::newRow("other lines count") << "junk\n:1\n" << "HEX 第 2 行记录过短";
    QTest::newRow("illegal character") << ":00000001FG" << "HEX 第 1 行包含非法字符";
    QTest::newRow("blank inside a record") << ":0100200042 9D" << "HEX 第 1 行包含非法字符";
    QTest::newRow("incomplete") << ":10E8000000010203" << "HEX 第 1 行记录不完整";
    QTest::newRow("too long") << ":00000001FF00" << "HEX 第 1 行记录长度异常";
    QTest::newRow("first failing line wins")
        << ":0100200042\n:0100200042\n:1\n:00000001FG\n" << "HEX 第 1 行记录不完整";
    QTest::newRow("error after good records")
        << ":0100200042\r\n:0100200042\r\n:1\n" << "HEX 第 1 行记录不完整";
    QTest::newRow("numbered after good records")
        << ":01002000429D\r\n:01002000429D\r\n:1\n" << "HEX 第 3 行记录过短";
}

void TestIntelHex::reportsErrors()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    QCOMPARE(errorOf([&] { parseIntelHex(text); }), message);
}

void TestIntelHex::refusesZeroBytes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    const QByteArray first(":0400000001020304F2\n");
    const QByteArray rest(":04000400AABBCCDDEA\n:00000001FF\n");
    const QByteArray zero(1, '\0');
    QTest::newRow("on a line between records") << first + zero + "\n" + rest << "HEX 第 2 行包含非法字符";
    QTest::newRow("inside a record") << first + ":04000400AABB" + zero + "CCDDEA\n:00000001FF\n"
                                     << "HEX 第 2 行包含非法字符";
    QTest::newRow("at the start") << zero + first + rest << "HEX 第 1 行包含非法字符";
    QTest::newRow("at the end") << first + rest + zero << "HEX 第 4 行包含非法字符";
}

// Text that holds a zero byte is refused by every reader, never read up to the byte: the records
// behind it would be lost without a word, and the transfer's CRC-32 is taken over the same
// short image.
void TestIntelHex::refusesZeroBytes()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("fw.hex");
    writeFile(path, text);

    QCOMPARE(errorOf([&] { parseIntelHex(QString::fromLatin1(text.constData(), text.size())); }), message);
    QCOMPARE(errorOf([&] { readHexFile(path); }), message);
    QCOMPARE(errorOf([&] { loadFirmwareFile(path); }), message);
    QCOMPARE(errorOf([&] { ::firmwareBytesFromData(text, QStringLiteral("fw.hex")); }), message);
    // Without the zero byte the same file reads whole.
    writeFile(path, QByteArray(text).replace('\0', ""));
    QCOMPARE(loadFirmwareFile(path), QByteArray::fromHex("01020304AABBCCDD"));
}

void TestIntelHex::refusesDamagedRecords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray zeroWidthSpace("\xE2\x80\x8B");
    const QByteArray lut(":020000040800F2\r\n:10E80000000102030405060708090A0B0C0D0E0F90\r\n:00000001FF\r\n");
    const QByteArray other(":020000040801F1\r\n:04E80000A1A2A3A48A\r\n:00000001FF\r\n");
    // The checksum makes the byte sum of a record zero: one changed digit anywhere breaks it.
    QTest::newRow("changed data digit")
        << QByteArray(lut).replace("0102030405", "0102030415") << "HEX 第 2 行校验和错误";
    QTest::newRow("changed checksum") << QByteArray(lut).replace("0E0F90", "0E0F91") << "HEX 第 2 行校验和错误";
    QTest::newRow("changed address digit")
        << QByteArray(lut).replace(":020000040800F2", ":020000040900F2") << "HEX 第 1 行校验和错误";
    QTest::newRow("changed end record") << QByteArray(lut).replace(":00000001FF", ":00000001FE") << "HEX 第 3 行校验和错误";
    // A record behind an invisible mark is never skipped: skipping the second file's address
    // record would lay its data over the first file's.
    QTest::newRow("mark on a later line") << bom + lut + bom + other << "HEX 第 4 行包含非法字符";
    QTest::newRow("two marked files joined, no line end between")
        << bom + QByteArray(lut).chopped(2) + bom + other << "HEX 第 3 行包含非法字符";
    QTest::newRow("zero-width space on a later line")
        << lut.left(17) + zeroWidthSpace + lut.mid(17) << "HEX 第 2 行包含非法字符";
    QTest::newRow("zero-width space first") << zeroWidthSpace + lut << "HEX 第 1 行包含非法字符";
    QTest::newRow("two marks first") << bom + bom + lut << "HEX 第 1 行包含非法字符";
    // A record behind a visible stray character, or with another mark for its ":", is a damaged
    // record: skipping it would leave a 16-byte 0xFF hole in the image.
    QTest::newRow("stray letter before a record") << QByteArray(lut).replace(":10E8", "x:10E8") << "HEX 第 2 行包含非法字符";
    QTest::newRow("semicolon for the colon") << QByteArray(lut).replace(":10E8", ";10E8") << "HEX 第 2 行包含非法字符";
    QTest::newRow("record without its colon") << QByteArray(lut).replace(":10E8", "10E8") << "HEX 第 2 行包含非法字符";
    // Nothing but a record's digits behind a stray mark: refused whatever its length.
    QTest::newRow("stray letter before a record one digit short")
        << QByteArray(lut).replace(":10E8", "x:10E8").replace("0E0F90", "0E0F9") << "HEX 第 2 行包含非法字符";
    QTest::newRow("stray mark, then blanks") << QByteArray(lut).replace(":10E8", "# :10E8") << "HEX 第 2 行包含非法字符";
    // A run of hex digits as long as its own count byte asks is a record wherever it stands.
    const QByteArray record(":10E80000000102030405060708090A0B0C0D0E0F90");
    const QByteArray digits = record.mid(1);
    const struct
    {
        const char *row;
        QByteArray line;
    } strays[] = {
        {"stray characters on both sides", "x" + record + "x"},
        {"quoted record", "\"" + record + "\","},
        {"stray letter and semicolon", "x" + record + ";"},
        {"two letters for the colon", "xx" + digits},
        {"letter and blank for the colon", "x " + digits},
        {"comment after a stray character", "x" + record + " ; page 1"},
        {"digits between notes", "data " + digits + " end"},
    };
    for (const auto &stray : strays)
        QTest::newRow(stray.row) << QByteArray(lut).replace(record, stray.line) << "HEX 第 2 行包含非法字符";
    // The line is named as an editor shows it, blank lines counted.
    QTest::newRow("blank lines before a damaged record")
        << QByteArray(lut).replace("\r\n:10E8", "\r\n\r\n\n:10E8").replace("0E0F90", "0E0F91") << "HEX 第 4 行校验和错误";
    QTest::newRow("blank line before a stray letter")
        << QByteArray(lut).replace("\r\n:10E8", "\r\n\r\nx:10E8") << "HEX 第 3 行包含非法字符";
}

// A damaged record is refused by every reader, firmware file, LUT file and downloaded data under
// any name, with the number of its line as an editor shows it: the bootloader's CRC-32 compares
// the sensor's copy with what was sent, so it cannot see a file that was damaged before it was
// read.
void TestIntelHex::refusesDamagedRecords()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("image.hex");
    writeFile(path, text);

    // Decoded as the readers do: a byte-order mark in front is kept for the parser to drop.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString decoded = QTextCodec::codecForMib(106)->toUnicode(text.constData(), text.size(), &state);
    QCOMPARE(errorOf([&] { parseIntelHex(decoded); }), message);
    QCOMPARE(errorOf([&] { readHexFile(path); }), message);
    QCOMPARE(errorOf([&] { loadFirmwareFile(path); }), message);
    QVERIFY(looksLikeIntelHex(text));
    for (const QString &name : {QStringLiteral("fw.hex"), QStringLiteral("zor_user_1.2.0.bin"), QString()})
        QCOMPARE(errorOf([&] { ::firmwareBytesFromData(text, name); }), message);
    // Under any other name the file is refused alike: what it holds decides.
    for (const QString &name : {"fw.img", "fw.fw", "fw.ihx", "fw.bin", "firmware"}) {
        const QString other = dir.filePath(name);
        writeFile(other, text);
        QCOMPARE(errorOf([&] { loadFirmwareFile(other); }), message);
        QCOMPARE(BootUpgradeWorker::checkFirmwareFile(other).message,
                 QStringLiteral("读取固件数据失败（%1）：%2").arg(name, message));
    }
    // The checks before an upgrade name the file, firmware and LUT alike.
    QCOMPARE(BootUpgradeWorker::checkFirmwareFile(path).message,
             QStringLiteral("读取固件数据失败（image.hex）：%1").arg(message));
    LutTransferPlan plan;
    QString lutError;
    QVERIFY(!loadLutTransferPlan(path, &plan, &lutError));
    QCOMPARE(lutError, QStringLiteral("读取LUT文件失败（image.hex）：%1").arg(message));
}

void TestIntelHex::flattensWithGapsAndCap()
{
    HexImage image = imageAt(0x100, QByteArray::fromHex("0102"));
    image.insert(0x105, 0x06);
    QCOMPARE(flattenHexImage(image), QByteArray::fromHex("0102FFFFFF06"));

    QCOMPARE(errorOf([] { flattenHexImage(HexImage()); }), QStringLiteral("HEX 无有效数据"));
    QCOMPARE(errorOf([] { flattenHexImage(parseIntelHex(QStringLiteral(":00000001FF"))); }),
             QStringLiteral("HEX 无有效数据"));

    // A span of exactly the cap is accepted; one byte more, or records gigabytes apart, is refused
    // before anything is allocated (a 32-bit span of the last case would even wrap to zero).
    HexImage atCap;
    atCap.insert(0x08000000, 0x11);
    atCap.insert(0x08000000 + quint32(kMaxFlatImageSpan) - 1, 0x22);
    const QByteArray flat = flattenHexImage(atCap);
    QCOMPARE(flat.size(), int(kMaxFlatImageSpan));
    QCOMPARE(quint8(flat.front()), quint8(0x11));
    QCOMPARE(quint8(flat.back()), quint8(0x22));

    HexImage overCap = atCap;
    overCap.insert(0x08000000 + quint32(kMaxFlatImageSpan), 0x33);
    HexImage wholeSpace;
    wholeSpace.insert(0, 0);
    wholeSpace.insert(0xFFFFFFFF, 0);
    for (const HexImage &bad : {overCap, wholeSpace}) {
        const QString message = errorOf([&] { flattenHexImage(bad); });
        QVERIFY2(message.startsWith(QStringLiteral("HEX 地址跨度过大")), qPrintable(message));
    }
    QVERIFY(errorOf([&] { flattenHexImage(wholeSpace); }).contains(QStringLiteral("4294967296 字节")));
}

void TestIntelHex::extractsWindows_data()
{
    QTest::addColumn<HexImage>("image");
    QTest::addColumn<quint32>("start");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray counting = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
    const HexImage lut = imageAt(0x0800E800, counting);
    QTest::newRow("bytes at the window start") << lut << 0x0800E800u << 0x10000u << counting;
    QTest::newRow("window without bytes") << lut << 0x0801E800u << 0x10000u << QByteArray();
    QTest::newRow("leading gap kept, trailing cut")
        << imageAt(0x104, QByteArray::fromHex("05FF06FFFF")) << 0x100u << 0x20u
        << QByteArray::fromHex("FFFFFFFF05FF06");
    QTest::newRow("only erased bytes") << imageAt(0x100, QByteArray::fromHex("FFFF")) << 0x100u
                                       << 0x20u << QByteArray();
    QTest::newRow("bytes past the end left out") << imageAt(0xFE, QByteArray::fromHex("01020304"))
                                                 << 0xFFu << 2u << QByteArray::fromHex("0203");
    HexImage top = imageAt(0xFFFFFFFE, QByteArray::fromHex("0A0B"));
    top.insert(0, 0x0C);
    QTest::newRow("window at the top of the address space")
        << top
        << 0xFFFFFFF0u << 0x20u << QByteArray(14, char(0xFF)) + QByteArray::fromHex("0A0B");
}

void TestIntelHex::extractsWindows()
{
    QFETCH(HexImage, image);
    QFETCH(quint32, start);
    QFETCH(quint32, length);
    QFETCH(QByteArray, expected);
    QCOMPARE(extractHexWindow(image, start, length), expected);
}

void TestIntelHex::tellsHexFromBinary_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("hex");
    QTest::newRow("record") << QByteArray(":020000040800F2\n:00000001FF\n") << true;
    QTest::newRow("leading blanks and CR LF") << QByteArray(" \r\n:00000001FF\r\n") << true;
    QTest::newRow("CR line ends") << QByteArray(":020000040800F2\r:00000001FF\r") << true;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF:00000001FF\n") << true;
    QTest::newRow("byte-order mark of a binary") << QByteArray("\xEF\xBB\xBF\x00\x20:0", 7) << false;
    QTest::newRow("binary") << QByteArray::fromHex("00200020C1000008") << false;
    // Text is HEX by what it holds, whatever its first line: the parser reads or refuses it.
    QTest::newRow("colon then garbage") << QByteArray(":00x0\n:00000001FF") << true;
    QTest::newRow("colon alone") << QByteArray(":\n") << true;
    QTest::newRow("stray first line") << QByteArray("x:020000040800F2\n:00000001FF\n") << true;
    QTest::newRow("note first") << QByteArray("; rev:0123456789\n:00000001FF\n") << true;
    QTest::newRow("text without a record") << QByteArray("release notes\r\n") << true;
    QTest::newRow("UTF-8 note") << QByteArray("; \xE5\x9B\xBA\xE4\xBB\xB6\n:00000001FF\n") << true;
    // Other data is HEX when its lines say so: HEX text with a DOS end-of-file mark, zero padding,
    // a zero byte, a note in another encoding or in UTF-16 (the parser then names what it cannot
    // read).
    QTest::newRow("zero byte in the first line") << QByteArray(":0102\0\x7F\n", 8) << false;
    QTest::newRow("zero byte, then a record") << QByteArray(":0102\0\n:00000001FF\n", 20) << true;
    QTest::newRow("DOS end-of-file mark") << QByteArray(":00000001FF\r\n\x1A") << true;
    QTest::newRow("DOS end-of-file mark on the last record's line") << QByteArray(":00000001FF\x1A") << true;
    QTest::newRow("zero padding") << QByteArray(":020000040800F2\r\n\r\n:00000001FF\r\n\0\0\0\0", 35) << true;
    QTest::newRow("DOS end-of-file mark, then zero padding") << QByteArray(":00000001FF\r\n\x1A\0\0", 16) << true;
    QTest::newRow("byte-order mark and zero padding") << QByteArray("\xEF\xBB\xBF:00000001FF\n\0", 16) << true;
    QTest::newRow("zero byte between records") << QByteArray(":00000001FF\n\0\n:00000001FF\n", 26) << true;
    QTest::newRow("GBK note, then a record") << QByteArray("; \xB9\xCC\xBC\xFE\n:00000001FF\n") << true;
    QTest::newRow("Latin-1 notes between records")
        << QByteArray(":00000001FF\r\n; Gr\xF6\xDF" "e\r\n; \xA9 2024\r\n:00000001FF\r\n:00000001FF\r\n") << true;
    // One damaged line is all a record needs beside it; alone, it must still be a record's ":" and
    // digits around one stretch of stray bytes.
    QTest::newRow("two records joined by a stray byte") << QByteArray(":0400000001020304F2\x8A:00000001FF\n") << true;
    QTest::newRow("a record's digit with its high bit set") << QByteArray(":000000\xB1" "1FF\n") << true;
    QTest::newRow("record's digits around two stretches of stray bytes")
        << QByteArray(":000\x81" "000\x81" "01FF\n") << false;
    QTest::newRow("hex digits around a stray byte, no colon") << QByteArray("0f1e2d3c4b\x81" "5a69788796\n") << false;
    QTest::newRow("a record beside a line of two control runs") << QByteArray("\x01 \x02\n:00000001FF\n") << false;
    // Four stray bytes at most on two lines at most: HEX text hit by two bursts looks no different.
    QTest::newRow("two damaged lines, half the lines records")
        << QByteArray(":00000001FF\n\x01\n\x02\n:00000001FF\n") << true;
    QTest::newRow("three damaged lines, half the lines records")
        << QByteArray(":00000001FF\n\x01\n\x02\n\x03\n:00000001FF\n:00000001FF\n") << false;
    QTest::newRow("two damaged lines, five stray bytes")
        << QByteArray(":00000001FF\n\x01\x01\x01\n\x02\x02\n:00000001FF\n") << false;
    QTest::newRow("two damaged lines, most lines records")
        << QByteArray(":00000001FF\n\x01\n\x02\n:00000001FF\n:00000001FF\n") << true;
    // A burst of two changed bytes leaves a record's digits around them: the data stays HEX text
    // (the parser then names the line), with one burst or two on lines that are records but for it.
    QTest::newRow("a record's head lost to two stray bytes, no other record") << QByteArray("\xBA\xB0" "000001FF\n") << true;
    QTest::newRow("a record joined to the next by a burst") << QByteArray(":0400000001020304F2\x08;00000001FF\n") << true;
    QTest::newRow("two records with a burst each, among notes")
        << QByteArray("; build 0012345678\n; release notes\n; notes\n\xBA\xB4" "00000001020304F2\n:020006000708E9\n"
                      "\xBA\xB0" "000001FF\n")
        << true;
    QTest::newRow("three records with a changed byte each, most lines records")
        << QByteArray(":020006000708E9\n:00000001\xC6" "F\n:0400000001020304F2\n:000000\xB1" "1FF\n:02000\xB6" "000708E9\n") << true;
    QTest::newRow("two damaged notes beside a record") << QByteArray(":00000001FF\n; a\x81\n; b\x82\n; c\n") << true;
    QTest::newRow("only zero padding") << QByteArray("\r\n\0\0", 4) << false;
    QTest::newRow("UTF-16 little-endian")
        << QByteArray("\xFF\xFE:\0""0\0""0\0""0\0""0\0""0\0""0\0""0\0""1\0F\0F\0\r\0\n\0", 28) << true;
    QTest::newRow("UTF-16 big-endian")
        << QByteArray("\0:\0""0\0""0\0""0\0""0\0""0\0""0\0""0\0""1\0F\0F", 22) << true;
    QTest::newRow("UTF-16 little-endian, odd zero padding")
        << QByteArray("\xFF\xFE:\0""0\0""0\0""0\0""0\0""0\0""0\0""0\0""1\0F\0F\0\r\0\n\0\0\0\0", 31) << true;
    QTest::newRow("zero-free binary holding one record line") << zeroFreeBinaryWithRecordLine() << false;
    QTest::newRow("binary holding a record line between CR LF") << binaryWithRecordString() << false;
    // Binary images keep their bytes: text inside them is no whole record line.
    QTest::newRow("binary holding hex digits")
        << QByteArray::fromHex("00200020") + "\n0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c\n" << false;
    QTest::newRow("binary holding a record with a wrong checksum")
        << QByteArray::fromHex("00200020") + "\n:00000001FE\n" << false;
    QTest::newRow("invalid UTF-8") << QByteArray("\xC3\x28:00000001FF") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestIntelHex::tellsHexFromBinary()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, hex);
    QCOMPARE(looksLikeIntelHex(data), hex);
}

void TestIntelHex::firmwareBytesFromData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("error");

    const QByteArray hexText(":020000040800F2\n:0400000001020304F2\n:020006000708E9\n:00000001FF\n");
    const QByteArray flat = QByteArray::fromHex("01020304FFFF0708");
    const QByteArray binary = QByteArray::fromHex("00200020C1000008FF");
    QTest::newRow("binary by name and look") << binary << "fw.BIN" << binary << QString();
    QTest::newRow("hex by name") << hexText << "fw.HEX" << flat << QString();
    QTest::newRow("hex by look") << hexText << "download" << flat << QString();
    QTest::newRow("a zero byte does not end the text")
        << hexText + QByteArray(1, '\0') + ":1\n" << "fw.hex" << QByteArray() << "HEX 第 5 行包含非法字符";
    QTest::newRow("hex name with binary content") << binary << "fw.HEX" << QByteArray()
                                                  << "HEX 第 1 行包含非法字符";
    QTest::newRow("hex name with text that holds no record") << QByteArray("junk\r\n") << "fw.HEX"
                                                             << QByteArray() << "HEX 无有效记录";
    QTest::newRow("empty") << QByteArray() << "fw.hex" << QByteArray() << QString();
    // Downloads are read by what they hold: text is never an image of its own.
    QTest::newRow("note first, .bin name") << "; build 42\n" + hexText << "zor_user_1.2.bin" << flat << QString();
    QTest::newRow("note first, no name") << "; build 42\n" + hexText << "" << flat << QString();
    QTest::newRow("stray first line") << "x" + hexText << "zor_user_1.2.bin" << QByteArray()
                                      << "HEX 第 1 行包含非法字符";
    QTest::newRow("text without a record") << QByteArray("<html>log in</html>\r\n") << "zor_user_1.2.bin"
                                           << QByteArray() << "HEX 无有效记录";
    // A binary image is sent as it is, the record lines it holds among its other bytes included.
    for (const QString &name : {"zor_user_1.2.bin", "fw.img", ""}) {
        QTest::addRow("zero-free binary holding one record line, name \"%s\"", qPrintable(name))
            << zeroFreeBinaryWithRecordLine() << name << zeroFreeBinaryWithRecordLine() << QString();
        QTest::addRow("binary holding a record line between CR LF, name \"%s\"", qPrintable(name))
            << binaryWithRecordString() << name << binaryWithRecordString() << QString();
    }
    // HEX text ended by a DOS mark or zero padding is read as HEX under any name: the mark is
    // dropped, a zero byte refused as ever, never sent as an image.
    QTest::newRow("HEX ended by a DOS mark, .bin name") << hexText.chopped(1) + "\x1A" << "zor_user_1.2.bin" << flat << QString();
    QTest::newRow("HEX padded with zero bytes, .bin name") << hexText + QByteArray(3, '\0') << "zor_user_1.2.bin"
                                                         << QByteArray() << "HEX 第 5 行包含非法字符";
    QTest::newRow("HEX saved as UTF-16") << QByteArray("\xFF\xFE:\0""0\0""0\0""0\0""0\0""0\0""0\0""0\0""1\0F\0F\0", 24)
                                         << "fw.img" << QByteArray() << "HEX 第 1 行包含非法字符";
}

void TestIntelHex::firmwareBytesFromData()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    if (error.isEmpty())
        QCOMPARE(::firmwareBytesFromData(data, name), expected);
    else
        QCOMPARE(errorOf([&] { ::firmwareBytesFromData(data, name); }), error);
}

void TestIntelHex::loadsFirmwareFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray hexText(":020000040800F2\r\n:0400000001020304F2\r\n:00000001FF\r\n");
    writeFile(dir.filePath("fw.Hex"), hexText);

    QCOMPARE(loadFirmwareFile(dir.filePath("fw.Hex")), QByteArray::fromHex("01020304"));
    QCOMPARE(readHexFile(dir.filePath("fw.Hex")), imageAt(0x08000000, QByteArray::fromHex("01020304")));
    // HEX text under any other name is read as HEX too; a binary image under any name is sent as
    // it is.
    const QByteArray binary = QByteArray::fromHex("00200020C1000008FF");
    for (const QString &name : {"fw.img", "fw.fw", "fw.ihx", "fw.bin", "firmware"}) {
        writeFile(dir.filePath(name), hexText);
        QCOMPARE(loadFirmwareFile(dir.filePath(name)), QByteArray::fromHex("01020304"));
        writeFile(dir.filePath(name), binary);
        QCOMPARE(loadFirmwareFile(dir.filePath(name)), binary);
    }
    // A binary image holding record lines among its other bytes is sent as it is.
    for (const QByteArray &image : {zeroFreeBinaryWithRecordLine(), binaryWithRecordString()}) {
        writeFile(dir.filePath("fw.bin"), image);
        QCOMPARE(loadFirmwareFile(dir.filePath("fw.bin")), image);
    }
    // Text that holds no record is refused, never sent as an image.
    writeFile(dir.filePath("notes.img"), "release notes\n");
    QCOMPARE(errorOf([&] { loadFirmwareFile(dir.filePath("notes.img")); }), QStringLiteral("HEX 无有效记录"));
    writeFile(dir.filePath("empty.img"), QByteArray());
    QCOMPARE(loadFirmwareFile(dir.filePath("empty.img")), QByteArray());

    for (const QString &missing : {dir.filePath("none.hex"), dir.filePath("none.bin")}) {
        const QString message = errorOf([&] { loadFirmwareFile(missing); });
        QVERIFY2(message.startsWith(QStringLiteral("无法打开文件：")) && message.size() > 7,
                 qPrintable(message));
    }
    QVERIFY(errorOf([&] { readHexFile(dir.filePath("none.hex")); }).startsWith(QStringLiteral("无法打开文件：")));

    // A lone CR ends a line in a file as it does in text: the record behind a note line is kept.
    writeFile(dir.filePath("cr.hex"), "; written by an old tool\r:01002000429D\r\n:01002100439B\r\n");
    QCOMPARE(readHexFile(dir.filePath("cr.hex")), imageAt(0x20, QByteArray::fromHex("4243")));
}

void TestIntelHex::everyReaderAlike_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<HexImage>("image");

    const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray counting = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray firmware(":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                              ":10001000101112131415161718191A1B1C1D1E1F68\r\n:00000001FF\r\n");
    const QByteArray lut(":020000040800F2\r\n:10E80000000102030405060708090A0B0C0D0E0F90\r\n:00000001FF\r\n");
    QTest::newRow("firmware") << firmware << imageAt(0, counting);
    // A byte-order mark belongs to the encoding: the first record is read like any other.
    QTest::newRow("firmware with a byte-order mark") << bom + firmware << imageAt(0, counting);
    QTest::newRow("LUT with a byte-order mark keeps its base") << bom + lut << imageAt(0x0800E800, counting.left(16));
    QTest::newRow("byte-order mark, blank line, CR LF") << bom + "\r\n  " + firmware << imageAt(0, counting);
    QTest::newRow("CR line ends") << QByteArray(firmware).replace("\r\n", "\r") << imageAt(0, counting);
    QTest::newRow("CR line ends with a byte-order mark")
        << bom + QByteArray(lut).replace("\r\n", "\r") << imageAt(0x0800E800, counting.left(16));
    QTest::newRow("LF CR line ends") << QByteArray(firmware).replace("\r\n", "\n\r") << imageAt(0, counting);
    // A first line that is no record is skipped by the parser; the text is HEX all the same.
    QTest::newRow("note line first") << "; tool v2\r" + firmware << imageAt(0, counting);
    // Notes whose digits only look like a record: their count byte asks for another length.
    const QByteArray notes("; rev:0123456789\r\n"
                           "; sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n");
    QTest::newRow("hex-looking notes, firmware") << notes + firmware << imageAt(0, counting);
    QTest::newRow("hex-looking notes, LUT") << notes + lut << imageAt(0x0800E800, counting.left(16));
}

// A file, a local firmware file under any name, downloaded data under any name and a LUT file
// read the same bytes the same way: text is HEX by what it holds.
void TestIntelHex::everyReaderAlike()
{
    QFETCH(QByteArray, data);
    QFETCH(HexImage, image);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("fw.hex");
    writeFile(path, data);
    const QByteArray flat = flattenHexImage(image);

    QCOMPARE(readHexFile(path), image);
    QCOMPARE(loadFirmwareFile(path), flat);
    QVERIFY(looksLikeIntelHex(data));
    for (const QString &name : {"fw.hex", "zor_user_1.2.0.bin", "fw.img", ""})
        QCOMPARE(::firmwareBytesFromData(data, name), flat);
    for (const QString &name : {"fw.img", "fw.fw", "fw.ihx", "fw.bin", "firmware"}) {
        writeFile(dir.filePath(name), data);
        QCOMPARE(loadFirmwareFile(dir.filePath(name)), flat);
        QVERIFY(BootUpgradeWorker::checkFirmwareFile(dir.filePath(name)).ok);
    }
    // A LUT file: its bytes in the first window make the first segment.
    if (image.firstKey() == kLutSegment1Start) {
        LutTransferPlan plan;
        QString error;
        QVERIFY2(loadLutTransferPlan(path, &plan, &error), qPrintable(error));
        QCOMPARE(plan.segment1, extractHexWindow(image, kLutSegment1Start, kLutWindowLength));
    }
}

void TestIntelHex::writesRecords_data()
{
    QTest::addColumn<HexBlockList>("blocks");
    QTest::addColumn<int>("recordLen");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray counting = QByteArray::fromHex("000102030405060708090A0B0C0D0E0F");
    QTest::newRow("erased chunk left out")
        << HexBlockList{{0x0801E800, counting + QByteArray(16, char(0xFF))}} << 16
        << QByteArray(":020000040801F1\n:10E80000000102030405060708090A0B0C0D0E0F90\n:00000001FF\n");
    QTest::newRow("each block starts with its own base")
        << HexBlockList{{0x0800E800, counting.left(2)}, {0x0800E900, counting.left(2)}} << 16
        << QByteArray(":020000040800F2\n:02E80000000115\n:020000040800F2\n:02E900000001"
                      "14\n:00000001FF\n");
    QTest::newRow("base follows a 64 KiB crossing, short last chunk")
        << HexBlockList{{0x0800FFFE, counting.left(5)}} << 2
        << QByteArray(":020000040800F2\n:02FFFE00000100\n:020000040801F1\n:020000000203F9\n"
                      ":0100020004F9\n:00000001FF\n");
    QTest::newRow("all erased gives the end record only")
        << HexBlockList{{0x0800E800, QByteArray(40, char(0xFF))}, {0x10, QByteArray()}} << 16
        << QByteArray(":00000001FF\n");
}

void TestIntelHex::writesRecords()
{
    QFETCH(HexBlockList, blocks);
    QFETCH(int, recordLen);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/folder/out.hex");
    writeIntelHex(path, blocks, recordLen);
    QCOMPARE(readAll(path), expected);
}

void TestIntelHex::writerRoundTrip()
{
    QTemporaryDir dir;
    const QByteArray seg1 = pattern(0x10000, 1);
    QByteArray seg2 = pattern(0x2345, 2);
    seg2.replace(0x100, 0x40, QByteArray(0x40, char(0xFF)));  // an erased stretch becomes a gap
    const HexBlockList blocks{{0x0800E800, seg1}, {0x0801E800, seg2}};
    const QString path = dir.filePath("lut.hex");
    writeIntelHex(path, blocks, 16);

    const HexImage image = readHexFile(path);
    QCOMPARE(extractHexWindow(image, 0x0800E800, 0x10000), seg1);
    QCOMPARE(extractHexWindow(image, 0x0801E800, 0x10000), seg2);
    QCOMPARE(image.size(), seg1.size() + seg2.size() - 0x40);
}

void TestIntelHex::writeFailureKeepsEarlierFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("lut.hex");
    writeFile(path, "earlier\n");

    // A folder that cannot exist: its parent is a file.
    const QString blocked = dir.filePath("lut.hex/inner.hex");
    QVERIFY(!errorOf([&] { writeIntelHex(blocked, {{0, QByteArray(4, 1)}}, 16); }).isEmpty());
    QCOMPARE(errorOf([&] { writeIntelHex(path, {{0, QByteArray(4, 1)}}, 0); }),
             QStringLiteral("HEX record length must lie between 1 and 255"));

    // A full disk, imitated by a file size limit: the write must fail and name the cause.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const QString message = errorOf([&] { writeIntelHex(path, {{0x0800E800, pattern(0x8000, 3)}}, 16); });
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY2(message != QStringLiteral("<no error>") && !message.isEmpty(), qPrintable(message));
    QCOMPARE(readAll(path), QByteArray("earlier\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"lut.hex"});
}

void TestIntelHex::srecCatReadsOurFile()
{
    QTemporaryDir dir;
    const QByteArray seg1 = pattern(0x1234, 4);
    const QByteArray seg2 = pattern(0x300, 5);
    const QString hexPath = dir.filePath("ours.hex");
    const QString binPath = dir.filePath("ours.bin");
    writeIntelHex(hexPath, {{0x0800FF00, seg1}, {0x08020000, seg2}}, 16);

    // srec_cat checks every record's checksum while it converts; gaps are filled with 0xFF.
    QString output;
    QVERIFY2(runSrecCat({hexPath, "-intel", "-offset", "-0x0800FF00", "-fill", "0xFF", "0",
                         QString::number(0x08020300 - 0x0800FF00), "-o", binPath, "-binary"},
                        &output),
             qPrintable(output));
    QCOMPARE(readAll(binPath), flattenHexImage(readHexFile(hexPath)));
    QCOMPARE(readAll(binPath).left(seg1.size()), seg1);
    QCOMPARE(readAll(binPath).right(seg2.size()), seg2);
}

void TestIntelHex::weReadSrecCatFiles_data()
{
    QTest::addColumn<QString>("addressing");
    QTest::addColumn<quint32>("offset");
    QTest::addColumn<int>("blockSize");
    QTest::newRow("linear records across 64 KiB") << "4" << 0x0801FF80u << 16;
    QTest::newRow("segment records") << "3" << 0x0001FF00u << 32;
    QTest::newRow("long records") << "4" << 0x08000000u << 255;
}

void TestIntelHex::weReadSrecCatFiles()
{
    QFETCH(QString, addressing);
    QFETCH(quint32, offset);
    QFETCH(int, blockSize);
    QTemporaryDir dir;
    const QByteArray image = pattern(0x5000, 6);
    const QString binPath = dir.filePath("theirs.bin");
    const QString hexPath = dir.filePath("theirs.hex");
    writeFile(binPath, image);

    QString output;
    QVERIFY2(runSrecCat({binPath, "-binary", "-offset", QString::number(offset), "-o", hexPath,
                         "-intel", "--address-length=" + addressing,
                         "--output-block-size=" + QString::number(blockSize)},
                        &output),
             qPrintable(output));
    const HexImage read = readHexFile(hexPath);
    QCOMPARE(read.firstKey(), offset);
    QCOMPARE(flattenHexImage(read), image);
    QCOMPARE(loadFirmwareFile(hexPath), image);
}

QTEST_GUILESS_MAIN(TestIntelHex)
#include "tst_IntelHex.moc"
