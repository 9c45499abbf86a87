// The upgrade workers with local image files against the simulated sensor over a real
// QSerialPort: loader entry from either program, transfer, return to the user program, and the
// result codes of each way to fail.
#include "device/BootUpgradeWorker.h"
#include "device/BootloaderSettings.h"
#include "device/ClientTestUtil.h"
#include "device/IntelHexWriter.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "device/WorkerTestUtil.h"
#include "sim/SimBootloader.h"
#include "sim/SimulatedSensor.h"
#include "support/LatinWords.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

const QByteArray kFirmware = pattern(5000, 1);
const QByteArray kLutSeg1 = pattern(3000, 2);
const QByteArray kLutSeg2 = pattern(500, 3);

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A jump-to-loader order: a single-register write to register 0x003C.
const SimMatch kJumpOrder = SimMatch::user(0x06);

// True when `wanted` appears in `all` in this order (other lines may lie between).
bool inOrder(const QStringList &all, const QStringList &wanted)
{
    int at = 0;
    for (const QString &line : all) {
        if (at < wanted.size() && line == wanted.at(at))
            ++at;
    }
    if (at < wanted.size())
        qWarning("missing in order: %s", qPrintable(wanted.at(at)));
    return at == wanted.size();
}

} // namespace

class tst_BootUpgradeWorker : public QObject
{
    Q_OBJECT

    TestLog testLog;
    QTemporaryDir files;
    QString firmwarePath;
    QString lutPath;
    int zeroBlockLine = 0; // the line a 512-byte zero block from byte 512 starts on
    int highBitLine = 0;   // the line of byte 700
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;

    // The base worker (file path) or the online-capable one with a local file source.
    std::unique_ptr<BootUpgradeWorker> makeWorker(bool online, const QString &path, const QString &kind)
    {
        if (online)
            return std::unique_ptr<BootUpgradeWorker>(new OnlineCapableBootUpgradeWorker(
                client.get(), QVariant(path), kind, QStringLiteral("file"), QStringLiteral(" ")));
        return std::unique_ptr<BootUpgradeWorker>(new BootUpgradeWorker(client.get(), path, kind));
    }

    QStringList runWorker(BootUpgradeWorker *worker)
    {
        WorkerSignals log;
        log.watch(worker);
        QObject::connect(worker, &BootUpgradeWorker::resultReady, &log.context,
                         [&log](const QString &code, const QString &message) { log.addResult(code + "|" + message); });
        worker->start();
        if (!log.waitDone(worker))
            return QStringList{QStringLiteral("no result")};
        if (log.results != 1)
            return QStringList{QStringLiteral("results: %1").arg(log.results)};
        return log.lines;
    }

    bool openClient()
    {
        const BoolResult opened = client->openPort(sim->portPath(), 115200);
        if (!opened.ok)
            qWarning("open failed: %s", qPrintable(opened.message));
        return opened.ok;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
        QVERIFY(files.isValid());
        firmwarePath = files.filePath(QStringLiteral("fw.hex"));
        writeIntelHex(firmwarePath, {{0x08000000u, kFirmware}}, 16);
        lutPath = files.filePath(QStringLiteral("lut.hex"));
        writeIntelHex(lutPath, {{0x0800E800u, kLutSeg1}, {0x0801E800u, kLutSeg2}}, 16);
        // Files that the upgrade refuses before it touches the sensor.
        const QByteArray goodLine = ":020000040800F2\n";
        writeFile(files.filePath(QStringLiteral("lut.txt")), "calibration table\n");
        writeFile(files.filePath(QStringLiteral("broken.hex")), goodLine + ":10E80000G1\n");
        writeFile(files.filePath(QStringLiteral("empty.bin")), QByteArray());
        writeIntelHex(files.filePath(QStringLiteral("outside.hex")), {{0x08000000u, pattern(64, 4)}}, 16);
        // HEX text under other names: read by what it holds.
        QFile hex(firmwarePath);
        QVERIFY(hex.open(QIODevice::ReadOnly));
        const QByteArray hexText = hex.readAll();
        writeFile(files.filePath(QStringLiteral("fw.img")), hexText);
        writeFile(files.filePath(QStringLiteral("firmware")), hexText);
        QList<QByteArray> lines = hexText.split('\n');
        lines[2] = "\"" + lines[2] + "\",";
        writeFile(files.filePath(QStringLiteral("stray.img")), lines.join('\n'));
        writeFile(files.filePath(QStringLiteral("notes.fw")), "release notes\n");
        // HEX text damaged by what befalls files: a zero block, a zero-filled tail, a flipped high
        // bit, a note saved in GBK; under names that are not ".hex".
        zeroBlockLine = hexText.left(512).count('\n') + 1;
        highBitLine = hexText.left(700).count('\n') + 1;
        QByteArray zeroBlock = hexText;
        zeroBlock.replace(512, 512, QByteArray(512, '\0'));
        writeFile(files.filePath(QStringLiteral("zeroblock.fw")), zeroBlock);
        QByteArray zeroTail = hexText;
        zeroTail.replace(512, zeroTail.size() - 512, QByteArray(zeroTail.size() - 512, '\0'));
        writeFile(files.filePath(QStringLiteral("zerotail")), zeroTail);
        QByteArray highBit = hexText;
        highBit[700] = char(highBit.at(700) | 0x80);
        writeFile(files.filePath(QStringLiteral("highbit.img")), highBit);
        writeFile(files.filePath(QStringLiteral("gbknote.fw")), "; \xB9\xCC\xBC\xFE v1.2\n" + hexText);
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    // Refused before anything goes to the sensor: a closed port, a missing file, and an image file
    // that its transfer could not send (the sensor must not be left waiting in its bootloader).
    void refusedBeforeTheSensorIsTouched_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("lines");
        const QString closed = "result:transfer_fail|串口未打开";
        const QString missing = "result:transfer_fail|升级文件不存在";
        const QStringList started{"busy:1", "progress:0"};
        QTest::newRow("base, port closed") << false << false << "firmware" << "fw.hex" << QStringList{closed};
        QTest::newRow("online, port closed") << true << false << "firmware" << "fw.hex" << QStringList{closed};
        QTest::newRow("base, file missing") << false << true << "firmware" << "none.hex" << QStringList{missing};
        QTest::newRow("base, a folder is no file") << false << true << "firmware" << "" << QStringList{missing};
        QTest::newRow("online, file missing") << true << true << "firmware" << "none.hex" << started + QStringList{missing};

        const QString notHex = "result:transfer_fail|LUT升级仅支持 HEX 文件";
        const QString illegal = "result:transfer_fail|读取LUT文件失败（broken.hex）：HEX 第 2 行包含非法字符";
        const QString outside = "result:transfer_fail|outside.hex 未包含落在当前 LUT 区域内的有效数据";
        QTest::newRow("base, LUT not HEX") << false << true << "lut" << "lut.txt" << QStringList{notHex};
        QTest::newRow("online, LUT not HEX") << true << true << "lut" << "lut.txt" << started + QStringList{notHex};
        QTest::newRow("base, LUT HEX with an illegal character") << false << true << "lut" << "broken.hex"
                                                                 << QStringList{illegal};
        QTest::newRow("online, LUT HEX with an illegal character") << true << true << "lut" << "broken.hex"
                                                                   << started + QStringList{illegal};
        QTest::newRow("online, LUT without bytes in its windows") << true << true << "lut" << "outside.hex"
                                                                  << started + QStringList{outside};
        QTest::newRow("base, firmware HEX with an illegal character")
            << false << true << "firmware" << "broken.hex"
            << QStringList{"result:transfer_fail|读取固件数据失败（broken.hex）：HEX 第 2 行包含非法字符"};
        const QString quoted = "result:transfer_fail|读取固件数据失败（stray.img）：HEX 第 3 行包含非法字符";
        const QString notes = "result:transfer_fail|读取固件数据失败（notes.fw）：HEX 无有效记录";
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
        const struct
        {
            const char *file;
            int line;
        } damages[] = {{"zeroblock.fw", zeroBlockLine}, {"zerotail", zeroBlockLine}, {"highbit.img", highBitLine}};
        for (const auto &damage : damages) {
            const QString result = damaged.arg(damage.file).arg(damage.line);
            QTest::addRow("base, damaged HEX text named %s", damage.file)
                << false << true << "firmware" << damage.file << QStringList{result};
            QTest::addRow("online, damaged HEX text named %s", damage.file)
                << true << true << "firmware" << damage.file << started + QStringList{checking, result};
        }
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
        if (open)
            QVERIFY(openClient());
        sim->clearRequests();
        auto worker = makeWorker(online, file.isEmpty() ? files.path() : files.filePath(file), kind);
        QCOMPARE(runWorker(worker.get()), lines);
        QVERIFY(sim->requests().isEmpty());
        QCOMPARE(sim->state().mode, SimMode::User);
    }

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
        QVERIFY(openClient());
        if (inLoader)
            sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        const bool firmware = kind == "firmware";
        auto worker = makeWorker(online, firmware ? firmwarePath : lutPath, kind);
        const QStringList lines = runWorker(worker.get());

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

        const SimState after = sim->state();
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
        QCOMPARE(sim->requests(kJumpOrder).isEmpty(), inLoader);
    }

    // HEX text under another name, or none, leaves the sensor holding the decoded bytes, never
    // the text.
    void hexTextUnderAnyNameIsFlashedDecoded_data()
    {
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
        QVERIFY(openClient());
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        auto worker = makeWorker(online, files.filePath(file), QStringLiteral("firmware"));
        QCOMPARE(runWorker(worker.get()).last(), QStringLiteral("result:success|升级成功"));
        const SimState after = sim->state();
        QCOMPARE(after.firmwareWrites, 1);
        QCOMPARE(after.firmware.size(), kFirmware.size());
        QVERIFY(after.firmware == kFirmware);
    }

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
        QVERIFY(openClient());
        QString path = kind == "firmware" ? firmwarePath : lutPath;
        if (fault == "crc32") {
            sim->update([](SimState &s) { s.mode = SimMode::Loader; });
            sim->addFault(SimFault::make(SimFaultKind::WrongCrc32, SimMatch::loader(0x0F)));
        } else if (fault == "stays") {
            sim->update([](SimState &s) { s.mode = SimMode::Loader; });
            sim->setHandler(SimMatch::loader(0x09), [](const SimRequest &r, SimState &) {
                return SimReply::of(simLoaderAck(quint8(r.bytes.at(1))));
            });
        } else if (fault == "no-jump") {
            sim->addFault(SimFault::make(SimFaultKind::Silent, kJumpOrder, -1));
        }
        auto worker = makeWorker(online, path, kind);
        const QStringList lines = runWorker(worker.get());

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
        QCOMPARE(sim->state().firmwareWrites, fault == "stays" ? 1 : 0);
        if (fault == "stays")
            QCOMPARE(sim->requests(SimMatch::loader(0x09)).size(), 3);
        if (fault == "no-jump")
            QCOMPARE(sim->requests(kJumpOrder).size(), 2);
        if (fault == "no-jump" && kind == "firmware") // both tries ran all three restart profiles
            QCOMPARE(lines.count(QStringLiteral("status:正在恢复 bootloader 会话... (3/3)")), 2);
    }

    void destroyingARunningWorkerWaitsForTheRun()
    {
        QVERIFY(openClient());
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        std::atomic<int> results{0};
        {
            BootUpgradeWorker worker(client.get(), lutPath, QStringLiteral("lut"));
            connect(&worker, &BootUpgradeWorker::resultReady, &worker, [&results] { ++results; },
                    Qt::DirectConnection);
            worker.start();
            QVERIFY(sim->waitForRequests(1, 10000));
        }
        QCOMPARE(results.load(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_BootUpgradeWorker)
#include "tst_BootUpgradeWorker.moc"
