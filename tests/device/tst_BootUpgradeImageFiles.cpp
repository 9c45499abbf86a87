// The upgrade workers' image files: files refused before anything goes to the sensor (a closed
// port too), and HEX text under any name flashed decoded, against the simulated sensor over a real
// QSerialPort.
#include "device/BootUpgradeRig.h"

using namespace bootupgradetest;

// Runs every row against one BootUpgradeRig member: initTestCase prepares the image files once,
// and init and cleanup wrap each row in its own setup and teardown.
class tst_BootUpgradeImageFiles : public QObject
{
    Q_OBJECT

    BootUpgradeRig rig;

private slots:
    // The files the rows name, such as broken.hex or stray.img, are created here inside rig.files,
    // and the test functions resolve names against that folder.
    void initTestCase() { rig.prepareFiles(); }
    void init() { rig.setUp(); }
    void cleanup() { rig.tearDown(); }

    // Refused before anything goes to the sensor: a closed port, a missing file, and an image file
    // that its transfer could not send (the sensor must not be left waiting in its bootloader).
    void refusedBeforeTheSensorIsTouched_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("lines");
        // The base worker reports only its result, while an online worker whose port is open first
        // emits busy:1 and progress:0, so its rows add started in front.
        const QString closed = "result:transfer_fail|串口未打开";
        const QString missing = "result:transfer_fail|升级文件不存在";
        const QStringList started{"busy:1", "progress:0"};
        QTest::newRow("base, port closed") << false << false << "firmware" << "fw.hex" << QStringList{closed};
        QTest::newRow("online, port closed") << true << false << "firmware" << "fw.hex" << QStringList{closed};
        QTest::newRow("base, file missing") << false << true << "firmware" << "none.hex" << QStringList{missing};
        // An empty name makes the test function pass rig.files.path(), the folder itself, which is
        // refused with the same message as a missing file.
        QTest::newRow("base, a folder is no file") << false << true << "firmware" << "" << QStringList{missing};
        QTest::newRow("online, file missing") << true << true << "firmware" << "none.hex" << started + QStringList{missing};

        // The LUT rows: a name that is not HEX, a bad character whose line the message quotes, and
        // a file whose records hold no byte inside the LUT windows.
        const QString notHex = "result:transfer_fail|LUT升级仅支持 HEX 文件";
        const QString illegal = "result:transfer_fail|读取LUT文件失败（broken.hex）：HEX 第 2 行包含非法字符";
        const QString outside = "result:transfer_fail|outside.hex 未包含落在当前 LUT 区域内的有效数据";
        QTest::newRow("base, LUT not HEX") << false << true << "lut" << "lut.txt" << QStringList{notHex};
        QTest::newRow("online, LUT not HEX") << true << true << "lut" << "lut.txt" << started + QStringList{notHex};
        QTest::newRow("base, LUT HEX with an illegal character") << false << true << "lut" << "broken.hex"
                                                                 << QStringList{illegal};
        QTest::newRow("online, LUT HEX with an illegal character") << true << true << "lut" << "broken.hex"
                                                                   << started + QStringList{illegal};
        const QString lutBurst = "result:transfer_fail|读取LUT文件失败（lut_burst.hex）：HEX 第 5 行包含非法字符";
        QTest::newRow("base, LUT HEX with a record's head damaged") << false << true << "lut" << "lut_burst.hex"
                                                                   << QStringList{lutBurst};
        QTest::newRow("online, LUT HEX with a record's head damaged") << true << true << "lut" << "lut_burst.hex"
                                                                     << started + QStringList{lutBurst};
        QTest::newRow("online, LUT without bytes in its windows") << true << true << "lut" << "outside.hex"
                                                                  << started + QStringList{outside};
        QTest::newRow("base, firmware HEX with an illegal character")
            << false << true << "firmware" << "broken.hex"
            << QStringList{"result:transfer_fail|读取固件数据失败（broken.hex）：HEX 第 2 行包含非法字符"};
        const QString quoted = "result:transfer_fail|读取固件数据失败（stray.img）：HEX 第 3 行包含非法字符";
        const QString notes = "result:transfer_fail|读取固件数据失败（notes.fw）：HEX 无有效记录";
        // Only the online worker checks the firmware data ahead of its transfer, so its rows carry
        // this status between the start lines and the result.
        const QString checking = "status:正在校验固件数据...";
        QTest::newRow("base, quoted record in HEX text named .img") << false << true << "firmware" << "stray.img"
                                                                    << QStringList{quoted};
        QTest::newRow("online, quoted record in HEX text named .img")
            << true << true << "firmware" << "stray.img" << started + QStringList{checking, quoted};
        QTest::newRow("base, text without a record named .fw") << false << true << "firmware" << "notes.fw"
                                                               << QStringList{notes};
        QTest::newRow("online, text without a record named .fw")
            << true << true << "firmware" << "notes.fw" << started + QStringList{checking, notes};
        // Damaged HEX text under another name is refused naming its line, never flashed as text.
        const QString damaged = "result:transfer_fail|读取固件数据失败（%1）：HEX 第 %2 行包含非法字符";
        // Each file paired with the line its message must name; zeroBlockLine, highBitLine and
        // joinedLine come from the rig that writes those files.
        const struct
        {
            const char *file;
            int line;
        } damages[] = {{"zeroblock.fw", rig.zeroBlockLine},
                       {"zerotail", rig.zeroBlockLine},
                       {"highbit.img", rig.highBitLine},
                       {"burst_line10.fw", 10},
                       {"burst_line10.hex", 10},
                       {"burst_line10", 10},
                       {"burst_lineend.img", rig.joinedLine}};
        // Every damaged file gives a base row and an online row, the online one adding the start
        // lines and the checking status.
        for (const auto &damage : damages) {
            // The first arg fills %1 with the name and the second fills %2 with the line, so
            // burst_line10.fw gives "读取固件数据失败（burst_line10.fw）：HEX 第 10 行包含非法字符".
            const QString result = damaged.arg(damage.file).arg(damage.line);
            QTest::addRow("base, damaged HEX text named %s", damage.file)
                << false << true << "firmware" << damage.file << QStringList{result};
            QTest::addRow("online, damaged HEX text named %s", damage.file)
                << true << true << "firmware" << damage.file << started + QStringList{checking, result};
        }
        // For an empty file the base worker gives the short message, while the online worker wraps
        // it in a read failure that names empty.bin.
        QTest::newRow("base, empty firmware") << false << true << "firmware" << "empty.bin"
                                              << QStringList{"result:transfer_fail|固件文件为空"};
        QTest::newRow("online, empty firmware")
            << true << true << "firmware" << "empty.bin"
            << started + QStringList{"status:正在校验固件数据...", "result:transfer_fail|读取固件数据失败（empty.bin）：固件文件为空"};
    }

    void refusedBeforeTheSensorIsTouched()
    {
        QFETCH(bool, online);
        QFETCH(bool, open);
        QFETCH(QString, kind);
        QFETCH(QString, file);
        QFETCH(QStringList, lines);
        // Rows with open set to false leave the client's port closed, and the worker must report
        // that before anything else.
        if (open)
            QVERIFY(rig.openClient());
        // Requests from opening the port are dropped so that the emptiness check below counts only
        // what the worker sent.
        rig.sim->clearRequests();
        auto worker = rig.makeWorker(online, file.isEmpty() ? rig.files.path() : rig.files.filePath(file), kind);
        // The whole list must match, so any extra busy, progress or status line fails the row.
        QCOMPARE(rig.runWorker(worker.get()), lines);
        QVERIFY(rig.sim->requests().isEmpty());
        // The sensor is still in its user program, the mode it had after setUp.
        QCOMPARE(rig.sim->state().mode, SimMode::User);
    }

    // HEX text under another name, or none, leaves the sensor holding the decoded bytes, never
    // the text.
    void hexTextUnderAnyNameIsFlashedDecoded_data()
    {
        // Both workers get an .img name and gbknote.fw, and only the base worker gets a name with
        // no suffix.
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("file");
        QTest::newRow("base, .img") << false << "fw.img";
        QTest::newRow("online, .img") << true << "fw.img";
        QTest::newRow("base, no suffix") << false << "firmware";
        QTest::newRow("base, GBK note, .fw") << false << "gbknote.fw";
        QTest::newRow("online, GBK note, .fw") << true << "gbknote.fw";
    }

    void hexTextUnderAnyNameIsFlashedDecoded()
    {
        QFETCH(bool, online);
        QFETCH(QString, file);
        QVERIFY(rig.openClient());
        // The sensor starts in its loader, so each worker begins its flow there.
        rig.sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        auto worker = rig.makeWorker(online, rig.files.filePath(file), QStringLiteral("firmware"));
        QCOMPARE(rig.runWorker(worker.get()).last(), QStringLiteral("result:success|升级成功"));
        const SimState after = rig.sim->state();
        // One write whose bytes equal kFirmware; the size is compared first, so a write of the HEX
        // text fails with a readable size difference rather than a bare false.
        QCOMPARE(after.firmwareWrites, 1);
        QCOMPARE(after.firmware.size(), kFirmware.size());
        QVERIFY(after.firmware == kFirmware);
    }
};

QTEST_GUILESS_MAIN(tst_BootUpgradeImageFiles)
#include "tst_BootUpgradeImageFiles.moc"
