/*
 * Drives the client's bootloader commands against a SimulatedSensor over the sensor's port and
 * checks both the results and the exact bytes on the wire. The areas covered are input refused
 * before any byte is sent, a closed port, boot-mode queries, jumps between the user program and
 * the loader, handshake retries, the forced grab, firmware and LUT transfers, and injected faults.
 * init gives each test function a fresh sensor and an unopened client, and cleanup deletes both.
 * Most functions open the port, switch the sensor into its loader with enterLoader, run one call,
 * and then compare sim->requests(), received() or sent() with the expected frames. Every failure
 * message a row checks is also passed through latinWords.
 */
#include "ClientTestUtil.h"
#include "SerialThreadHold.h"

#include "device/BootloaderFrames.h"
#include "device/BootloaderSettings.h"
#include "device/DeviceProtocolClient.h"
#include "device/IntelHexWriter.h"
#include "sim/SimBootloader.h"
#include "sim/SimCrc.h"
#include "sim/SimModbus.h"
#include "sim/SimulatedSensor.h"
#include "support/LatinWords.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Spaced hex text to bytes: the spaces are removed before fromHex, so "01 06 00 3C" gives the four
// bytes 0x01 0x06 0x00 0x3C.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Deterministic image bytes (no long 0xFF runs, so HEX files keep every byte).
QByteArray pattern(int size, int seed)
{
    // Each step is a linear congruential update, and the byte comes from bits 16 to 22; the 0x7F
    // mask keeps every byte at or below 0x7F, so 0xFF never occurs at all.
    QByteArray out(size, 0);
    // The seed is scrambled first so that nearby seeds, such as the sizes 4096 and 4097 used as
    // seeds, start far apart.
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

// QVERIFY and QCOMPARE return from this helper on failure and mark the running test failed; the
// caller goes on with its next line.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// Everything a transfer reported through its two callbacks.
struct Reports
{
    // Filled in call order by the callbacks below, which capture this, so a Reports must outlive
    // the transfer it is handed to, as the locals in each test do.
    QVector<int> progress;
    QStringList status;
    DeviceProtocolClient::ProgressFn progressFn()
    {
        return [this](int p) { progress.append(p); };
    }
    DeviceProtocolClient::StatusFn statusFn()
    {
        return [this](const QString &s) { status.append(s); };
    }
};

} // namespace

class TestBootloaderClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void refusesBadInputBeforeTouchingTheLine_data();
    void refusesBadInputBeforeTouchingTheLine();
    void closedPortFailsEveryCommand();
    void readsBootModeOfUserProgram();
    void movesBetweenUserProgramAndLoader();
    void probeRetriesAndFailures_data();
    void probeRetriesAndFailures();
    void forceGrabWithWrongTagIsRefused();
    void jumpToUserUnconfirmed();
    void jumpToUserFindsTheStatusReply_data();
    void jumpToUserFindsTheStatusReply();
    void transfersFirmware_data();
    void transfersFirmware();
    void firmwareFailuresNeverCommit_data();
    void firmwareFailuresNeverCommit();
    void transfersLut();
    void blocksFollowTheLoadersReplies_data();
    void blocksFollowTheLoadersReplies();
    void lutFailureEndsTransfer();

private:
    bool openClient();
    void enterLoader();
    // Every request the sensor got while in its loader, whatever its code, in arrival order; the
    // transfer tests count and index these frames.
    QVector<SimRequest> loaderRequests() const { return sim->requests(SimMatch{int(SimMode::Loader), -1, -1}); }
    QTemporaryDir files;
    // Owned here: created in init and deleted in cleanup, so no state carries over between test
    // functions.
    SimulatedSensor *sim = nullptr;
    ProbeClient *client = nullptr;
};

void TestBootloaderClient::initTestCase()
{
    // Qt's test mode sends the standard writable locations to test-only folders, so nothing the
    // client stores lands in the user's real ones.
    QStandardPaths::setTestModeEnabled(true);
    // Default jump guard and force tag; forceGrabWithWrongTagIsRefused changes the tag and puts
    // these defaults back.
    setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
    QVERIFY(files.isValid());
}

void TestBootloaderClient::init()
{
    sim = new SimulatedSensor;
    QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
    // The client is not opened here, so closedPortFailsEveryCommand sees a closed port and the
    // other functions open it through openClient.
    client = new ProbeClient;
}

void TestBootloaderClient::cleanup()
{
    // The client, which holds the sensor's port open, is deleted before the sensor.
    delete client;
    client = nullptr;
    delete sim;
    sim = nullptr;
}

bool TestBootloaderClient::openClient()
{
    // The sensor's port at 115200 baud; a failure is logged with its message so a
    // QVERIFY(openClient()) failure shows why.
    const BoolResult opened = client->openPort(sim->portPath(), 115200);
    if (!opened.ok)
        qWarning("open failed: %s", qPrintable(opened.message));
    return opened.ok;
}

void TestBootloaderClient::refusesBadInputBeforeTouchingTheLine_data()
{
    QTest::addColumn<QString>("kind");  // "fw-path", "fw-data" or "lut"
    QTest::addColumn<QString>("name");
    // A null QByteArray means no file is written; QByteArray("") is empty but not null, so it
    // writes an empty file.
    QTest::addColumn<QByteArray>("content");  // null: no file
    QTest::addColumn<QString>("message");

    QTest::newRow("firmware file missing") << "fw-path" << "none.bin" << QByteArray() << "固件文件不存在";
    QTest::newRow("firmware HEX broken") << "fw-path" << "fw.hex" << QByteArray(":1\n")
                                         << "读取固件数据失败（fw.hex）：HEX 第 1 行记录过短";
    QTest::newRow("firmware file empty") << "fw-path" << "fw.bin" << QByteArray("") << "固件文件为空";
    QTest::newRow("firmware HEX of end records only") << "fw-path" << "fw.hex" << QByteArray(":00000001FF\n")
                                                      << "读取固件数据失败（fw.hex）：HEX 无有效数据";
    QTest::newRow("firmware data empty") << "fw-data" << "fw.bin" << QByteArray("") << "固件文件为空";
    // The type 04 record sets the upper address to 0x0FFF, so the data spans 0x00000000 to
    // 0x0FFF0000: 268369920 + 1 = 268369921 bytes, above the 16777216-byte limit.
    QTest::newRow("firmware HEX data spanning 256 MiB")
        << "fw-data" << "fw.hex" << QByteArray(":0100000011EE\n:020000040FFFEC\n:0100000022DD\n")
        << "读取固件数据失败（fw.hex）：HEX 地址跨度过大：0x00000000 至 0x0fff0000 共 268369921 字节，超过上限 16777216 字节";
    QTest::newRow("LUT missing") << "lut" << "none.hex" << QByteArray() << "LUT文件不存在";
    // Refused by its .bin suffix alone; in the row after next, lut.HEX in capitals is read as HEX
    // and gets as far as the window check.
    QTest::newRow("LUT not HEX") << "lut" << "lut.bin" << QByteArray("x") << "LUT升级仅支持 HEX 文件";
    // No HEX record at all, unlike the next row, whose only record is an end record and so holds
    // no bytes.
    QTest::newRow("LUT unreadable") << "lut" << "lut.hex" << QByteArray("nothing\n")
                                    << "读取LUT文件失败（lut.hex）：HEX 无有效记录";
    QTest::newRow("LUT without bytes") << "lut" << "lut.hex" << QByteArray(":00000001FF\n") << "lut.hex 无有效数据";
    QTest::newRow("LUT outside both windows") << "lut" << "lut.HEX" << QByteArray(":0100000011EE\n")
                                              << "lut.HEX 未包含落在当前 LUT 区域内的有效数据";
}

void TestBootloaderClient::refusesBadInputBeforeTouchingTheLine()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QVERIFY(openClient());
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    // fw-data rows pass the content as bytes, with the name only as its label, so no file is
    // written for them.
    if (!content.isNull() && kind != "fw-data")
        writeFile(path, content);
    // Cleared after opening, so that the received() check at the end sees only bytes from the call
    // under test.
    sim->clearRequests();
    sim->clearTraffic();

    Reports reports;
    LoaderResult result;
    if (kind == "fw-path")
        result = client->transferFirmwareDataInLoader(path, reports.progressFn(), reports.statusFn(), false, 0);
    else if (kind == "fw-data")
        result = client->transferFirmwareDataInLoader(QVariant(content), name, reports.progressFn(),
                                                      reports.statusFn(), false, 0);
    else
        result = client->transferLutInLoader(path, reports.progressFn(), reports.statusFn());

    QVERIFY(!result.ok);
    QCOMPARE(result.message, message);
    // A refused input leaves the frame number at 0, the value the caller passed.
    QCOMPARE(result.nextNo, 0);
    QVERIFY(reports.progress.isEmpty());
    QVERIFY(sim->received().isEmpty());
}

void TestBootloaderClient::closedPortFailsEveryCommand()
{
    // The client was never opened in this function, so every command must return this message,
    // including the probe and ping that take timeouts.
    const QString closed = QStringLiteral("串口未打开");
    QCOMPARE(client->probeBootloader(50, 1, 0).message, closed);
    QCOMPARE(client->pingBootloader(50, 1, 0).message, closed);
    QCOMPARE(client->forceLoaderGrab(50, 1).message, closed);
    QCOMPARE(client->sendJumpToLoader().message, closed);
    QCOMPARE(client->sendLoaderJumpToUser(0).message, closed);
    Reports reports;
    // A binary image (text would be read as HEX and refused before the port is looked at).
    const LoaderResult fw = client->transferFirmwareDataInLoader(QVariant(QByteArray::fromHex("00200020C100000801FF")), "fw.bin",
                                                                 reports.progressFn(), reports.statusFn(), true, 0);
    QCOMPARE(fw.message, closed);
    QVERIFY(!fw.ok);
    // A boot-mode query reports the closed port in reason, leaving mode empty.
    const BootModeResult mode = client->queryBootMode(50, 1);
    QVERIFY(!mode.ok);
    QVERIFY(mode.mode.isEmpty());
    QCOMPARE(mode.reason, closed);
}

void TestBootloaderClient::readsBootModeOfUserProgram()
{
    QVERIFY(openClient());
    // The fresh sensor runs its user program, so the mode is "user" with no reason.
    const BootModeResult mode = client->queryBootMode(500, 3);
    QVERIFY2(mode.ok, qPrintable(mode.reason));
    QCOMPARE(mode.mode, QStringLiteral("user"));
    QVERIFY(mode.reason.isEmpty());
}

void TestBootloaderClient::enterLoader()
{
    // The sensor's state is set directly, with no frame on the line, so the client's first loader
    // command meets a loader already running.
    sim->update([](SimState &s) { s.mode = SimMode::Loader; });
}

void TestBootloaderClient::movesBetweenUserProgramAndLoader()
{
    QVERIFY(openClient());

    // User program -> loader: the fixed Modbus frame with the guard, no answer.
    const BoolResult toLoader = client->sendJumpToLoader();
    QVERIFY2(toLoader.ok, qPrintable(toLoader.message));
    QVERIFY(sim->waitForRequests(1, 5000));
    // Compared as spaced hex text, so a mismatch prints both frames byte by byte.
    QCOMPARE(sim->requests().first().bytes.toHex(' '), hex("01 06 00 3C 5A 5A F3 5D").toHex(' '));
    const BootModeResult inLoader = client->queryBootMode(500, 10);  // rides over the restart silence
    QVERIFY2(inLoader.ok, qPrintable(inLoader.reason));
    QCOMPARE(inLoader.mode, QStringLiteral("loader"));

    sim->clearRequests();
    sim->clearTraffic();
    const LoaderResult probe = client->probeBootloader(2000, 1, 0);
    QVERIFY2(probe.ok, qPrintable(probe.message));
    // The handshake went out as frame 0, and the next frame number the probe hands back is 1.
    QCOMPARE(probe.nextNo, 1);
    // Exactly one handshake frame and one ACK crossed the line; the traffic was cleared just
    // before.
    QCOMPARE(sim->received().toHex(' '), hex("03 00 00 00 60 00").toHex(' '));
    QCOMPARE(sim->sent().toHex(' '), hex("00 00 00 00 24 00").toHex(' '));

    sim->clearTraffic();
    // The grab sends the default force tag from initTestCase, whose frame bytes are checked next.
    const BoolResult grab = client->forceLoaderGrab(350, 3);
    QVERIFY2(grab.ok, qPrintable(grab.message));
    QCOMPARE(sim->received().toHex(' '), hex("10 00 04 00 5A 4F 52 42 DD DE").toHex(' '));

    // Loader -> user program, confirmed by the status poll.
    sim->clearRequests();
    // Whatever number is passed (7 here, 0 elsewhere), the jump frame below carries 0 in its
    // second byte and nextNo comes back as 1.
    const LoaderResult toUser = client->sendLoaderJumpToUser(7);
    QVERIFY2(toUser.ok, qPrintable(toUser.message));
    QCOMPARE(toUser.nextNo, 1);
    const QVector<SimRequest> sent = sim->requests();
    // At least the jump and one status poll; the last poll is the one whose answer confirmed the
    // user program.
    QVERIFY(sent.size() >= 2);
    QCOMPARE(sent.first().bytes.toHex(' '), hex("09 00 00 00 B8 03").toHex(' '));
    QCOMPARE(sent.last().bytes.toHex(' '), hex("01 42 B0 03 00 03 04 EF").toHex(' '));
    // The status poll waits 800 ms for the restart that the jump sets off.
    const qint64 pause = sent.at(1).timeMs - sent.first().timeMs;
    QVERIFY2(pause >= 800, qPrintable(QString::number(pause)));
    QCOMPARE(sim->state().mode, SimMode::User);
    QCOMPARE(client->queryBootMode(500, 3).mode, QStringLiteral("user"));
}

void TestBootloaderClient::probeRetriesAndFailures_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("faultKind");  // -1: none
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("handshakes");
    QTest::addColumn<QString>("message");
    // An attempt count of 0 still sends exactly one handshake.
    QTest::newRow("attempts 0 still tries once") << 0 << -1 << true << 1 << QString();
    QTest::newRow("silent loader, three attempts") << 3 << int(SimFaultKind::Silent) << false << 3
                                                   << "等待 bootloader 应答超时";
    // The injected Exception carries error code 2 here; the message quotes the frame number, that
    // code and the reply bytes as built by simLoaderNack.
    QTest::newRow("refused") << 2 << int(SimFaultKind::Exception) << false << 2
                             << "bootloader 拒绝命令 0x03（帧号 0，错误码 2，应答 " + QString::fromLatin1(simLoaderNack(0, 2).toHex()) + "）";
    // Stray bytes in front of the ACK are passed over, and the single handshake succeeds.
    QTest::newRow("noise before the ACK") << 1 << int(SimFaultKind::NoisePrefix) << true << 1 << QString();
    QTest::newRow("damaged ACK") << 1 << int(SimFaultKind::CorruptCrc) << false << 1
                                 << "bootloader 应答不完整或 CRC 错误";
}

void TestBootloaderClient::probeRetriesAndFailures()
{
    QFETCH(int, attempts);
    QFETCH(int, faultKind);
    QFETCH(bool, ok);
    QFETCH(int, handshakes);
    QFETCH(QString, message);
    QVERIFY(openClient());
    enterLoader();
    // The -1 count applies the fault to every handshake, so each attempt meets it: three silent
    // attempts give three handshakes and a timeout.
    if (faultKind >= 0)
        sim->addFault(SimFault::make(SimFaultKind(faultKind), SimMatch::loader(0x03), -1));

    const BoolResult ping = client->pingBootloader(1000, attempts, 0.01);
    QCOMPARE(ping.ok, ok);
    QCOMPARE(ping.message, message);
    QVERIFY2(latinWords(ping.message).isEmpty(), qPrintable(ping.message));
    QCOMPARE(sim->requests(SimMatch::loader(0x03)).size(), handshakes);
}

void TestBootloaderClient::forceGrabWithWrongTagIsRefused()
{
    QVERIFY(openClient());
    enterLoader();
    // The tag is restored on the very next line, before any check can return early, so a failing
    // row cannot leave "ABCD" in place for later tests.
    setBootloaderSettingsForTesting(kDefaultBootJumpGuard, "ABCD");
    const BoolResult grab = client->forceLoaderGrab(1000, 3);
    setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);

    QVERIFY(!grab.ok);
    // The sensor answers each grab with a NACK carrying SimNackTag, and the message quotes that
    // reply.
    QCOMPARE(grab.message, "强制进入 loader 的应答非 ACK：" + QString::fromLatin1(simLoaderNack(0, SimNackTag).toHex()));
    QVERIFY2(latinWords(grab.message).isEmpty(), qPrintable(grab.message));
    const QVector<SimRequest> frames = sim->requests(SimMatch::loader(0x10));
    // One frame per attempt (the count passed was 3), and each carries the configured tag as its
    // payload.
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames.first().loaderPayload(), QByteArray("ABCD"));
}

void TestBootloaderClient::jumpToUserUnconfirmed()
{
    QVERIFY(openClient());
    enterLoader();
    // A loader that acknowledges the jump but keeps running.
    sim->setHandler(SimMatch::loader(0x09), [](const SimRequest &r, SimState &) {
        return SimReply::of(simLoaderAck(quint8(r.bytes.at(1))));
    });
    const LoaderResult result = client->sendLoaderJumpToUser(0);
    QVERIFY(!result.ok);
    QCOMPARE(result.nextNo, 1);
    QCOMPARE(result.message,
             QStringLiteral("0x09 已发出但未确认进入 user（最后状态 0x0002，跳转后设备仍停留在 loader）"));
    QVERIFY2(latinWords(result.message).isEmpty(), qPrintable(result.message));
    // Eight status polls go out before the client gives up, naming the last state it read, 0x0002.
    QCOMPARE(sim->requests(SimMatch{int(SimMode::Loader), 0x42, 0xB003}).size(), 8);
}

// Stray bytes before the status reply that confirms the return to the user program: the reply is
// hunted for like any Modbus reply, and the first poll the sensor answers already confirms the
// jump. Every answer is in the port before the client's thread looks for it, however busy the
// machine; polls that came while the sensor was still restarting went unanswered and count for
// nothing here.
void TestBootloaderClient::jumpToUserFindsTheStatusReply_data()
{
    QTest::addColumn<QByteArray>("noise");
    QTest::newRow("one zero byte") << hex("00");
    QTest::newRow("a loader-like start") << hex("80 01");
    QTest::newRow("a false header") << hex("01 42 06");
}

void TestBootloaderClient::jumpToUserFindsTheStatusReply()
{
    QFETCH(QByteArray, noise);
    QVERIFY(openClient());
    enterLoader();
    SerialThreadHold hold(*client);
    QVERIFY(hold.isValid());
    const SimMatch status = SimMatch::user(0x42, 0xB003);
    // Each status reply gets the noise in front, and the hold asks for the reply's full size,
    // noise included, so the client's thread resumes only once every byte is waiting in the port.
    sim->setHandler(status, [&hold, noise](const SimRequest &r, SimState &s) {
        SimReply reply = simSubCommand(r, s);
        reply.bytes.prepend(noise);
        hold.hold(reply.bytes.size());
        return reply;
    });
    // A releaser thread lets each hold go while this thread is blocked inside
    // sendLoaderJumpToUser.
    hold.releaseEachHold();
    const LoaderResult result = client->sendLoaderJumpToUser(0);
    // The releaser is stopped before the handler is removed; a null handler gives the status
    // sub-command back to the sensor's default.
    hold.stopReleasing();
    sim->setHandler(status, nullptr);
    QVERIFY2(result.ok, qPrintable(result.message));
    int answered = 0;
    // Polls that came while the sensor was still restarting are marked ignored; exactly one poll
    // may have been answered.
    for (const SimRequest &r : sim->requests(status))
        answered += r.ignored ? 0 : 1;
    QCOMPARE(answered, 1);
    QCOMPARE(sim->requests(SimMatch::loader(0x09)).size(), 1);
    // No hold was let go before its bytes arrived, so each answer really waited in the port.
    QCOMPARE(hold.misses(), 0);
}

void TestBootloaderClient::transfersFirmware_data()
{
    QTest::addColumn<QString>("source");  // "bytes", "hex-file", "bin-file"
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("sessionOpen");
    // 600 KiB: 300 blocks, so the frame numbers wrap past 255.
    QTest::newRow("bytes, 600 KiB, own handshake") << "bytes" << 600 * 1024 << false;
    // 4097 bytes make three blocks, the last holding a single byte; the session is already open,
    // so no handshake is sent.
    QTest::newRow("HEX file, session open") << "hex-file" << 4097 << true;
    // Exactly two full 2048-byte blocks.
    QTest::newRow("binary file, exactly two blocks") << "bin-file" << 4096 << false;
}

void TestBootloaderClient::transfersFirmware()
{
    QFETCH(QString, source);
    QFETCH(int, size);
    QFETCH(bool, sessionOpen);
    QVERIFY(openClient());
    enterLoader();
    // The size doubles as the seed, so each row gets different bytes.
    const QByteArray image = pattern(size, size);
    QTemporaryDir dir;
    Reports reports;
    LoaderResult result;
    if (source == "bytes") {
        result = client->transferFirmwareDataInLoader(QVariant(image), "fw.bin", reports.progressFn(),
                                                      reports.statusFn(), sessionOpen, 0);
    } else {
        const QString path = dir.filePath(source == "hex-file" ? "fw.hex" : "fw.bin");
        if (source == "hex-file")
            writeIntelHex(path, {{0x08000000, image}}, 16);
        else
            writeFile(path, image);
        result = client->transferFirmwareDataInLoader(path, reports.progressFn(), reports.statusFn(), sessionOpen, 0);
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    QCOMPARE(result.nextNo, 0);
    QVERIFY(result.message.isEmpty());

    const SimState after = sim->state();
    QCOMPARE(after.firmwareWrites, 1);
    QVERIFY(after.firmware == image);

    // On the wire: [handshake], start, the blocks numbered 1, 2, ... mod 256, CRC query, end.
    const QVector<SimRequest> frames = loaderRequests();
    // Rounds up to whole 2048-byte blocks: 4097 gives (4097 + 2047) / 2048 = 3.
    const int blocks = (size + 2047) / 2048;
    const int first = sessionOpen ? 0 : 1;
    // An optional handshake, then start, the blocks, the CRC query and end, so the rows expect 1 +
    // 300 + 3 = 304, 0 + 3 + 3 = 6 and 1 + 2 + 3 = 6 frames.
    QCOMPARE(frames.size(), first + blocks + 3);
    if (!sessionOpen)
        QCOMPARE(frames.first().bytes.toHex(' '), hex("03 00 00 00 60 00").toHex(' '));
    QCOMPARE(frames.at(first).code, 0x05);
    // The start frame's payload is the image size as four little-endian bytes, and the end frame
    // repeats it.
    QCOMPARE(frames.at(first).loaderPayload(), u32LE(quint32(size)));
    for (int k = 0; k < blocks; ++k) {
        const SimRequest &block = frames.at(first + 1 + k);
        QCOMPARE(block.code, 0x06);
        // Block k (counted from 0) is numbered (k + 1) mod 256, so in the 600 KiB row block 255
        // goes out as 0.
        QCOMPARE(int(quint8(block.bytes.at(1))), (k + 1) % 256);
        // Every block is full except the last: 4097 - 2048 * 2 leaves 1 byte.
        QCOMPARE(block.loaderPayload().size(), qMin(2048, size - 2048 * k));
    }
    QCOMPARE(frames.at(frames.size() - 2).code, 0x0F);
    QCOMPARE(frames.last().code, 0x07);
    QCOMPARE(frames.last().loaderPayload(), u32LE(quint32(size)));

    // Progress: 0 first, rising, 95 after the last block, then 100; the texts in their order.
    QCOMPARE(reports.progress.first(), 0);
    QCOMPARE(reports.progress.last(), 100);
    QCOMPARE(reports.progress.at(reports.progress.size() - 2), 95);
    QVERIFY(std::is_sorted(reports.progress.begin(), reports.progress.end()));
    // One report of 0, one after each block, and a final 100.
    QCOMPARE(reports.progress.size(), blocks + 2);
    if (size == 4096)
        QCOMPARE(reports.progress.at(1), 47);
    QCOMPARE(reports.status.first(), sessionOpen ? QStringLiteral("bootloader 会话已建立，正在开始固件升级...")
                                                 : QStringLiteral("正在与 bootloader 握手..."));
    QCOMPARE(reports.status.at(1), QStringLiteral("正在传输固件... %1/%2 字节，块 1").arg(qMin(2048, size)).arg(size));
    // The host's CRC-32 in eight zero-padded lowercase hex digits.
    QCOMPARE(reports.status.last(), QStringLiteral("CRC32 校验通过（0x%1）")
                                        .arg(simCrc32(image), 8, 16, QLatin1Char('0')));

    // After a committed transfer the sensor still returns to its user program.
    const LoaderResult back = client->sendLoaderJumpToUser(0);
    QVERIFY2(back.ok, qPrintable(back.message));
    QCOMPARE(sim->state().mode, SimMode::User);
}

void TestBootloaderClient::firmwareFailuresNeverCommit_data()
{
    QTest::addColumn<int>("faultKind");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("skip");
    QTest::addColumn<QString>("message");  // a trailing '*' compares the start only
    // 5000 bytes make three blocks; the expected host CRC is computed from the same bytes the test
    // sends.
    const QByteArray image = pattern(5000, 9);
    const QString host = QStringLiteral("%1").arg(simCrc32(image), 8, 16, QLatin1Char('0'));
    // Skip 2 lets two blocks pass, so the third, frame 3, is refused.
    QTest::newRow("refused third block") << int(SimFaultKind::Exception) << 0x06 << 2
                                         << "bootloader 拒绝命令 0x06（帧号 3，错误码 2，应答 " + QString::fromLatin1(simLoaderNack(3, 2).toHex()) + "）";
    QTest::newRow("silent on the second block") << int(SimFaultKind::Silent) << 0x06 << 1 << "等待 bootloader 应答超时";
    // The device's CRC is whatever the fault makes it, so the message is compared only up to "设备
    // 0x" and at its end.
    QTest::newRow("CRC-32 differs") << int(SimFaultKind::WrongCrc32) << 0x0F << 0
                                    << "CRC32 不一致：本机 0x" + host + "，设备 0x*";
    QTest::newRow("CRC-32 query refused") << int(SimFaultKind::Exception) << 0x0F << 0
                                          << "bootloader 拒绝 CRC32 查询（错误码 2，应答 " + QString::fromLatin1(simLoaderNack(0, 2).toHex()) + "）";
}

void TestBootloaderClient::firmwareFailuresNeverCommit()
{
    QFETCH(int, faultKind);
    QFETCH(int, command);
    QFETCH(int, skip);
    QFETCH(QString, message);
    QVERIFY(openClient());
    enterLoader();
    SimFault fault = SimFault::make(SimFaultKind(faultKind), SimMatch::loader(command));
    // The number of matching requests that pass before the fault starts to act.
    fault.skip = skip;
    sim->addFault(fault);

    Reports reports;
    // The session is reported as open, so the transfer starts without a handshake.
    const LoaderResult result = client->transferFirmwareDataInLoader(QVariant(pattern(5000, 9)), "fw.bin",
                                                                     reports.progressFn(), reports.statusFn(), true, 0);
    QVERIFY(!result.ok);
    QCOMPARE(result.nextNo, 0);
    if (message.endsWith('*')) {
        QVERIFY2(result.message.startsWith(message.chopped(1)), qPrintable(result.message));
        QVERIFY(result.message.endsWith(QStringLiteral("（传输/缓存损坏，拒绝启用新固件）")));
    } else {
        QCOMPARE(result.message, message);
    }
    QVERIFY2(latinWords(result.message).isEmpty(), qPrintable(result.message));
    // No 100 report, no end command 0x07 and no firmware write: a failure never reaches the
    // commit.
    QVERIFY(!reports.progress.contains(100));
    QCOMPARE(sim->requests(SimMatch::loader(0x07)).size(), 0);
    QCOMPARE(sim->state().firmwareWrites, 0);
}

void TestBootloaderClient::transfersLut()
{
    QVERIFY(openClient());
    enterLoader();
    // Segment 1: header with K = 4 and the pairs_stg table; segment 2 starts with pairs_rst.
    QByteArray seg1 = pattern(0x8000, 21);
    // Segment 1's 16-byte header holds the value 0x87654321, K = 4, and two zero words; the
    // transfer rewrites the last two, as the expected image below shows.
    storeU32LE(seg1, 0, 0x87654321);
    storeU32LE(seg1, 4, 4);
    storeU32LE(seg1, 8, 0);
    storeU32LE(seg1, 12, 0);
    const QByteArray seg2 = pattern(0x4000, 22);
    QTemporaryDir dir;
    const QString path = dir.filePath("lut.hex");
    // Three bytes at 0x08000000 lie outside both LUT windows; segment 1 is 0x8000 bytes (16
    // blocks) and segment 2 is 0x4000 bytes (8 blocks).
    writeIntelHex(path, {{0x08000000, hex("01 02 03")}, {0x0800E800, seg1}, {0x0801E800, seg2}}, 16);

    Reports reports;
    const LoaderResult result = client->transferLutInLoader(path, reports.progressFn(), reports.statusFn());
    QVERIFY2(result.ok, qPrintable(result.message));

    QByteArray fixed = seg1;
    // High half: CRC-16 of segment 2's first 32 bytes; low half: CRC-16 of segment 1's 32 bytes
    // after its header.
    const quint32 crcWord = quint32(simCrc16(seg2.left(32))) << 16 | simCrc16(seg1.mid(16, 32));
    storeU32LE(fixed, 8, crcWord);
    // Bytes 12 to 15 become the ASCII text "2CRC".
    fixed.replace(12, 4, "2CRC");
    const SimState after = sim->state();
    QCOMPARE(after.lutWrites, 2);
    QVERIFY(after.lut[0] == fixed);
    QVERIFY(after.lut[1] == seg2);

    QStringList codes;
    for (const SimRequest &r : loaderRequests())
        codes << QString::number(r.code, 16);
    // n copies of "b" joined by spaces, one per 0x0B data block.
    auto blocks = [](int n) { return QStringList(QVector<QString>(n, QStringLiteral("b")).toList()).join(' '); };
    // Codes in hex without padding: handshake 3, then for each segment 0x0A, its blocks and 0x0C.
    QCOMPARE(codes.join(' '), "3 a " + blocks(16) + " c a " + blocks(8) + " c");
    // The second 0x0A carries 02, and the first 0x0C carries segment 1's size.
    QCOMPARE(sim->requests(SimMatch::loader(0x0A)).at(1).loaderPayload(), hex("02"));
    QCOMPARE(sim->requests(SimMatch::loader(0x0C)).at(0).loaderPayload(), u32LE(0x8000));

    // Segment 1 takes 0..64, segment 2 64..96, then 100.
    QCOMPARE(reports.progress.first(), 0);
    // Segment 1 holds two thirds of the 49152 bytes, so after its 16th block progress is 96 × 2 /
    // 3 = 64.
    QCOMPARE(reports.progress.at(16), 64);
    QCOMPARE(reports.progress.at(reports.progress.size() - 2), 96);
    QCOMPARE(reports.progress.last(), 100);
    QVERIFY(std::is_sorted(reports.progress.begin(), reports.progress.end()));
    QVERIFY(reports.status.contains(QStringLiteral("正在传输 LUT段2... 16384/16384 字节，块 8")));
    // The three bytes outside the windows are skipped and reported along with their start address.
    QCOMPARE(reports.status.last(), QStringLiteral("LUT升级完成，忽略超出地址范围的数据 3 字节，首地址 0X08000000"));
}

// The number of each data block comes from the reply to the one before, whatever the loader
// numbers its replies with; stray bytes in front of the replies cost no time.
void TestBootloaderClient::blocksFollowTheLoadersReplies_data()
{
    QTest::addColumn<bool>("lut");
    QTest::addColumn<int>("shift");        // the loader's replies run this far ahead of the blocks
    QTest::addColumn<QByteArray>("noise"); // sent in front of every data block's reply
    QTest::newRow("firmware, replies numbered ahead") << false << 10 << QByteArray();
    QTest::newRow("LUT, replies numbered ahead") << true << 10 << QByteArray();
    QTest::newRow("firmware, replies wrap past 255") << false << 250 << QByteArray();
    QTest::newRow("firmware, stray zero before each reply") << false << 0 << hex("00");
    QTest::newRow("LUT, stray NACK byte before each reply") << true << 0 << hex("80");
    QTest::newRow("LUT, a false header before each reply") << true << 3 << hex("00 05 10 00");
}

void TestBootloaderClient::blocksFollowTheLoadersReplies()
{
    QFETCH(bool, lut);
    QFETCH(int, shift);
    QFETCH(QByteArray, noise);
    QVERIFY(openClient());
    enterLoader();
    // The sensor numbers its replies this far ahead of the blocks it received.
    sim->update([shift](SimState &s) { s.loaderReplyNoShift = shift; });
    const int dataCommand = lut ? 0x0B : 0x06;
    if (!noise.isEmpty()) {
        SimFault f = SimFault::make(SimFaultKind::NoisePrefix, SimMatch::loader(dataCommand), -1);
        f.noise = noise;
        sim->addFault(f);
    }
    // 2048, 2048 and 904 bytes.
    const QByteArray image = pattern(5000, 4);  // three blocks
    QTemporaryDir dir;
    Reports reports;
    LoaderResult result;
    if (lut) {
        const QString path = dir.filePath("lut.hex");
        // The LUT image fills segment 1's window only.
        writeIntelHex(path, {{0x0800E800, image}}, 16);
        result = client->transferLutInLoader(path, reports.progressFn(), reports.statusFn());
    } else {
        result = client->transferFirmwareDataInLoader(QVariant(image), "fw.bin", reports.progressFn(),
                                                      reports.statusFn(), true, 0);
    }
    QVERIFY2(result.ok, qPrintable(result.message));
    QVERIFY(lut ? sim->state().lut[0] == image : sim->state().firmware == image);

    QVector<int> numbers;
    for (const SimRequest &r : sim->requests(SimMatch::loader(dataCommand)))
        numbers << quint8(r.bytes.at(1));
    // Block 1 gets a reply numbered 1 + shift, and the next block takes that number + 1: a shift
    // of 10 gives 1, 12, 23, and 250 gives 1, 252, (252 + 251) mod 256 = 247.
    const int second = (1 + shift + 1) % 256;
    QCOMPARE(numbers, (QVector<int>{1, second, (second + shift + 1) % 256}));
}

void TestBootloaderClient::lutFailureEndsTransfer()
{
    QVERIFY(openClient());
    enterLoader();
    QTemporaryDir dir;
    const QString path = dir.filePath("lut.hex");
    // Two segments of 3000 bytes, each sent as two blocks of 2048 and 952 bytes.
    writeIntelHex(path, {{0x0800E800, pattern(3000, 1)}, {0x0801E800, pattern(3000, 2)}}, 16);
    SimFault fault = SimFault::make(SimFaultKind::Exception, SimMatch::loader(0x0B));
    fault.skip = 2;  // segment 1's two blocks pass, segment 2's first is refused
    // A code other than the default, so the message must carry the code the loader gave.
    fault.code = 5;
    sim->addFault(fault);

    Reports reports;
    const LoaderResult result = client->transferLutInLoader(path, reports.progressFn(), reports.statusFn());
    QVERIFY(!result.ok);
    // The refused frame is the third 0x0B overall, yet its number is 1, since segment 2's blocks
    // are numbered from 1 again.
    QCOMPARE(result.message, "bootloader 拒绝命令 0x0b（帧号 1，错误码 5，应答 " + QString::fromLatin1(simLoaderNack(1, 5).toHex()) + "）");
    // Segment 1 was committed before the refusal; segment 2 never was.
    QCOMPARE(sim->state().lutWrites, 1);
    QVERIFY(!reports.progress.contains(100));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBootloaderClient)
#include "tst_BootloaderClient.moc"
