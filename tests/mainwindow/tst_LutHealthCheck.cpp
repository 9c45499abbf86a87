/*
 * Table-driven checks of checkLutHealth: each row builds a LutHealth record through record(),
 * which varies only the key, size, the two xc ends and the status byte. The problems rows compare
 * the whole problems list in order. The summary rows compare the full multi-line summary text for
 * three status bytes.
 */
#include "mainwindow/LutHealthCheck.h"

#include <QtTest>

namespace {
// Fields that no row varies get fixed values, so the expected summary can spell them out: m0Min -5
// and m0Max 70000 appear as "[-5, 70000]", and CRC 0x00AB is printed lower-case as "0x00ab".
LutHealth record(quint32 key, quint32 size, qint32 xcMax, qint32 xcMin, quint8 status)
{
    LutHealth h;
    h.ok = true;
    h.key = key;
    h.size = size;
    h.xcMax = xcMax;
    h.xcMin = xcMin;
    h.m0Max = 70000;
    h.m0Min = -5;
    h.pairsStgCrc16 = 0x00AB;
    h.pairsRstCrc16 = 0xBEEF;
    h.status = status;
    return h;
}
} // namespace

class TestLutHealthCheck : public QObject
{
    Q_OBJECT
private slots:
    void problems_data()
    {
        QTest::addColumn<quint32>("key");
        QTest::addColumn<quint32>("size");
        QTest::addColumn<qint32>("xcMax");
        QTest::addColumn<qint32>("xcMin");
        QTest::addColumn<quint8>("status");
        QTest::addColumn<QStringList>("problems");
        // The one key the check accepts; the last row uses 0x1 and gets the key problem first.
        const quint32 good = 0x87654321u;
        QTest::newRow("healthy") << good << 100u << 5000 << 100 << quint8(0x03) << QStringList();
        // Both xc ends are -1, yet only the size problem is expected, so a size out of [2, 8190]
        // suppresses the xc checks that would otherwise report an erased sector.
        QTest::newRow("size below range skips xc checks")
            << good << 1u << -1 << -1 << quint8(0x03) << QStringList{"size=1 越界 (应在 [2, 8190])"};
        // 8191 is one past the upper bound, and status 0x01 adds no problem, so a status with its
        // low bit set passes the self-test check.
        QTest::newRow("size above range")
            << good << 8191u << 5000 << 100 << quint8(0x01) << QStringList{"size=8191 越界 (应在 [2, 8190])"};
        QTest::newRow("erased sector") << good << 100u << -1 << -1 << quint8(0x03)
                                       << QStringList{"pairs_stg 两端 xc 均为 -1 (sector 全 0xFF, 已擦除未写)"};
        // Size 2 is the lowest accepted value, so only the zeroed-ends problem remains.
        QTest::newRow("zeroed") << good << 2u << 0 << 0 << quint8(0x03)
                                << QStringList{"pairs_stg 两端 xc 均为 0 (异常清零)"};
        // 8190 is the highest accepted size; equal ends still count as misordered because the test
        // is xc_max ≤ xc_min.
        QTest::newRow("equal ends") << good << 8190u << 5000 << 5000 << quint8(0x03)
                                    << QStringList{"xc_max (5000) ≤ xc_min (5000), pairs_stg 排序异常"};
        // The ends are compared as signed values: -20 ≤ -10 is reported, where an unsigned
        // comparison would differ.
        QTest::newRow("reversed negative") << good << 50u << -20 << -10 << quint8(0x03)
                                           << QStringList{"xc_max (-20) ≤ xc_min (-10), pairs_stg 排序异常"};
        QTest::newRow("self-test failed") << good << 100u << 5000 << 100 << quint8(0x02)
                                          << QStringList{"firmware loadLUT 自检失败 (status=0x02) — 测量已阻断为 ERR"};
        // Expected order is key, then size, then status; the zero xc ends add nothing because the
        // bad size skips the xc checks.
        QTest::newRow("all wrong, in order")
            << 0x1u << 0u << 0 << 0 << quint8(0x00)
            << QStringList{"key=0x00000001 (预期 0x87654321) — 未标定或表头损坏", "size=0 越界 (应在 [2, 8190])",
                           "firmware loadLUT 自检失败 (status=0x00) — 测量已阻断为 ERR"};
    }

    void problems()
    {
        QFETCH(quint32, key);
        QFETCH(quint32, size);
        QFETCH(qint32, xcMax);
        QFETCH(qint32, xcMin);
        QFETCH(quint8, status);
        QFETCH(QStringList, problems);
        QCOMPARE(checkLutHealth(record(key, size, xcMax, xcMin, status)).problems, problems);
    }

    void summaryText_data()
    {
        QTest::addColumn<quint8>("status");
        QTest::addColumn<QString>("flags");
        QTest::newRow("ok, crc on") << quint8(0x03) << "status=0x03 (loadLUT OK, stored CRC on)";
        QTest::newRow("fail, crc on") << quint8(0x02) << "status=0x02 (loadLUT FAIL, stored CRC on)";
        QTest::newRow("ok, crc off") << quint8(0x01) << "status=0x01 (loadLUT OK, stored CRC off)";
    }

    void summaryText()
    {
        QFETCH(quint8, status);
        QFETCH(QString, flags);
        const QString expected = QStringLiteral("key=0x87654321 | size=100 | %1\nxc 区间: [100, 5000]\n"
                                                "m0 区间: [-5, 70000]\npairs_stg CRC16=0x00ab | pairs_rst CRC16=0xbeef")
                                     .arg(flags);
        // Status 0x03 reads as loadLUT OK with stored CRC on, 0x02 as FAIL with CRC on, and 0x01
        // as OK with CRC off.
        QCOMPARE(checkLutHealth(record(0x87654321u, 100, 5000, 100, status)).summary, expected);
    }
};

QTEST_GUILESS_MAIN(TestLutHealthCheck)
#include "tst_LutHealthCheck.moc"
