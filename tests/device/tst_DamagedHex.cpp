// HEX text damaged by what befalls files (a note saved in a legacy encoding, a zero-filled tail, a
// zero block, a flipped bit, a DOS end-of-file mark in the middle) under names that are not
// ".hex": read as its image or refused naming the line, never sent as its own bytes.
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

QTEST_GUILESS_MAIN(TestDamagedHex)
#include "tst_DamagedHex.moc"
