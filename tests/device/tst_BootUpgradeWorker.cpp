// The upgrade workers with local image files against the simulated sensor over a real
// QSerialPort: loader entry from either program, transfer, return to the user program, and a
// worker destroyed while it runs. Image files refused or read by what they hold are in
// tst_BootUpgradeImageFiles, the result codes of each way to fail in tst_BootUpgradeFailures.
#include "device/BootUpgradeRig.h"

using namespace bootupgradetest;

class tst_BootUpgradeWorker : public QObject
{
    Q_OBJECT

    BootUpgradeRig rig;

private slots:
    void initTestCase() { rig.prepareFiles(); }
    void init() { rig.setUp(); }
    void cleanup() { rig.tearDown(); }

    void upgradesFromEitherProgram_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("inLoader");
        QTest::addColumn<QStringList>("steps"); // status texts of the loader entry, in order
        const QStringList lutFromLoader{"status:正在检测是否已进入 loader..."};
        const QStringList lutFromUser{"status:正在检测是否已进入 loader...", "status:正在跳转到 loader...（1/2）",
                                      "status:正在等待设备进入 loader... (1/3)"};
        const QStringList fwFromLoader{"status:正在确认 bootloader 会话...", "status:正在与 bootloader 握手..."};
        const QStringList fwFromUser{"status:正在确认 bootloader 会话...", "status:正在与 bootloader 握手...",
                                     "status:正在跳转到 loader...（1/2）", "status:正在恢复 bootloader 会话... (1/3)",
                                     "status:正在等待设备重启到 loader...", "status:正在与 bootloader 握手..."};
        QTest::newRow("LUT, sensor in loader") << false << "lut" << true << lutFromLoader;
        QTest::newRow("LUT, sensor in user program") << false << "lut" << false << lutFromUser;
        QTest::newRow("firmware, sensor in loader") << false << "firmware" << true << fwFromLoader;
        QTest::newRow("firmware, sensor in user program") << false << "firmware" << false << fwFromUser;
        QTest::newRow("capital F runs the LUT flow") << false << "Firmware" << true << lutFromLoader;
        QTest::newRow("online worker, local LUT") << true << "lut" << false << lutFromUser;
        QTest::newRow("online worker, local firmware")
            << true << "firmware" << false << (QStringList{"status:正在校验固件数据..."} + fwFromUser);
    }

    void upgradesFromEitherProgram()
    {
        QFETCH(bool, online);
        QFETCH(QString, kind);
        QFETCH(bool, inLoader);
        QFETCH(QStringList, steps);
        QVERIFY(rig.openClient());
        if (inLoader)
            rig.sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        const bool firmware = kind == "firmware";
        auto worker = rig.makeWorker(online, firmware ? rig.firmwarePath : rig.lutPath, kind);
        const QStringList lines = rig.runWorker(worker.get());

        QCOMPARE(lines.mid(0, 2), (QStringList{"busy:1", "progress:0"}));
        QVERIFY(inOrder(lines, steps));
        // (Both images end their data at 95: the LUT's two segment shares round down to 82 + 13.)
        // Busy while waiting for the device, real progress during the transfer, busy again for
        // the way back, and a clean end.
        const QString transferText = firmware ? "status:正在升级固件..." : "status:正在升级 LUT...";
        QVERIFY(inOrder(lines, {"busy:0", transferText, "progress:95",
                                "progress:100", "busy:1", "status:正在跳转回 user...（1/3）"}));
        QCOMPARE(lines.mid(lines.size() - 3), (QStringList{"busy:0", "progress:100", "result:success|升级成功"}));
        QCOMPARE(lines.indexOf(transferText) - lines.indexOf("busy:0"), 1);

        const SimState after = rig.sim->state();
        QCOMPARE(after.mode, SimMode::User);
        if (firmware) {
            QCOMPARE(after.firmwareWrites, 1);
            QVERIFY(after.firmware == kFirmware);
        } else {
            QCOMPARE(after.lutWrites, 2);
            QVERIFY(after.lut[0] == kLutSeg1);
            QVERIFY(after.lut[1] == kLutSeg2);
        }
        // The jump order goes out only when the sensor ran its user program.
        QCOMPARE(rig.sim->requests(kJumpOrder).isEmpty(), inLoader);
    }

    void destroyingARunningWorkerWaitsForTheRun()
    {
        QVERIFY(rig.openClient());
        rig.sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        std::atomic<int> results{0};
        {
            BootUpgradeWorker worker(rig.client.get(), rig.lutPath, QStringLiteral("lut"));
            connect(&worker, &BootUpgradeWorker::resultReady, &worker, [&results] { ++results; },
                    Qt::DirectConnection);
            worker.start();
            QVERIFY(rig.sim->waitForRequests(1, 10000));
        }
        QCOMPARE(results.load(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_BootUpgradeWorker)
#include "tst_BootUpgradeWorker.moc"
