// HEX text damaged by what befalls files (a note saved in a legacy encoding, a zero-filled tail, a
// zero block, a flipped bit, two changed bytes side by side, a DOS end-of-file mark in the middle)
// under any name: read as its image or refused naming the line, never sent as its own bytes and
// never read as another image (a damaged record is never skipped as a note).
#include "device/BootUpgradeWorker.h"
#include "device/IntelHexReader.h"
#include "device/IntelHexWriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <stdexcept>

namespace {

QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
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

// HEX text of an image as tools write it: recordLen data bytes per record, an extended linear
// address record first when the image lies above 64 KiB, the end record last, each line ended
// by eol.
QByteArray hexFileText(const QByteArray &image, quint32 start, int recordLen, const QByteArray &eol)
{
    QByteArray out;
    if (start >> 16) {
        QByteArray upper;
        upper.append(char(start >> 24)).append(char(start >> 16));
        out += hexRecordLine(0, 0x04, upper).toLatin1() + eol;
    }
    for (int offset = 0; offset < image.size(); offset += recordLen)
        out += hexRecordLine(quint16(start + quint32(offset)), 0x00, image.mid(offset, recordLen)).toLatin1() + eol;
    return out + ":00000001FF" + eol;
}

// The number of the line that holds byte pos, as an editor shows it (CR LF one line end).
int lineAt(const QByteArray &text, int pos)
{
    int line = 1;
    for (int k = 0; k < pos; ++k) {
        if (text.at(k) == '\n' || (text.at(k) == '\r' && (k + 1 >= text.size() || text.at(k + 1) != '\n')))
            ++line;
    }
    return line;
}

} // namespace

class TestDamagedHex : public QObject
{
    Q_OBJECT
private slots:
    void damagedHexUnderAnyName_data();
    void damagedHexUnderAnyName();
    void singleBitFlipsStayHex();
    void twoByteBurstsNeverGiveAnotherImage();
};

void TestDamagedHex::damagedHexUnderAnyName_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error"); // empty: read whole, as the image

    const QByteArray hex = hexFileText(pattern(1024, 9), 0x08000000, 32, "\r\n");
    const QString illegal = QStringLiteral("HEX 第 %1 行包含非法字符");
    // A note saved by an editor in a legacy encoding is a note: the records around it are read.
    QTest::newRow("GBK note") << QByteArray("; \xB9\xCC\xBC\xFE\xCB\xB5\xC3\xF7 v1.2\r\n") + hex << QString();
    QTest::newRow("Latin-1 note") << QByteArray("; Gr\xF6\xDF" "e 1 KiB \xA9 2024\r\n") + hex << QString();
    // A crash that zero-fills from a block boundary in the middle of a line.
    QVERIFY(hex.at(511) != '\n' && hex.at(512) != '\r' && hex.at(700) != '\r' && hex.at(700) != '\n');
    QByteArray tail = hex;
    tail.replace(512, tail.size() - 512, QByteArray(tail.size() - 512, '\0'));
    QTest::newRow("tail zero-filled from byte 512") << tail << illegal.arg(lineAt(hex, 512));
    QByteArray block = hex;
    block.replace(512, 512, QByteArray(512, '\0'));
    QTest::newRow("512-byte zero block") << block << illegal.arg(lineAt(hex, 512));
    QByteArray highBit = hex;
    highBit[700] = char(highBit.at(700) | 0x80);
    QTest::newRow("one high bit set") << highBit << illegal.arg(lineAt(hex, 700));
    const int lineStart = hex.indexOf("\r\n:", 1200) + 2;
    QTest::newRow("DOS end-of-file mark mid-file")
        << hex.left(lineStart) + "\x1A" + hex.mid(lineStart) << illegal.arg(lineAt(hex, lineStart));

    // Notes whose digits only look like a record stay notes, with either line end.
    const QByteArray notes = "; rev:0123456789\n; sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                             "; build 0012345678\n";
    QTest::newRow("listed notes, LF") << notes + hexFileText(pattern(1024, 9), 0x08000000, 32, "\n") << QString();
    QTest::newRow("listed notes, CR LF") << QByteArray(notes).replace("\n", "\r\n") + hex << QString();

    // Two bytes changed at the head of a record line: the record is refused, never skipped as a
    // note (which would flash 0xFF in its place).
    int head = 0;
    for (int line = 1; line < 10; ++line)
        head = hex.indexOf("\r\n", head) + 2;
    QCOMPARE(lineAt(hex, head), 10);
    const auto burst = [](QByteArray text, int at, const QByteArray &bytes) { return text.replace(at, bytes.size(), bytes); };
    const auto xor80 = [&](const QByteArray &text, int at) {
        return burst(text, at, QByteArray(1, char(text.at(at) ^ 0x80)) + char(text.at(at + 1) ^ 0x80));
    };
    QTest::newRow(":, count digit: high bits") << xor80(hex, head) << illegal.arg(10);
    QTest::newRow(":, count digit: two marks") << burst(hex, head, "x;") << illegal.arg(10);
    QTest::newRow(":, count digit: two digits") << burst(hex, head, "AB") << illegal.arg(10);
    QTest::newRow(":, count digit: one character of another encoding") << burst(hex, head, "\xC3\xA9") << illegal.arg(10);
    QTest::newRow(":, count digit: a line end") << burst(hex, head, "\r\n") << illegal.arg(11);
    QTest::newRow("line end, :: stray bytes") << burst(hex, head - 1, "\x08\xBA") << illegal.arg(10);
    QTest::newRow("line end, :: marks") << burst(hex, head - 1, "\x08;") << illegal.arg(10);
    QTest::newRow("line end lost a bit, a count digit changed")
        << burst(burst(hex, head - 1, "\x08"), head + 1, "x") << illegal.arg(10);
    const QByteArray lfNote = "; build 0012345678\n" + hexFileText(pattern(1024, 9), 0x08000000, 32, "\n");
    const int noteEnd = lfNote.indexOf('\n');
    QTest::newRow("note's line end, :: joined to the note") << burst(lfNote, noteEnd, "\x08;") << illegal.arg(1);
    QTest::newRow("note's line end, :: two digits") << burst(lfNote, noteEnd, "AB") << illegal.arg(1);
    QTest::newRow("note's line end, :: high bits") << xor80(lfNote, noteEnd) << illegal.arg(1);
}

// HEX text stays HEX text whatever happened to it: under any name it is read as its image or
// refused naming the line, never sent to the sensor as its own bytes.
void TestDamagedHex::damagedHexUnderAnyName()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, error);
    const QByteArray image = pattern(1024, 9);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(looksLikeIntelHex(data));
    for (const QString &name : {"fw.fw", "fw.img", "firmware", "fw.hex"}) {
        const QString path = dir.filePath(name);
        writeFile(path, data);
        // The LUT transfer reads its ".hex" file with the same parser.
        if (name.endsWith(QLatin1String(".hex")))
            QCOMPARE(errorOf([&] { readHexFile(path); }), error.isEmpty() ? QStringLiteral("<no error>") : error);
        if (error.isEmpty()) {
            QCOMPARE(loadFirmwareFile(path), image);
            QCOMPARE(::firmwareBytesFromData(data, name), image);
            QVERIFY(BootUpgradeWorker::checkFirmwareFile(path).ok);
        } else {
            QCOMPARE(errorOf([&] { loadFirmwareFile(path); }), error);
            QCOMPARE(errorOf([&] { ::firmwareBytesFromData(data, name); }), error);
            QCOMPARE(BootUpgradeWorker::checkFirmwareFile(path).message,
                     QStringLiteral("读取固件数据失败（%1）：%2").arg(name, error));
        }
    }
}

// Every bit flip at a seeded sample of positions of HEX files written with several record
// lengths, with and without an address record, with LF and CR LF, small and large: read under a
// name that is not ".hex" it is read as the image or refused naming a line, exactly as under a
// ".hex" name, never sent as the file's own bytes.
void TestDamagedHex::singleBitFlipsStayHex()
{
    const QStringList names{"fw.img", "fw.fw", "firmware", "zor_user_1.2.3.bin"};
    int files = 0;
    int strayFlips = 0;
    for (const int recordLen : {8, 16, 32}) {
        for (const quint32 start : {0x08000000u, 0x00000400u}) {
            for (const QByteArray eol : {QByteArray("\n"), QByteArray("\r\n")}) {
                // Every third file is as small as HEX files get: one or two data records.
                const QByteArray image = pattern(files % 3 == 0 ? 12 : 96 + 40 * files, 20 + files);
                const QByteArray hex = hexFileText(image, start, recordLen, eol);
                QCOMPARE(::firmwareBytesFromData(hex, names.at(files % names.size())), image);
                QRandomGenerator random(quint32(1000 + files));
                for (int sample = 0; sample < 40; ++sample) {
                    const int pos = random.bounded(hex.size());
                    for (int bit = 0; bit < 8; ++bit) {
                        QByteArray flipped = hex;
                        flipped[pos] = char(flipped.at(pos) ^ (1 << bit));
                        const uchar changed = uchar(flipped.at(pos));
                        strayFlips += changed >= 0x80 || (changed < 0x20 && !QByteArray("\t\n\r\v\f").contains(char(changed)));
                        const QString name = names.at((sample + bit) % names.size());
                        const QString asHex = errorOf([&] { ::firmwareBytesFromData(flipped, QStringLiteral("fw.hex")); });
                        QByteArray read;
                        const QString error = errorOf([&] { read = ::firmwareBytesFromData(flipped, name); });
                        const QString where = QStringLiteral("file %1, byte %2, bit %3, name %4: %5")
                                                  .arg(files).arg(pos).arg(bit).arg(name, error);
                        QVERIFY2(read != flipped, qPrintable(where));
                        QVERIFY2(error == asHex, qPrintable(where + " / as .hex: " + asHex));
                        if (error == QLatin1String("<no error>"))
                            QVERIFY2(read == image, qPrintable(where));
                        else
                            QVERIFY2(error.startsWith(QStringLiteral("HEX 第 ")), qPrintable(where));
                    }
                }
                ++files;
            }
        }
    }
    // The sample holds flips to bytes that are no text, the ones a decision by text alone misses.
    QVERIFY2(strayFlips > files * 40, qPrintable(QString::number(strayFlips)));
}

// Every burst of two changed bytes at a seeded sample of positions of HEX files written from
// several images (record lengths 8, 16 and 32, LF and CR LF, the listed notes in front) is read as
// the image or refused naming a line, under every name; never read as another image, never sent
// as the file's own bytes.
void TestDamagedHex::twoByteBurstsNeverGiveAnotherImage()
{
    const QByteArray notes = "; rev:0123456789\n; build 0012345678\n";
    const QStringList names{"fw.hex", "fw.fw", "firmware"};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    int files = 0;
    int refused = 0;
    int headBursts = 0;
    for (const int recordLen : {8, 16, 32}) {
        for (const QByteArray eol : {QByteArray("\n"), QByteArray("\r\n")}) {
            const QByteArray image = pattern(files % 2 == 0 ? 40 : 200 + 24 * files, 60 + files);
            const QByteArray hex = QByteArray(notes).replace("\n", eol) + hexFileText(image, 0x08000000, recordLen, eol);
            QRandomGenerator random(quint32(7000 + files));
            for (int sample = 0; sample < 160; ++sample) {
                // Half of the bursts start at a line end or a line's first byte, where a damaged
                // record could pass for a note.
                int pos = random.bounded(hex.size() - 1);
                if (sample % 2 == 0) {
                    const int lineEnd = hex.indexOf('\n', pos);
                    pos = lineEnd < 0 || lineEnd + 1 >= hex.size() - 1 ? pos : lineEnd + int(random.bounded(2));
                    headBursts += hex.at(pos) == ':' || hex.at(pos + 1) == ':';
                }
                // Any two bytes: random ones, high bits set, marks, digits, line ends.
                static const QByteArray kinds[] = {"", "\x80\x80", "x;", "AB", "\r\n", "\xC3\xA9", "\x08;"};
                const QByteArray kind = kinds[sample % 7];
                QByteArray damaged = hex;
                for (int k = 0; k < 2; ++k) {
                    if (kind.isEmpty())
                        damaged[pos + k] = char(random.bounded(256));
                    else if (kind.at(0) == '\x80')
                        damaged[pos + k] = char(damaged.at(pos + k) ^ 0x80);
                    else
                        damaged[pos + k] = kind.at(k);
                }
                if (damaged == hex)
                    continue;
                const QString name = names.at(sample % names.size());
                const QString path = dir.filePath(name);
                writeFile(path, damaged);
                QByteArray read;
                const QString error = errorOf([&] { read = loadFirmwareFile(path); });
                const QString where = QStringLiteral("file %1, bytes %2-%3 %4, name %5: %6")
                                          .arg(files).arg(pos).arg(pos + 1)
                                          .arg(QString::fromLatin1(damaged.mid(pos, 2).toPercentEncoding()), name, error);
                if (error == QLatin1String("<no error>")) {
                    QVERIFY2(read == image, qPrintable(where));
                } else {
                    QVERIFY2(error.startsWith(QStringLiteral("HEX 第 ")), qPrintable(where));
                    ++refused;
                }
            }
            ++files;
        }
    }
    // The sample holds bursts on the head of record lines, and most bursts are seen.
    QVERIFY2(headBursts > 6 * 20, qPrintable(QString::number(headBursts)));
    QVERIFY2(refused > 6 * 120, qPrintable(QString::number(refused)));
}

QTEST_GUILESS_MAIN(TestDamagedHex)
#include "tst_DamagedHex.moc"
