// The LUT table check: a read-back judged against the table's own header (key, pair count, the
// CRC word of both pair tables, the tag), as raw segments and as the read-back file.
#include "common/Crc16.h"
#include "device/IntelHexWriter.h"
#include "device/LutHealth.h"
#include "device/LutTableCheck.h"
#include "sim/SimDebugFrame.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// Writes value as four little-endian bytes at offset. The array must already hold offset + 4
// bytes.
void putU32(QByteArray &bytes, int offset, quint32 value)
{
    qToLittleEndian(value, reinterpret_cast<uchar *>(bytes.data()) + offset);
}

// K pairs (xc int32, m0 int32, little-endian) per table; m0 negative so that each pair ends in
// 0xFF bytes, as the read-back file then cuts them off the end of a segment.
QByteArray pairs(int k, int seed)
{
    // Pair i holds xc = 1000 + 37 * i + seed and m0 = -(i % 200) - 1 - seed. For i = 0 and seed 3,
    // xc is 1003 and m0 is -4, stored as FC FF FF FF.
    QByteArray out(k * 8, 0);
    for (int i = 0; i < k; ++i) {
        putU32(out, i * 8, quint32(1000 + 37 * i + seed));
        putU32(out, i * 8 + 4, quint32(-(i % 200) - 1 - seed));
    }
    return out;
}

struct Table
{
    QByteArray segment0;
    QByteArray segment1;
};

Table goodTable(int k = 64)
{
    // Segment 0 is the 16-byte header plus pairs_stg, 16 + 8k bytes or 528 for k = 64. Segment 1
    // is pairs_rst alone, 512 bytes for k = 64.
    const QByteArray stg = pairs(k, 3);
    const QByteArray rst = pairs(k, 5);
    QByteArray header(16, 0);
    // The header words sit at offsets 0, 4, 8 and 12: key, pair count K, CRC word and tag.
    putU32(header, 0, 0x87654321u);
    putU32(header, 4, quint32(k));
    // The CRC word holds the CRC-16 of pairs_rst in its high half and that of pairs_stg in its low
    // half.
    putU32(header, 8, (quint32(crc16Modbus(rst)) << 16) | crc16Modbus(stg));
    putU32(header, 12, 0x43524332u);
    return {header + stg, rst};
}

// The table is taken by value, so the row's source table stays unchanged.
Table withU32(Table t, int offset, quint32 value)
{
    putU32(t.segment0, offset, value);
    return t;
}

Table flipped(Table t, int segment, int offset)
{
    QByteArray &bytes = segment == 0 ? t.segment0 : t.segment1;
    // XOR with 0x10 changes one bit of one byte.
    bytes[offset] = char(bytes.at(offset) ^ 0x10);
    return t;
}

QByteArray debugPayload()
{
    SimDebugFrameData frame = simDemoFrame(7);
    return simEncodeDebugFrame(frame).left(1040);
}

} // namespace

// Lets Table serve as a QTest data column.
Q_DECLARE_METATYPE(Table)

class TestLutTableCheck : public QObject
{
    Q_OBJECT
private slots:
    void segments_data()
    {
        QTest::addColumn<Table>("table");
        // One entry per problem line, its parts (split at '*') found in order; none = the table checks.
        QTest::addColumn<QStringList>("problems");

        const Table good = goodTable();
        // The stored CRC word is kept so the rows below can flip one bit in either half.
        const quint32 crcWord = qFromLittleEndian<quint32>(good.segment0.constData() + 8);
        QTest::newRow("good table") << good << QStringList{};
        QTest::newRow("good table, smallest K") << goodTable(2) << QStringList{};
        // K = 8190 makes segment 0 16 + 8 * 8190 = 65536 bytes, the whole 0x10000 window.
        QTest::newRow("good table, largest K fills the window") << goodTable(8190) << QStringList{};
        QTest::newRow("bytes behind the tables are not judged")
            << Table{good.segment0 + QByteArray(100, 'x'), good.segment1 + QByteArray(100, 'y')} << QStringList{};
        // The three bytes cut from each segment's end are all 0xFF bytes of the last pair's m0, so
        // the table still checks.
        QTest::newRow("trailing 0xFF cut off, as in the file")
            << Table{good.segment0.left(good.segment0.size() - 3), good.segment1.left(good.segment1.size() - 3)}
            << QStringList{};

        QTest::newRow("wrong key") << withU32(good, 0, 0x87654320u)
                                   << QStringList{"段0 表头 key=0x87654320 (应为 0x87654321)"};
        QTest::newRow("K = 1") << withU32(good, 4, 1) << QStringList{"表头 K=1 越界 (应在 [2, 8190])"};
        QTest::newRow("K = 8191") << withU32(good, 4, 8191) << QStringList{"表头 K=8191 越界"};
        QTest::newRow("K beyond the pairs read")
            << withU32(good, 4, 65) << QStringList{"段0 pairs_stg CRC 不符", "段1 pairs_rst CRC 不符"};
        QTest::newRow("no CRC tag") << withU32(good, 12, 0xFFFFFFFFu)
                                    << QStringList{"表头无 CRC 标记 (tag=0xFFFFFFFF"};
        QTest::newRow("pairs_stg CRC word wrong")
            << withU32(good, 8, crcWord ^ 0x0001u) << QStringList{"段0 pairs_stg CRC 不符"};
        QTest::newRow("pairs_rst CRC word wrong")
            << withU32(good, 8, crcWord ^ 0x00010000u) << QStringList{"段1 pairs_rst CRC 不符"};
        // Offset 116 lies in pair 12 of pairs_stg: 16 + 12 * 8 + 4.
        QTest::newRow("pairs_stg byte changed") << flipped(good, 0, 16 + 100)
                                                << QStringList{"段0 pairs_stg CRC 不符"};
        // Offset 504 is the first byte of pair 63, the last pair of pairs_rst.
        QTest::newRow("pairs_rst byte changed") << flipped(good, 1, 8 * 63) << QStringList{"段1 pairs_rst CRC 不符"};
        QTest::newRow("segment 0 truncated")
            << Table{good.segment0.left(16 + 8 * 40), good.segment1}
            << QStringList{"段0 pairs_stg CRC 不符：表头 0x*(段内存有 336 字节，表需 528 字节，其余按 0xFF 计)"};
        QTest::newRow("segment 1 truncated")
            << Table{good.segment0, good.segment1.left(8 * 40)}
            << QStringList{"段1 pairs_rst CRC 不符*(段内存有 320 字节，表需 512 字节，其余按 0xFF 计)"};
        QTest::newRow("segment 0 is a debug frame's payload")
            << Table{debugPayload(), good.segment0} << QStringList{"段0 表头 key=0x"};
        // With the segments swapped, segment 0 starts with pairs_rst's first xc instead of the
        // key.
        QTest::newRow("segments swapped") << Table{good.segment1, good.segment0} << QStringList{"段0 表头 key=0x"};
        QTest::newRow("segment 0's table read again as segment 1")
            << Table{good.segment0, good.segment0} << QStringList{"段1 pairs_rst CRC 不符"};
        // Empty segments read as 0xFF throughout, so the key is 0xFFFFFFFF.
        QTest::newRow("nothing read") << Table{} << QStringList{"段0 表头 key=0xFFFFFFFF"};
    }

    void segments()
    {
        QFETCH(Table, table);
        QFETCH(QStringList, problems);
        const LutTableCheck check = LutTableCheck::check(table.segment0, table.segment1);
        QCOMPARE(check.ok(), problems.isEmpty());
        QCOMPARE(check.problems().size(), problems.size());
        for (int i = 0; i < problems.size(); ++i) {
            const QString line = check.problems().at(i);
            // Each '*'-separated part must occur at or after the previous part's position in the
            // problem line.
            int from = 0;
            for (const QString &part : problems.at(i).split('*')) {
                from = line.indexOf(part, from);
                QVERIFY2(from >= 0, qPrintable(line + " lacks " + part));
            }
        }
        // problemText joins the problem lines with a full-width semicolon.
        QCOMPARE(check.problemText(), check.problems().join("；"));
    }

    // A table that stores no CRCs (no tag) is checked by what it holds against the sensor's
    // health record: its pair count and the CRC-16 reported for each pair table.
    void untaggedTableAgainstHealth_data()
    {
        QTest::addColumn<Table>("table");
        QTest::addColumn<int>("healthChange"); // 0 as the sensor reports it, 1 CRC bit set, 2 size off, 3 rst CRC off, 4 not read
        QTest::addColumn<QString>("problem");  // empty: the table checks
        const Table untagged = withU32(goodTable(), 12, 0xFFFFFFFFu);
        QTest::newRow("record agrees") << untagged << 0 << QString();
        QTest::newRow("record says the table stores CRCs") << untagged << 1 << "表头无 CRC 标记";
        QTest::newRow("pair count differs") << untagged << 2 << "表头 K=64 与设备 LUT_HEALTH 的 size=65 不符";
        QTest::newRow("pairs_rst CRC differs") << untagged << 3 << "段1 pairs_rst CRC 不符：设备报告 0x";
        QTest::newRow("pairs_stg byte changed") << flipped(untagged, 0, 16 + 100) << 0 << "段0 pairs_stg CRC 不符：设备报告 0x";
        QTest::newRow("record not read") << untagged << 4 << "表头无 CRC 标记，且设备 LUT 健康记录未能读取";
    }
    void untaggedTableAgainstHealth()
    {
        QFETCH(Table, table);
        QFETCH(int, healthChange);
        QFETCH(QString, problem);
        const Table reference = goodTable();
        LutHealth h;
        h.ok = healthChange != 4;
        h.key = 0x87654321u;
        // healthChange makes one field of the record differ from the reference table. Code 2
        // reports 65 pairs, 3 flips the low bit of the pairs_rst CRC, 1 sets status 0x03 instead
        // of 0x01, and 4 marks the record as not read.
        h.size = healthChange == 2 ? 65 : 64;
        // The pairs_stg CRC covers segment 0 after its 16-byte header.
        h.pairsStgCrc16 = crc16Modbus(reference.segment0.mid(16));
        h.pairsRstCrc16 = quint16(crc16Modbus(reference.segment1) ^ (healthChange == 3 ? 1 : 0));
        h.status = healthChange == 1 ? 0x03 : 0x01;
        const LutTableCheck check = LutTableCheck::check(table.segment0, table.segment1, &h);
        // Given a record, the check needs nothing more. Without one, an untagged table asks for
        // it.
        QVERIFY(!check.needsHealth());
        QVERIFY2(problem.isEmpty() ? check.ok() : check.problemText().startsWith(problem), qPrintable(check.problemText()));
        QVERIFY(LutTableCheck::check(table.segment0, table.segment1).needsHealth());
    }

    // The file as the read-back writes it: 16-byte records, chunks of 0xFF left out.
    void hexFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // With 300 pairs, segment 0 is 16 + 2400 = 2416 bytes, spread over many 16-byte records.
        const Table good = goodTable(300);
        const QString path = dir.filePath("lut.hex");
        // writeIntelHex places each segment at its address, using 16-byte records.
        writeIntelHex(path, {{0x0800E800u, good.segment0}, {0x0801E800u, good.segment1}}, 16);
        QVERIFY(LutTableCheck::checkHexFile(path).ok());

        const Table swapped{good.segment1, good.segment0};
        writeIntelHex(path, {{0x0800E800u, swapped.segment0}, {0x0801E800u, swapped.segment1}}, 16);
        QVERIFY(LutTableCheck::checkHexFile(path).problemText().startsWith("段0 表头 key="));

        // A file that does not exist fails with a read-back problem instead of a table problem.
        const LutTableCheck missing = LutTableCheck::checkHexFile(dir.filePath("none.hex"));
        QVERIFY(!missing.ok());
        QVERIFY2(missing.problemText().startsWith("读取的 LUT 文件无法读回："), qPrintable(missing.problemText()));
    }
};

QTEST_GUILESS_MAIN(TestLutTableCheck)
#include "tst_LutTableCheck.moc"
