// The upgrade workers' failures against the simulated sensor over a real QSerialPort: each way to
// fail ends with its result code, its Chinese message and the busy state it leaves.
#include "device/BootUpgradeRig.h"
#include "support/LatinWords.h"

using namespace bootupgradetest;

class tst_BootUpgradeFailures : public QObject
{
    Q_OBJECT

    BootUpgradeRig rig;

private slots:
    void initTestCase() { rig.prepareFiles(); }
    void init() { rig.setUp(); }
    void cleanup() { rig.tearDown(); }

    void failuresEndWithTheirCode_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault"); // what goes wrong
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("busyAtEnd");
        QTest::newRow("firmware CRC-32 differs") << false << "firmware" << "crc32"
                                                 << "result:transfer_fail|CRC32 不一致：本机 0x" << false;
        QTest::newRow("loader stays after 0x09") << true << "firmware" << "stays"
                                                 << "result:jump_user_fail|0x09 已发出但未确认进入 user（最后状态 0x0002，"
                                                    "跳转后设备仍停留在 loader）"
                                                 << true;
        QTest::newRow("user program ignores the jump order")
            << false << "lut" << "no-jump" << "result:jump_loader_fail|等待 bootloader 应答超时（设备仍在 user 模式）"
            << true;
        QTest::newRow("no loader session for firmware")
            << true << "firmware" << "no-jump" << "result:jump_loader_fail|等待 bootloader 应答超时" << true;
    }

    void failuresEndWithTheirCode()
    {
        QFETCH(bool, online);
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(QString, result);
        QFETCH(bool, busyAtEnd);
        QVERIFY(rig.openClient());
        QString path = kind == "firmware" ? rig.firmwarePath : rig.lutPath;
        if (fault == "crc32") {
            rig.sim->update([](SimState &s) { s.mode = SimMode::Loader; });
            rig.sim->addFault(SimFault::make(SimFaultKind::WrongCrc32, SimMatch::loader(0x0F)));
        } else if (fault == "stays") {
            rig.sim->update([](SimState &s) { s.mode = SimMode::Loader; });
            rig.sim->setHandler(SimMatch::loader(0x09), [](const SimRequest &r, SimState &) {
                return SimReply::of(simLoaderAck(quint8(r.bytes.at(1))));
            });
        } else if (fault == "no-jump") {
            rig.sim->addFault(SimFault::make(SimFaultKind::Silent, kJumpOrder, -1));
        }
        auto worker = rig.makeWorker(online, path, kind);
        const QStringList lines = rig.runWorker(worker.get());

        // The LUT flow names what the user program last said. Its mode read waits the worker's own
        // 120 ms twice, which a loaded machine can outlast: the note is then that read's failure.
        const QString userNote = QStringLiteral("（设备仍在 user 模式）");
        const QString log = rig.testLog.text();
        const int lastModeRead = log.lastIndexOf(QStringLiteral("exchangeCommandRead begin sub=0xb003"));
        if (result.endsWith(userNote) && lastModeRead >= 0
            && log.indexOf(QStringLiteral("exchangeCommandRead exhausted sub=0xb003"), lastModeRead) >= 0)
            result = result.left(result.size() - userNote.size()) + QStringLiteral("（命令读取超时或应答无效）");
        QVERIFY2(lines.last().startsWith(result), qPrintable(lines.last()));
        // What the user reads, the status lines on the way included, is Chinese.
        for (const QString &line : lines) {
            if (line.startsWith("status:"))
                QVERIFY2(latinWords(line.mid(7)).isEmpty(), qPrintable(line));
            else if (line.startsWith("result:"))
                QVERIFY2(latinWords(line.section(QLatin1Char('|'), 1)).isEmpty(), qPrintable(line));
        }
        const int lastBusy = std::max(lines.lastIndexOf("busy:1"), lines.lastIndexOf("busy:0"));
        QCOMPARE(lines.at(lastBusy), busyAtEnd ? QStringLiteral("busy:1") : QStringLiteral("busy:0"));
        QCOMPARE(rig.sim->state().firmwareWrites, fault == "stays" ? 1 : 0);
        if (fault == "stays")
            QCOMPARE(rig.sim->requests(SimMatch::loader(0x09)).size(), 3);
        if (fault == "no-jump")
            QCOMPARE(rig.sim->requests(kJumpOrder).size(), 2);
        if (fault == "no-jump" && kind == "firmware") // both tries ran all three restart profiles
            QCOMPARE(lines.count(QStringLiteral("status:正在恢复 bootloader 会话... (3/3)")), 2);
    }
};

QTEST_GUILESS_MAIN(tst_BootUpgradeFailures)
#include "tst_BootUpgradeFailures.moc"
