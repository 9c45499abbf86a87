// The LUT read-back worker against the simulated sensor over a real QSerialPort.
#include "common/Crc16.h"
#include "device/ClientTestUtil.h"
#include "device/DeviceProtocolClient.h"
#include "device/IntelHexReader.h"
#include "device/LutReadWorker.h"
#include "device/WorkerTestUtil.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimLut.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Builds n bytes where byte i is (i * 7 + seed) % 251, so the contents repeat for the same seed
// and differ between seeds. For seed 1, byte 3 is 22.
QByteArray pattern(int n, int seed)
{
    QByteArray out(n, 0);
    for (int i = 0; i < n; ++i)
        out[i] = char((i * 7 + seed) % 251);
    return out;
}

// Returns an empty array when the file cannot be opened, so a missing file never compares equal to
// written content.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A table that checks against its own header: segment 0 = header + pairs_stg, segment 1 = pairs_rst.
QPair<QByteArray, QByteArray> demoTable(int pairs)
{
    // simMakeDemoLut fills both LUT segments of a fresh state. Only those two segments are
    // returned, and the rest of the state is dropped.
    SimState state;
    simMakeDemoLut(state, pairs);
    return {state.lut[0], state.lut[1]};
}

// Serves LUT segments (function 0x52) from a table: segment number -> reply bytes.
SimulatedSensor::Handler segmentServer(QMap<int, QByteArray> replies, int delayMs = 0)
{
    // The map is captured by copy, so the handler keeps its replies after the caller's map is
    // gone. The segment number is the big-endian 16-bit value in request bytes 2 and 3, so bytes
    // 0x00 0x01 ask for segment 1. A segment with no entry gets SimReply::none(), and every served
    // reply carries the same delayMs.
    return [=](const SimRequest &r, SimState &) {
        const int segment = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
        if (!replies.contains(segment))
            return SimReply::none();
        SimReply reply = SimReply::of(replies.value(segment));
        reply.delayMs = delayMs;
        return reply;
    };
}

void watchResult(LutReadWorker *worker, WorkerSignals &log)
{
    // The connection's context is log.context and the lambda holds log by reference, so log must
    // outlive the worker's run. Each result becomes one line: code, message and path joined by
    // '|'.
    QObject::connect(worker, &LutReadWorker::resultReady, &log.context,
                     [&log](const QString &code, const QString &message, const QString &path) {
                         log.addResult(code + "|" + message + "|" + path);
                     });
}

// Runs the worker with its signals and result recorded; false when it never finishes.
bool runToEnd(LutReadWorker *worker, WorkerSignals &log)
{
    // Both watchers are connected before start(), so every signal the run emits is recorded.
    log.watch(worker);
    watchResult(worker, log);
    worker->start();
    return log.waitDone(worker);
}

} // namespace

class tst_LutReadWorker : public QObject
{
    Q_OBJECT

    TestLog testLog; // the log goes to a folder of this test's own
    // The sensor and the client are made anew in init() for each test function and data row, so no
    // port, handler or sensor state carries over between rows.
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    // One directory serves every test, which is why each test writes under a file name of its own.
    QTemporaryDir out;

private slots:
    void initTestCase()
    {
        // In Qt's test mode, QStandardPaths points at test locations instead of the user's real
        // ones.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(out.isValid());
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        // A sensor that fails to set up stops the test and reports the sensor's own error text.
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
    }

    void cleanup()
    {
        // The client is released before the sensor, the reverse of their creation in init().
        client.reset();
        sim.reset();
    }

    void closedPortSendsOnlyTheResult_data()
    {
        // When withClient is false, the worker gets a null client. When it is true, the worker
        // gets a client whose port was never opened.
        QTest::addColumn<bool>("withClient");
        QTest::newRow("port never opened") << true;
        QTest::newRow("no client") << false;
    }

    void closedPortSendsOnlyTheResult()
    {
        QFETCH(bool, withClient);
        const QString path = out.filePath(QStringLiteral("closed.hex"));
        LutReadWorker worker(withClient ? client.get() : nullptr, path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));
        // A single read_fail line and nothing else: no busy, progress or status line, no request
        // reaching the sensor and no output file.
        QCOMPARE(log.lines, QStringList{"result:read_fail|串口未打开|" + path});
        QVERIFY(sim->requests().isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    void readBackReportsEveryStepInOrder()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        // Segment 0 is 16 header bytes plus 30 * 8 bytes of pairs, 256 in all. Segment 1 holds
        // only its 240 bytes of pairs.
        const auto [seg0, seg1] = demoTable(30); // 256 + 240 bytes
        // Each reply is the segment followed by its CRC-16 from appendCrc16, and only segments 0
        // and 1 are answered.
        sim->setHandler(SimMatch::user(0x52), segmentServer({{0, appendCrc16(seg0)}, {1, appendCrc16(seg1)}}));
        const QString path = out.filePath(QStringLiteral("lut_20260101_120000.hex"));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));

        // The final status counts 256 + 240 = 496 bytes. The result line carries the path both
        // inside its message and as its own field.
        const QStringList expected{
            "busy:0", "progress:0", "status:正在读取 LUT...", "progress:0", "status:正在准备读取 LUT...",
            "status:正在读取 LUT 段1...", "progress:45", "status:正在读取 LUT 段2...", "progress:90",
            "status:正在保存 HEX 文件...", "progress:100", "status:LUT 读取完成：496 字节",
            "result:success|LUT HEX 已保存到：" + path + "|" + path};
        QCOMPARE(log.lines, expected);
        const HexImage image = readHexFile(path);
        // The HEX file holds segment 0 at 0x0800E800 and segment 1 at 0x0801E800, and reading a
        // 0x10000-byte window at each address gives back exactly what was served.
        QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), seg0);
        QCOMPARE(extractHexWindow(image, 0x0801E800u, 0x10000), seg1);
        // A table that checks leaves no unchecked file beside the output.
        QVERIFY(!QFile::exists(LutReadWorker::uncheckedPath(path)));
    }

    void failedReadBackCarriesItsText()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        // Segment 1's reply is 50 pattern bytes followed by 0x34 0x12, which the message reads as
        // RECV=0X1234 and which does not match the CRC of those bytes.
        const QByteArray bad = pattern(50, 2) + QByteArray::fromHex("3412");
        // Segment 0 is 100 pattern bytes with a valid CRC, so the failure reported is segment 1's.
        sim->setHandler(SimMatch::user(0x52), segmentServer({{0, appendCrc16(pattern(100, 1))}, {1, bad}}));
        const QString path = out.filePath(QStringLiteral("bad.hex"));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));

        // The expected CALC is the CRC of the 50 bytes in hex, padded to four digits and
        // uppercased, so a CRC of 0xab would read 00AB.
        const QString calc = QString::number(crc16Modbus(pattern(50, 2)), 16).rightJustified(4, '0').toUpper();
        QCOMPARE(log.lines.last(),
                 QStringLiteral("result:read_fail|LUT段1 CRC错误：RECV=0X1234, CALC=0X%1|%2").arg(calc, path));
        // Exactly one result is sent, and no output file is written.
        QCOMPARE(log.results, 1);
        QVERIFY(!QFile::exists(path));
    }

    void destroyingARunningWorkerWaitsForTheRun()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->setHandler(SimMatch::user(0x52),
                        segmentServer({{0, appendCrc16(demoTable(8).first)}, {1, appendCrc16(demoTable(8).second)}}, 300));
        const QString path = out.filePath(QStringLiteral("slow.hex"));
        // The counter is atomic and the connection is direct, so the increment runs in whichever
        // thread emits resultReady, without this thread's event loop.
        std::atomic<int> results{0};
        {
            LutReadWorker worker(client.get(), path);
            connect(&worker, &LutReadWorker::resultReady, &worker, [&results] { ++results; }, Qt::DirectConnection);
            worker.start();
            // Waiting for the first segment request shows that the run has begun before the
            // destructor is reached.
            QVERIFY(sim->waitForRequests(SimMatch::user(0x52), 1, 10000));
        } // the destructor waits for the run
        // After the scope ends, the run has sent exactly one result and written its file.
        QCOMPARE(results.load(), 1);
        QVERIFY(QFile::exists(path));
    }

    // A read-back that does not check against the table's own header never becomes the output
    // file: it waits beside it, named as unchecked, for its owner to keep or drop it.
    void tableThatDoesNotCheckWaitsAside_data()
    {
        QTest::addColumn<QByteArray>("seg0");
        QTest::addColumn<QByteArray>("seg1");
        QTest::addColumn<QString>("problem");
        const auto [good0, good1] = demoTable(40);
        // A demo debug frame, encoded and cut to its first 1040 bytes, is served as segment 0 in
        // the second row.
        QByteArray debug = simEncodeDebugFrame(simDemoFrame(3)).left(1040);
        QTest::newRow("no table at all") << pattern(300, 1) << pattern(40, 2) << "段0 表头 key=0x";
        QTest::newRow("a debug frame's payload as segment 0") << debug << good0 << "段0 表头 key=0x";
        // With segment 0 served twice, its header checks, but segment 1's CRC does not match the
        // stored pairs_rst CRC.
        QTest::newRow("segment 0's table as segment 1") << good0 << good0 << "段1 pairs_rst CRC 不符";
    }

    void tableThatDoesNotCheckWaitsAside()
    {
        QFETCH(QByteArray, seg0);
        QFETCH(QByteArray, seg1);
        QFETCH(QString, problem);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->setHandler(SimMatch::user(0x52), segmentServer({{0, appendCrc16(seg0)}, {1, appendCrc16(seg1)}}));
        const QString path = out.filePath(QStringLiteral("lut_unchecked.hex"));
        const QString aside = LutReadWorker::uncheckedPath(path);
        // The unchecked read is the output path with ".unchecked" appended.
        QCOMPARE(aside, path + ".unchecked");
        // An earlier file at the output path shows that a failed check leaves that file as it was.
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier file\n");
        earlier.close();

        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));
        QCOMPARE(log.results, 1);
        // The result's code is check_fail and its message starts with the problem found. The path
        // field is still the output path.
        const QString prefix = "result:check_fail|读取的 LUT 未通过表头校验：" + problem;
        QVERIFY2(log.lines.last().startsWith(prefix), qPrintable(log.lines.last()));
        QVERIFY(log.lines.last().endsWith("|" + path));
        QCOMPARE(fileBytes(path), QByteArray("earlier file\n")); // untouched
        const HexImage image = readHexFile(aside);
        // The aside file holds segment 0 exactly as served.
        QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), seg0);

        // Kept on request: it replaces the earlier file. Dropped: gone.
        QString error;
        // Keeping moves the aside file onto the output path and replaces the earlier file.
        QVERIFY(LutReadWorker::keepUncheckedRead(path, &error));
        QVERIFY(!QFile::exists(aside));
        QCOMPARE(extractHexWindow(readHexFile(path), 0x0800E800u, 0x10000), seg0);
        // A second keep fails because the aside file is gone, and its error names the aside path.
        QVERIFY(!LutReadWorker::keepUncheckedRead(path, &error));
        QVERIFY(error.contains(aside));
        // The aside file is recreated by a copy so that discarding can be shown to remove it and
        // leave the output file.
        QFile::copy(path, aside);
        LutReadWorker::discardUncheckedRead(path);
        QVERIFY(!QFile::exists(aside));
        QVERIFY(QFile::exists(path));
    }

    // A table that stores no CRCs is checked by what it holds against the sensor's health record,
    // read for it, and saved when they agree. When the record cannot be read, the table is refused
    // for that, and no file is left.
    void tableWithoutStoredCrcsChecksAgainstTheHealthRecord_data()
    {
        QTest::addColumn<bool>("recordAnswered");
        QTest::newRow("record answered") << true;
        QTest::newRow("record not answered") << false;
    }
    void tableWithoutStoredCrcsChecksAgainstTheHealthRecord()
    {
        QFETCH(bool, recordAnswered);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->update([&](SimState &s) {
            // Bytes 12 to 15 of segment 0 hold the header's tag. Setting them to 0xFF leaves a
            // table without stored CRCs.
            s.lut[0].replace(12, 4, QByteArray(4, char(0xFF)));
            // lutHealthSegment decides whether the sensor answers the request for the health
            // record.
            s.lutHealthSegment = recordAnswered;
        });
        // The row's flag is part of the file name, so the two rows write different files in the
        // shared directory.
        const QString path = out.filePath(QStringLiteral("lut_no_crc_%1.hex").arg(recordAnswered));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));
        // Without the record, the check fails for that reason and nothing is saved.
        if (!recordAnswered) {
            QVERIFY2(log.lines.last().startsWith("result:check_fail|"), qPrintable(log.lines.last()));
            QVERIFY2(log.lines.last().contains(QStringLiteral("健康记录未能读取")), qPrintable(log.lines.last()));
            QVERIFY(!QFile::exists(path));
            return;
        }
        QVERIFY2(log.lines.last().startsWith("result:success|"), qPrintable(log.lines.last()));
        // There are three 0x52 requests: segment 0, segment 1, then the health record.
        QCOMPARE(sim->requests(SimMatch::user(0x52)).size(), 3); // both segments, then the record
        QCOMPARE(extractHexWindow(readHexFile(path), 0x0800E800u, 0x10000), sim->state().lut[0]);
    }

    // Late replies of other requests against the sensor's own table: whatever the link makes of
    // them, the read-back is either the sensor's table or no file at all.
    void lateRepliesNeverSaveAnotherTable_data()
    {
        QTest::addColumn<int>("debugLateMs");
        QTest::addColumn<int>("segmentLateMs");
        QTest::addColumn<int>("gapMs"); // from the debug request's end to the read-back's start
        // Back to back, the debug frame and segment 0 arrive together and fail their CRC; with a
        // gap, the debug frame alone comes while segment 0 is read.
        QTest::newRow("a debug reply 1 s late, the read-back at once") << 1000 << 0 << 0;
        QTest::newRow("every reply 1 s late, the read-back 0.4 s after the debug request") << 1000 << 1000 << 400;
        QTest::newRow("every segment reply 0.7 s late, both CRC orders answered") << 0 << 700 << 0;
    }

    void lateRepliesNeverSaveAnotherTable()
    {
        QFETCH(int, debugLateMs);
        QFETCH(int, segmentLateMs);
        QFETCH(int, gapMs);
        SimDelaySchedule delays;
        // The debug request kind 0x41 gets one late reply.
        if (debugLateMs > 0)
            delays.insert(simRequestKind(0x41, 0), {debugLateMs});
        // Each segment's request gets four late replies, so repeated requests for the same segment
        // are late as well.
        if (segmentLateMs > 0)
            for (int segment : {0, 1})
                delays.insert(simRequestKind(0x52, segment), QVector<int>(4, segmentLateMs));
        // The scripted delays replace the sensor's reply timing.
        sim->update([&](SimState &s) { s.replyDelay = simScriptedDelays(delays); });
        // A snapshot of the sensor's table, taken before any request, is what a successful
        // read-back must equal.
        const SimState table = sim->state();
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        if (debugLateMs > 0) {
            DebugFrameInfo frame;
            QString error;
            // The client stops waiting before the delayed debug reply arrives, so that reply is
            // still to come when the read-back starts.
            QVERIFY(!client->requestDebugFrame(&frame, &error)); // gives up before the reply comes
            // A gapMs of 0 starts the read-back at once, and 400 leaves a pause.
            QThread::msleep(gapMs);
        }

        // The file name comes from the row's data tag with spaces turned into underscores, so each
        // row writes its own file.
        const QString path = out.filePath(QStringLiteral("lut_late_%1.hex").arg(QTest::currentDataTag()).replace(' ', '_'));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        QVERIFY(runToEnd(&worker, log));
        QCOMPARE(log.results, 1);
        // Either outcome passes, so the result line is printed to show which one occurred.
        qInfo().noquote() << log.lines.last();
        if (log.lines.last().startsWith("result:success|")) {
            const HexImage image = readHexFile(path);
            QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), table.lut[0]);
            QCOMPARE(extractHexWindow(image, 0x0801E800u, 0x10000), table.lut[1]);
        } else {
            QVERIFY2(!QFile::exists(path), qPrintable(log.lines.last()));
        }
        // Removes any unchecked file this row left beside the output in the shared directory.
        LutReadWorker::discardUncheckedRead(path);
    }
};

QTEST_GUILESS_MAIN(tst_LutReadWorker)
#include "tst_LutReadWorker.moc"
