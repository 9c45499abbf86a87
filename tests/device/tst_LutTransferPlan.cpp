/*
 * Tests the LUT upload plan built from a HEX image: which bytes fall in the two LUT windows and
 * which are counted outside them, the header rewrite that stores two CRC-16 values of the tables,
 * progress scaling, and the refusal messages for a chosen file. Images are built byte by byte with
 * the helpers below. Expected CRCs come from an independent local implementation.
 */
#include "device/BootloaderFrames.h"
#include "device/LutTransferPlan.h"

#include <QtTest>

namespace {

// Takes the image by value so that calls can be chained, each adding bytes at consecutive
// addresses to the result of the last.
HexImage imageAt(quint32 start, const QByteArray &bytes, HexImage image = HexImage())
{
    for (int i = 0; i < bytes.size(); ++i)
        image.insert(start + quint32(i), quint8(bytes.at(i)));
    return image;
}

// Builds a 16-byte header as four little-endian words: key at 0, K at 4, and two filler words at 8
// and 12 that a successful fixLutHeader must overwrite.
QByteArray header(quint32 key, quint32 k)
{
    QByteArray h;
    storeU32LE(h, 0, key);
    storeU32LE(h, 4, k);
    storeU32LE(h, 8, 0xDEADBEEF);
    storeU32LE(h, 12, 0x11111111);
    return h;
}

// Gives deterministic bytes seed + 7·i, wrapping in char, so that two tables with different seeds
// give different CRCs.
QByteArray table(int bytes, char seed)
{
    QByteArray t(bytes, 0);
    for (int i = 0; i < bytes; ++i)
        t[i] = char(seed + i * 7);
    return t;
}

// CRC-16/MODBUS written out here once more, bit by bit, so the check does not lean on the code under test.
quint16 crc16(const QByteArray &data)
{
    // Starts at 0xFFFF and shifts the low bit out with the reflected polynomial 0xA001, eight
    // rounds per byte.
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= quint8(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

} // namespace

class TestLutTransferPlan : public QObject
{
    Q_OBJECT
private slots:
    void cutsWindowsAndCountsOutside();
    void fixesHeader();
    void leavesOddHeadersAlone_data();
    void leavesOddHeadersAlone();
    void scalesProgress_data();
    void scalesProgress();
    void refusalNamesTheChosenFile_data();
    void refusalNamesTheChosenFile();
};

void TestLutTransferPlan::cutsWindowsAndCountsOutside()
{
    // The two FF bytes at offsets 2 and 3 lie inside window 1 but are expected to be missing from
    // segment1, while the gap before the byte at offset 4 of window 2 is expected to come back as
    // FF.
    HexImage image = imageAt(kLutSegment1Start, QByteArray::fromHex("0102FFFF"));
    image = imageAt(kLutSegment2Start + 4, QByteArray::fromHex("0A"), image);
    image = imageAt(0x08000000, QByteArray::fromHex("EEEE"), image);                 // below window 1
    image = imageAt(kLutSegment1Start - 1, QByteArray::fromHex("DD"), image);        // just below
    image = imageAt(kLutSegment2Start + kLutWindowLength, QByteArray::fromHex("CC"), image); // above

    const LutTransferPlan plan = planLutTransfer(image);
    QCOMPARE(plan.segment1, QByteArray::fromHex("0102"));
    QCOMPARE(plan.segment2, QByteArray::fromHex("FFFFFFFF0A"));
    // Four bytes outside: two at 0x08000000, one just below window 1 and one just past window 2.
    QCOMPARE(plan.outsideCount, 4);  // the windows are adjacent: nothing lies between them
    QCOMPARE(plan.firstOutside, 0x08000000u);

    // An image lying wholly outside both windows leaves both segments empty and still counts its
    // one byte.
    const LutTransferPlan none = planLutTransfer(imageAt(0x100, QByteArray::fromHex("01")));
    QVERIFY(none.segment1.isEmpty() && none.segment2.isEmpty());
    QCOMPARE(none.outsideCount, 1);
}

void TestLutTransferPlan::fixesHeader()
{
    const QByteArray stg = table(16, 3);
    const QByteArray rst = table(16, 9);
    // K = 2 with 16-byte tables; the trailing 7777 here and 55 in seg2 must not enter either CRC.
    QByteArray seg1 = header(kLutHeaderKey, 2) + stg + QByteArray::fromHex("7777");
    const QByteArray seg2 = rst + QByteArray::fromHex("55");
    QVERIFY(fixLutHeader(seg1, seg2));

    // The word at offset 8 holds the CRC of seg2's first 16 bytes in its high half and the CRC of
    // the 16 bytes after the header in its low half.
    QCOMPARE(readU32LE(seg1, 8), quint32(crc16(rst)) << 16 | crc16(stg));
    QCOMPARE(seg1.mid(12, 4), QByteArray("2CRC"));
    QCOMPARE(seg1.left(8), header(kLutHeaderKey, 2).left(8));
    QCOMPARE(seg1.mid(16), stg + QByteArray::fromHex("7777"));
}

void TestLutTransferPlan::leavesOddHeadersAlone_data()
{
    QTest::addColumn<QByteArray>("seg1");
    QTest::addColumn<QByteArray>("seg2");
    QTest::newRow("K = 1") << header(kLutHeaderKey, 1) + table(8, 1) << table(8, 2);
    QTest::newRow("K = 8191") << header(kLutHeaderKey, 8191) + table(64, 1) << table(64, 2);
    QTest::newRow("wrong key") << header(0x12345678, 2) + table(16, 1) << table(16, 2);
    QTest::newRow("segment 2 short") << header(kLutHeaderKey, 2) + table(16, 1) << table(15, 2);
    QTest::newRow("segment 1 short") << header(kLutHeaderKey, 2) + table(15, 1) << table(16, 2);
    QTest::newRow("no header") << table(15, 1) << table(16, 2);
}

// Each row must be refused and leave seg1 byte for byte as it was, so a rejected header is never
// half-written.
void TestLutTransferPlan::leavesOddHeadersAlone()
{
    QFETCH(QByteArray, seg1);
    QFETCH(QByteArray, seg2);
    const QByteArray before = seg1;
    QVERIFY(!fixLutHeader(seg1, seg2));
    QCOMPARE(seg1, before);
}

void TestLutTransferPlan::scalesProgress_data()
{
    QTest::addColumn<int>("base");
    QTest::addColumn<int>("span");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");
    // 95·2048/4096 = 47.5, truncated to 47.
    QTest::newRow("first of two blocks") << 0 << 95 << qint64(2048) << qint64(4096) << 47;
    QTest::newRow("second of two blocks") << 0 << 95 << qint64(4096) << qint64(4096) << 95;
    // 64 + 32·0x2000/0x4000 = 64 + 16 = 80.
    QTest::newRow("second segment") << 64 << 32 << qint64(0x2000) << qint64(0x4000) << 80;
    // 95·3 000 000 000 exceeds 32 bits; the quotient over 4 000 000 000 is 71.25, giving 71.
    QTest::newRow("no overflow on a large image") << 0 << 95 << qint64(3000000000LL)
                                                  << qint64(4000000000LL) << 71;
    // 90 + 40 = 130, capped at 100.
    QTest::newRow("clamped") << 90 << 40 << qint64(1) << qint64(1) << 100;
}

void TestLutTransferPlan::scalesProgress()
{
    QFETCH(int, base);
    QFETCH(int, span);
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(int, expected);
    QCOMPARE(scaledProgress(base, span, sent, total), expected);
}

void TestLutTransferPlan::refusalNamesTheChosenFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("no data") << QByteArray(":00000001FF\n") << "工厂表 v2.hex 无有效数据";
    // 16 bytes at 0x08000000, below both windows.
    QTest::newRow("outside the windows")
        << QByteArray(":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n")
        << "工厂表 v2.hex 未包含落在当前 LUT 区域内的有效数据";
}

void TestLutTransferPlan::refusalNamesTheChosenFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // The name holds non-ASCII characters and a blank, and the expected message repeats it
    // unchanged.
    const QString path = dir.filePath(QStringLiteral("工厂表 v2.hex"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    LutTransferPlan plan;
    QString message;
    QVERIFY(!loadLutTransferPlan(path, &plan, &message));
    QCOMPARE(message, error);
}

QTEST_GUILESS_MAIN(TestLutTransferPlan)
#include "tst_LutTransferPlan.moc"
