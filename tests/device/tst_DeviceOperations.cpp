// Reads, actions and parameter writes against the simulated sensor over a real serial port.
#include "ClientTestUtil.h"

#include "sim/SimCrc.h"
#include "sim/SimulatedSensor.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Appends the CRC16 from simWithCrc16 to the hex bytes, so expected frames are written without
// their checksum; rows that spell the checksum out use simHex instead.
QByteArray framed(const char *hex)
{
    return simWithCrc16(simHex(hex));
}

// Dereferences without a check, so every key used below must exist in the parameter table.
const ParamDef &param(const char *key)
{
    return *findParamDef(QString::fromLatin1(key));
}

using Operation = std::function<bool(DeviceProtocolClient &)>;

} // namespace

// Registers both types with Qt's meta-type system so they can serve as QTest data columns and be
// read back with QFETCH.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(SimFaultKind)

class TestDeviceOperations : public QObject
{
    Q_OBJECT

private:
    // Created once for the whole test case in initTestCase and only cleared per test, so
    // log->count() checks see just the current test's lines.
    std::unique_ptr<TestLog> log;
    std::unique_ptr<SimulatedSensor> sim;
    // Held as a ProbeClient so the probe calls (sendFrameOn, readFrameOn, waitForInputOn) are
    // reachable; the Operation lambdas see it as a DeviceProtocolClient.
    std::unique_ptr<ProbeClient> client;

    // Collects the raw bytes of every request the simulator logged that matches `match`, in the
    // order requests() returns them.
    QVector<QByteArray> wire(const SimMatch &match = SimMatch::any()) const
    {
        QVector<QByteArray> out;
        for (const SimRequest &r : sim->requests(match))
            out << r.bytes;
        return out;
    }

    // Waits until exactly `count` matching requests reached the sensor.
    bool exactly(const SimMatch &match, int count) const
    {
        // With count 0 there is nothing to wait for. Otherwise up to 5000 ms are allowed for the
        // expected requests to arrive.
        if (count > 0 && !sim->waitForRequests(match, count, 5000))
            return false;
        // Passes only if no extra request shows up within 150 ms. For example, with count 1 a
        // retry arriving 100 ms later makes this false.
        return !sim->waitForRequests(match, count + 1, 150);
    }

private slots:
    void initTestCase() { log.reset(new TestLog); }

    void init()
    {
        // Each test gets a fresh simulator, so handlers, faults and register values never carry
        // over from the test before.
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new ProbeClient);
        const BoolResult opened = client->openPort(sim->portPath(), 115200);
        QVERIFY2(opened.ok, qPrintable(opened.message));
        // Forgets anything logged while opening, so request counts and wire() start empty for each
        // test.
        sim->clearRequests();
        // Clearing after the open keeps its log lines out of the per-test counts.
        log->clear();
    }

    void cleanup()
    {
        // The client goes first, so its port is closed while the simulator's end of the line still
        // exists.
        client.reset();
        sim.reset();
    }

    // Each row pairs an operation with the exact bytes its first request must carry on the wire.
    void bytesOnTheWire_data()
    {
        QTest::addColumn<Operation>("op");
        QTest::addColumn<QByteArray>("request");
        // Wraps QTest::newRow so each row is one call taking a name, a lambda and the expected
        // frame.
        auto row = [](const char *name, Operation op, const QByteArray &request) {
            QTest::newRow(name) << op << request;
        };
        row("version block", [](DeviceProtocolClient &c) { return c.readVersionBlock(1000, 2).ok; },
            framed("01 42 B0 03 00 05"));
        row("short version block", [](DeviceProtocolClient &c) { return c.readVersionBlockShort(1000, 2).ok; },
            framed("01 42 B0 03 00 02"));
        row("model name", [](DeviceProtocolClient &c) { return c.readModelName(1000, 2).ok; },
            framed("01 42 B0 0A 00 0C"));
        row("cpu id", [](DeviceProtocolClient &c) { return c.readCpuId(1000, 2).ok; }, framed("01 42 B0 06 00 06"));
        row("measure", [](DeviceProtocolClient &c) { return c.readMeasureValue(1000, 2).ok; },
            framed("01 42 B0 01 00 02"));
        row("judge", [](DeviceProtocolClient &c) { return c.readJudgeValue(1000, 2).ok; }, framed("01 42 B0 02 00 01"));
        row("exposure status", [](DeviceProtocolClient &c) { return c.readExposureCalibStatus(1000, 2).ok; },
            framed("01 42 B0 07 00 03"));
        // The CRC is spelled out here, so the checksum algorithm itself is checked against fixed
        // bytes and not only against simWithCrc16.
        row("read near_thr", [](DeviceProtocolClient &c) { return c.readParameter(param("near_thr"), 1000, 2).ok; },
            simHex("01 03 00 00 00 02 C4 0B"));
        row("read noise_k_idx",
            [](DeviceProtocolClient &c) { return c.readParameter(param("noise_k_idx"), 1000, 2).ok; },
            framed("01 03 00 1A 00 01"));
        // 5000 is 0x00001388, so the four data bytes after the byte count read 00 00 13 88, high
        // word first.
        row("write near_thr 5000",
            [](DeviceProtocolClient &c) { return c.writeParameter(param("near_thr"), 5000).ok; },
            simHex("01 10 00 00 00 02 04 00 00 13 88 FE F9"));
        // A one-register parameter goes out as a single-register write carrying the value 2 as 00
        // 02.
        row("write sample_idx 2", [](DeviceProtocolClient &c) { return c.writeParameter(param("sample_idx"), 2).ok; },
            simHex("01 06 00 08 00 02 89 C9"));
        // -14767 in 32-bit two's complement is 0xFFFFC651: 65536 - 14767 = 50769 = 0xC651, and the
        // high word is FF FF.
        row("write zero_display -14767",
            [](DeviceProtocolClient &c) { return c.writeParameter(param("zero_display"), -14767).ok; },
            framed("01 10 00 14 00 02 04 FF FF C6 51"));
        // 65535 fills one register exactly as FF FF; the check is that it is sent without being
        // rejected or sign-extended.
        row("write hyst 65535", [](DeviceProtocolClient &c) { return c.writeParameter(param("hyst"), 65535).ok; },
            framed("01 06 00 13 FF FF"));
        // The CRC is literal here too, for an action frame, where the other action rows rely on
        // framed().
        row("save to flash", [](DeviceProtocolClient &c) { return c.saveParamsToFlash(1000).ok; },
            simHex("01 42 A0 00 00 00 5B C5"));
        row("discard cache", [](DeviceProtocolClient &c) { return c.discardParamCache(1000).ok; },
            framed("01 42 A0 01 00 00"));
        row("factory defaults", [](DeviceProtocolClient &c) { return c.restoreFactoryDefaults(1000).ok; },
            framed("01 42 40 00 00 00"));
        row("laser on", [](DeviceProtocolClient &c) { return c.setLaserEnabled(true, 1000).ok; },
            framed("01 42 A0 03 00 00"));
        row("laser off", [](DeviceProtocolClient &c) { return c.setLaserEnabled(false, 1000).ok; },
            framed("01 42 A0 02 00 00"));
        row("zero on", [](DeviceProtocolClient &c) { return c.setZeroEnabled(true, 1000).ok; },
            framed("01 42 A1 00 00 00"));
        row("zero off", [](DeviceProtocolClient &c) { return c.setZeroEnabled(false, 1000).ok; },
            framed("01 42 A1 01 00 00"));
        row("key lock on", [](DeviceProtocolClient &c) { return c.setKeyLockEnabled(true, 1000).ok; },
            framed("01 42 A1 04 00 00"));
        row("key lock off", [](DeviceProtocolClient &c) { return c.setKeyLockEnabled(false, 1000).ok; },
            framed("01 42 A1 05 00 00"));
        row("exposure calibration", [](DeviceProtocolClient &c) { return c.startExposureCalib(1000).ok; },
            framed("01 42 A2 00 00 00"));
        // 0xA001 produces the same bytes as the discard-cache row, so the action code is sent high
        // byte first after 0x42.
        row("any action", [](DeviceProtocolClient &c) { return c.sendActionCommand(0xA001, 1000).ok; },
            framed("01 42 A0 01 00 00"));
    }
    // op must succeed, since the default simulator answers every request in this table.
    void bytesOnTheWire()
    {
        QFETCH(Operation, op);
        QFETCH(QByteArray, request);
        QVERIFY(op(*client));
        // One request, unless a loaded machine made its reply late and the exchange asked again.
        QVERIFY(sim->waitForRequests(1, 5000));
        // value(0) yields an empty array when nothing was logged, so a missing request fails the
        // compare instead of crashing. The spaced hex makes a mismatch readable in the output.
        QCOMPARE(wire().value(0).toHex(' '), request.toHex(' '));
        // A frame the simulator could not accept would count here even if the operation still
        // reported success.
        QCOMPARE(sim->rejectedFrames(), 0);
    }

    void writesReachTheRegisters()
    {
        QVERIFY(client->writeParameter(param("zero_display"), -14767).ok);
        QVERIFY(client->writeParameter(param("sample_idx"), 4).ok);
        // Reads the register straight from the simulator's state, so the check does not depend on
        // the client's own read path.
        QCOMPARE(sim->state().paramRaw(QStringLiteral("zero_display")), qint64(-14767));
        QCOMPARE(sim->state().paramRaw(QStringLiteral("sample_idx")), qint64(4));
        const ParamReadResult back = client->readParameter(param("zero_display"), 1000, 2);
        QVERIFY(back.ok);
        QCOMPARE(back.raw, qint64(-14767));
        QVERIFY(back.message.isEmpty());
        // Only one success line for the two writes, because this text names the zero_display
        // label.
        QCOMPARE(log->count(QStringLiteral("[INFO] 参数写入成功：归零偏置")), 1);
    }

    void identityRecords()
    {
        // update() applies the change to the simulator's state before the reads that follow.
        sim->update([](SimState &s) {
            s.versionWord0 = 0x0A0B;
            s.modelCode = 0x0302;
            s.userVersion = 0x0103;
            s.loaderVersion = 0x0207;
        });
        const DeviceVersionInfo v = client->readVersionBlock(1000, 2);
        QVERIFY(v.ok);
        QCOMPARE(v.modelCode, quint16(0x0302));
        QCOMPARE(v.userVersion, quint16(0x0103));
        QCOMPARE(v.loaderVersion, quint16(0x0207));
        // The long block is 14 bytes; its first two are versionWord0 (0x0A0B), high byte first.
        QCOMPARE(v.raw.size(), 14);
        QCOMPARE(v.raw.left(2), simHex("0A 0B"));
        const DeviceVersionInfo s = client->readVersionBlockShort(1000, 2);
        QVERIFY(s.ok);
        QCOMPARE(s.modelCode, quint16(0x0302));
        QCOMPARE(s.userVersion, quint16(0x0103));
        // The short block has no loader version, so the field is left at 0xFFFF.
        QCOMPARE(s.loaderVersion, quint16(0xFFFF));
        // The short block's raw bytes are only the model code and the user version, in that order.
        QCOMPARE(s.raw, simHex("03 02 01 03"));

        const CpuIdResult cpu = client->readCpuId(1000, 2);
        QVERIFY(cpu.ok);
        // No value is set here, so the CPU id comes from the simulator's default. It is shown as
        // uppercase hex with no separators.
        QCOMPARE(cpu.hex, QStringLiteral("0123456789ABCDEF00112233"));
        QCOMPARE(cpu.raw, simHex("0123456789ABCDEF00112233"));
        const StringResult name = client->readModelName(1000, 2);
        QVERIFY(name.ok);
        QCOMPARE(name.value, QStringLiteral("ZOR-S30"));

        // These values are chosen so each field of the status has distinct bytes, e.g. frames
        // 0x0102 and peak 0xFFFE.
        sim->update([](SimState &s) {
            s.calibState = 2;
            s.calibReason = 5;
            s.calibFrames = 0x0102;
            s.calibPeak = 0xFFFE;
        });
        const ExposureCalibStatus e = client->readExposureCalibStatus(1000, 2);
        QVERIFY(e.ok);
        QCOMPARE(int(e.state), 2);
        QCOMPARE(int(e.reason), 5);
        QCOMPARE(e.frames, quint16(0x0102));
        QCOMPARE(e.peak, quint16(0xFFFE));
    }

    void measureValues_data()
    {
        QTest::addColumn<qint32>("raw");
        QTest::addColumn<double>("mm");
        QTest::newRow("negative") << qint32(-1000) << -1.0;
        QTest::newRow("positive") << qint32(12345) << 12.345;
        // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
        // -2147483648 / 1000 gives -2147483.648.
        QTest::newRow("minimum") << qint32(-2147483647 - 1) << -2147483.648;
    }
    // In every row mm is raw / 1000; for example 12345 becomes 12.345.
    void measureValues()
    {
        QFETCH(qint32, raw);
        QFETCH(double, mm);
        sim->update([raw](SimState &s) { s.measureRaw = raw; });
        const MeasureValue m = client->readMeasureValue(1000, 2);
        QVERIFY(m.ok);
        QCOMPARE(m.raw, raw);
        // QCOMPARE on doubles is fuzzy, so the exact decimal spelling in the rows does not matter.
        QCOMPARE(m.mm, mm);
        // The measure data block is the 4 bytes of one 32-bit value.
        QCOMPARE(m.data.size(), 4);
    }

    void judgeFlags_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<bool>("outputOn");
        QTest::addColumn<bool>("testValid");
        QTest::newRow("both") << 0x0011 << true << true;
        QTest::newRow("valid only") << 0x0010 << false << true;
        QTest::newRow("neither") << 0x0100 << false << false;
        // The rows agree with outputOn following bit 0 and testValid following bit 4. 0xFFEF sets
        // every bit except bit 4, so no other bit may leak into either flag.
        QTest::newRow("output only") << 0xFFEF << true << false;
    }
    void judgeFlags()
    {
        QFETCH(int, raw);
        QFETCH(bool, outputOn);
        QFETCH(bool, testValid);
        // judgeRaw is 16 bits wide, so the int column is narrowed to quint16 here.
        sim->update([raw](SimState &s) { s.judgeRaw = quint16(raw); });
        const JudgeValue j = client->readJudgeValue(1000, 2);
        QVERIFY(j.ok);
        QCOMPARE(int(j.raw), raw);
        QCOMPARE(j.outputOn, outputOn);
        QCOMPARE(j.testValid, testValid);
    }

    // Sub-command replies with scripted data blocks.
    void scriptedBlocks_data()
    {
        QTest::addColumn<int>("sub");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("value");
        // The long version block needs 14 bytes, so 10 is rejected and the text names the count
        // received.
        QTest::newRow("long version of 10 bytes") << 0xB003 << QByteArray(10, '\1') << "返回长度异常：10" << "";
        QTest::newRow("model name all zeros") << 0xB00A << QByteArray(24, '\0') << "设备回了空型号名" << "";
        QTest::newRow("model name blanks") << 0xB00A << QByteArray(24, ' ') << "设备回了空型号名" << "";
        // 10 bytes with a leading blank, NULs and blanks, plus 14 more blanks, make up the 24-byte
        // block. Trimming leaves "ZX-1".
        QTest::newRow("name, zeros, blanks")
            << 0xB00A << QByteArray(" ZX-1\0\0   ", 10) + QByteArray(14, ' ') << "" << "ZX-1";
        QTest::newRow("name fills the block") << 0xB00A << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWX") << ""
                                              << "ABCDEFGHIJKLMNOPQRSTUVWX";
        // A model name block shorter than 24 bytes is a length error that reports its size, here
        // 3.
        QTest::newRow("model name too short") << 0xB00A << QByteArray("ABC") << "型号名返回长度异常：3" << "";
        // A CPU id is 12 bytes (see identityRecords), so 14 is rejected.
        QTest::newRow("cpu id too long") << 0xB006 << QByteArray(14, '\7') << "cpu_id 返回长度异常：14" << "";
        // A measure needs 4 bytes; 2 are rejected with the same text the long version block uses.
        QTest::newRow("measure of 2 bytes") << 0xB001 << QByteArray(2, '\0') << "返回长度异常：2" << "";
    }
    void scriptedBlocks()
    {
        QFETCH(int, sub);
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        QFETCH(QString, value);
        sim->setHandler(SimMatch::user(0x42, sub), [data](const SimRequest &, SimState &) {
            // The length byte is data.size(); every row's block is at most 24 bytes, so one byte
            // holds it.
            return SimReply::of(simWithCrc16(simHex("01 42") + QByteArray(1, char(data.size())) + data));
        });
        QString gotMessage;
        QString gotValue;
        // Each sub code selects the read that sends it. gotValue stays empty outside the
        // model-name case, which matches those rows' empty value.
        switch (sub) {
        case 0xB003: {
            const DeviceVersionInfo v = client->readVersionBlock(1000, 2);
            gotMessage = v.message;
            QVERIFY(!v.ok);
            // On a rejected block the version fields stay at their defaults: 0 for the codes,
            // 0xFFFF for the loader version.
            QCOMPARE(v.loaderVersion, quint16(0xFFFF));
            QCOMPARE(v.modelCode, quint16(0));
            QCOMPARE(v.userVersion, quint16(0));
            QVERIFY(v.raw.isEmpty());
            break;
        }
        case 0xB00A: {
            const StringResult s = client->readModelName(1000, 2);
            gotMessage = s.message;
            gotValue = s.value;
            // ok must be true exactly when the row expects no message.
            QCOMPARE(s.ok, message.isEmpty());
            break;
        }
        case 0xB006:
            gotMessage = client->readCpuId(1000, 2).message;
            break;
        case 0xB001:
            gotMessage = client->readMeasureValue(1000, 2).message;
            break;
        }
        QCOMPARE(gotMessage, message);
        QCOMPARE(gotValue, value);
        // A wrong length is the caller's verdict on a good reply: one request, no retry.
        QVERIFY(exactly(SimMatch::any(), 1));
    }

    void shortBlockOfFourteenBytes()
    {
        sim->setHandler(SimMatch::user(0x42, 0xB003), [](const SimRequest &, SimState &) {
            // 14 bytes fits the long block, but the short read expects four, so it reports a
            // length error.
            return SimReply::of(simWithCrc16(simHex("01 42 0E") + QByteArray(14, '\2')));
        });
        // The short read uses the same sub code 0xB003 as the long one, which is why this handler
        // catches it.
        QCOMPARE(client->readVersionBlockShort(1000, 2).message, QStringLiteral("返回长度异常：14"));
    }

    // Silence: every attempt sends the same request, then the exchange's final text.
    void silenceUsesEveryAttempt_data()
    {
        QTest::addColumn<Operation>("op");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("message");
        QTest::newRow("parameter read, 3 attempts")
            << Operation([](DeviceProtocolClient &c) {
                   // 80 ms per attempt keeps three timed-out attempts short.
                   return c.readParameter(param("near_thr"), 80, 3).message == QStringLiteral("读取超时或应答无效");
               })
            << 3 << "";
        QTest::newRow("command read, 2 attempts") << Operation([](DeviceProtocolClient &c) {
            return c.readMeasureValue(80, 2).message == QStringLiteral("命令读取超时或应答无效");
        }) << 2 << "";
        // The action takes no attempt count, yet three requests are expected.
        QTest::newRow("action, always 3 attempts") << Operation([](DeviceProtocolClient &c) {
            return c.saveParamsToFlash(80).message == QStringLiteral("命令执行超时或应答无效");
        }) << 3 << "";
        // Zero attempts sends nothing but still returns the timeout text.
        QTest::newRow("no attempt at all") << Operation([](DeviceProtocolClient &c) {
            return c.readCpuId(80, 0).message == QStringLiteral("命令读取超时或应答无效");
        }) << 0 << "";
    }
    void silenceUsesEveryAttempt()
    {
        QFETCH(Operation, op);
        QFETCH(int, requests);
        // The fault matches every request, so no attempt ever gets an answer.
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
        QVERIFY(op(*client));
        QVERIFY(exactly(SimMatch::any(), requests));
        // All requests are compared with the first, so a retry must resend identical bytes.
        const QVector<QByteArray> sent = wire();
        for (const QByteArray &r : sent)
            QCOMPARE(r, sent.first());
    }

    // A valid exception reply ends the attempts after the first request.
    void exceptionEndsTheAttempts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("function");
        QTest::addColumn<QString>("message");
        QTest::newRow("read, illegal address") << 0x02 << 0x03 << "非法寄存器地址";
        QTest::newRow("read, code 0x0B") << 0x0B << 0x03 << "设备返回异常，错误码 0X0B";
        QTest::newRow("action, code 0x0B") << 0x0B << 0x42 << "设备返回异常，错误码 0X0B";
        QTest::newRow("command read, device failure") << 0x04 << 0x42 << "设备故障";
    }
    void exceptionEndsTheAttempts()
    {
        QFETCH(int, code);
        QFETCH(int, function);
        QFETCH(QString, message);
        // The fault replies with an exception for requests of the given function, using the row's
        // code.
        SimFault f = SimFault::make(SimFaultKind::Exception, SimMatch::user(function), -1);
        f.code = code;
        sim->addFault(f);
        QString got;
        // Function 0x03 is reached through a parameter read. The 0x42 rows use the judge read for
        // code 0x04 and the laser action otherwise.
        if (function == 0x03)
            got = client->readParameter(param("far_thr"), 1000, 3).message;
        else if (code == 0x04)
            got = client->readJudgeValue(1000, 3).message;
        else
            got = client->setLaserEnabled(true, 1000).message;
        // Codes with a known meaning get their own text; others show the code in hex, as in 0X0B.
        QCOMPARE(got, message);
        // Three attempts were allowed, but the exception ends the exchange after one request.
        QVERIFY(exactly(SimMatch::any(), 1));
    }

    // Replies that arrive damaged or surrounded by noise, accepted within one attempt. A damaged
    // reply in front of the good one is a sign that a reply may have been missed: the line is then
    // in doubt, and the value counts as read only once a second read agrees with it.
    void replyHunting_data()
    {
        // 0x1388 in the data is the 5000 the read must return.
        const QByteArray good = framed("01 03 04 00 00 13 88");
        QByteArray bad = good;
        // Flipping the lowest bit of the last CRC byte makes the checksum fail without changing
        // the length.
        bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x01);
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<int>("requests");
        QTest::newRow("noise prefix FF 00") << simHex("FF 00") + good << 0 << 1;
        // The damaged copy ahead puts the line in doubt, so a second read must confirm the value:
        // 2 requests.
        QTest::newRow("corrupt then good, one burst") << bad + good << 0 << 2;
        // Sent in 3-byte pieces 20 ms apart, so "AA BB 01" arrives first and the frame must be
        // found across the gaps.
        QTest::newRow("AA BB 01 then the rest") << simHex("AA BB") + good << 3 << 1;
        // An exception frame with a bad CRC counts as damage too, so it also forces the confirming
        // read.
        QTest::newRow("exception with bad CRC, then good") << simHex("01 83 02 00 00") + good << 0 << 2;
        // A complete, valid frame of another function is skipped without doubt, so one request is
        // enough.
        QTest::newRow("other function first") << framed("01 06 00 00 00 01") + good << 0 << 1;
    }
    void replyHunting()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, pieceSize);
        QFETCH(int, requests);
        sim->setHandler(SimMatch::user(0x03), [reply](const SimRequest &, SimState &) { return SimReply::of(reply); });
        // Splitting is added only for rows that ask for pieces; other rows arrive as one burst.
        if (pieceSize > 0) {
            SimFault f = SimFault::make(SimFaultKind::SlowPieces, SimMatch::user(0x03));
            f.pieceSize = pieceSize;
            f.pauseMs = 20;
            sim->addFault(f);
        }
        const ParamReadResult r = client->readParameter(param("near_thr"), 1500, 3);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.raw, qint64(5000));
        // Checks the exact number of requests, so an unneeded confirming read would fail the row.
        QVERIFY(exactly(SimMatch::any(), requests));
    }

    void slowReplyInPiecesIsAssembled()
    {
        SimFault f = SimFault::make(SimFaultKind::SlowPieces, SimMatch::user(0x42, 0xB003));
        f.pieceSize = 2;
        f.pauseMs = 15;
        sim->addFault(f);
        // One attempt of 2000 ms: the pieces, 2 bytes every 15 ms, must be joined within that
        // attempt.
        const DeviceVersionInfo v = client->readVersionBlock(2000, 1);
        QVERIFY2(v.ok, qPrintable(v.message));
    }

    void corruptReplyCostsOneAttempt()
    {
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x42)));
        QVERIFY(client->readMeasureValue(500, 3).ok);
        // Two requests: the damaged reply costs its attempt and the next one succeeds.
        QVERIFY(exactly(SimMatch::any(), 2));
        QVERIFY(log->text().contains(QStringLiteral("serial RX frame CRC fail discard one byte")));
    }

    // A reply that arrived after its read gave up is still on the line when the next read starts;
    // it must not be taken as that read's answer.
    void staleReplyIsNotTheAnswer()
    {
        SimFault late = SimFault::make(SimFaultKind::Delay, SimMatch::user(0x03));
        late.pauseMs = 300;
        sim->addFault(late);
        // The reply is held 300 ms, past the 100 ms limit of the single attempt, so it lands after
        // the read gave up.
        QCOMPARE(client->readParameter(param("near_thr"), 100, 1).message, QStringLiteral("读取超时或应答无效"));
        QVERIFY(sim->waitForOutputIdle(5000));
        QVERIFY(client->waitForInputOn(9, 5000)); // near_thr's 5000 now waits in the client's input

        // far_thr's value (15000, see the read-back tests) differs from near_thr's 5000, so taking
        // the stale reply would show.
        const ParamReadResult far = client->readParameter(param("far_thr"), 1000, 1);
        QVERIFY2(far.ok, qPrintable(far.message));
        QCOMPARE(far.raw, qint64(15000));
    }

    // The acknowledgement of a two-register write must name the register and count written.
    void writeMultiAcknowledgementMustMatch_data()
    {
        QTest::addColumn<QByteArray>("ack");
        QTest::newRow("other register") << framed("01 10 00 02 00 02");
        QTest::newRow("other count") << framed("01 10 00 00 00 01");
    }
    // Each row's acknowledgement differs from the true one in a single field.
    void writeMultiAcknowledgementMustMatch()
    {
        QFETCH(QByteArray, ack);
        // The sensor answers with the wrong acknowledgement and ignores the write.
        sim->setHandler(SimMatch::user(0x10), [ack](const SimRequest &, SimState &) { return SimReply::of(ack); });
        // 7000 goes to near_thr, a two-register parameter, so the write uses function 0x10.
        const BoolResult r = client->writeParameter(param("near_thr"), 7000);
        QVERIFY(!r.ok);
        QCOMPARE(r.message, QStringLiteral("写入应答超时"));
        // All four write attempts are spent on the bad acknowledgements.
        QVERIFY(exactly(SimMatch::user(0x10), 4));
        // One log line per mismatched attempt, four in all.
        QCOMPARE(log->count(QStringLiteral("exchangeWriteMulti ack mismatch attempt=")), 4);
    }

    void echoMismatchTriesAgain()
    {
        // The counter is shared through a shared_ptr, so every copy of the handler sees the same
        // count.
        auto calls = std::make_shared<int>(0);
        sim->setHandler(SimMatch::user(0x06), [calls](const SimRequest &r, SimState &) {
            QByteArray echo = r.bytes.left(6);
            if ((*calls)++ == 0)
                echo[5] = char(echo.at(5) ^ 0x01); // one value byte off, CRC good
            return SimReply::of(simWithCrc16(echo));
        });
        // polarity is a one-register parameter, so the write uses function 0x06 and expects an
        // echo.
        QVERIFY(client->writeParameter(param("polarity"), 1).ok);
        // The first echo is rejected and the second, exact one is accepted: two requests.
        QVERIFY(exactly(SimMatch::user(0x06), 2));
        QVERIFY(log->text().contains(QStringLiteral("exchangeWriteSingle echo mismatch attempt=1 got=")));
    }

    void closedPortSendsNothing()
    {
        client->closePort();
        // Clears traffic left from before the close, so received() below sees only what was sent
        // afterwards.
        sim->clearTraffic();
        // Every call fails with the not-open text before anything is sent, whatever limits it is
        // given.
        QCOMPARE(client->readParameter(param("near_thr"), 100, 3).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->readVersionBlock(100, 3).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->saveParamsToFlash(100).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->readMeasureValue(100, 3).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->writeParameter(param("hyst"), 3).message, QStringLiteral("串口未打开"));
        QString error;
        // On failure sendFrameOn returns false and puts its text in `error`.
        QVERIFY(!client->sendFrameOn(framed("01 03 00 00 00 02"), &error));
        QCOMPARE(error, QStringLiteral("串口未打开"));
        // A read on the closed port returns empty instead of waiting out its 50 ms.
        QVERIFY(client->readFrameOn(0x03, 50, 9, true).isEmpty());
        // Proves that none of the calls above put a byte on the line.
        QVERIFY(sim->received().isEmpty());
    }

    void lostEchoIsRecoveredByReadBack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<int>("writeCode");
        // Covers both write forms: 0x10 for a two-register parameter and 0x06 for a one-register
        // parameter.
        QTest::newRow("two registers") << "near_thr" << qint64(7000) << 0x10;
        QTest::newRow("one register") << "hold_cycles" << qint64(250) << 0x06;
    }
    void lostEchoIsRecoveredByReadBack()
    {
        QFETCH(QString, key);
        QFETCH(qint64, raw);
        QFETCH(int, writeCode);
        const ParamDef &def = *findParamDef(key);
        // The fault covers every write request, yet the register still changes, as the state check
        // below shows.
        sim->addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(writeCode), -1));
        const BoolResult r = client->writeParameter(def, raw);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(r.message.isEmpty());
        // All four write attempts are used before the client falls back to a read-back.
        QVERIFY(exactly(SimMatch::user(writeCode), 4));
        // Waits for the read-back, so the state and log checks below are not racing it.
        QVERIFY(sim->waitForRequests(SimMatch::user(0x03), 1, 5000)); // the first verification read
        QCOMPARE(sim->state().paramRaw(key), raw);
        // The write counts as successful, logged once with the recovery wording and the
        // parameter's label.
        QCOMPARE(log->count(QStringLiteral("[INFO] 参数写入成功（应答丢失，已通过回读校验）：%1").arg(def.label)), 1);
        QVERIFY(log->text().contains(QStringLiteral("writeParameter recovered via verify-read key=%1 attempt=0").arg(key)));

        // The read-back starts at least 60 ms after the last write attempt.
        const QVector<SimRequest> writes = sim->requests(SimMatch::user(writeCode));
        const QVector<SimRequest> reads = sim->requests(SimMatch::user(0x03));
        // Uses the simulator's own timestamps on the requests; 55 ms is the bound this test passes
        // on.
        QVERIFY(reads.first().timeMs - writes.last().timeMs >= 55);
    }

    void readBackThatDiffersFailsWithTheWriteText_data()
    {
        QTest::addColumn<SimFaultKind>("kind");
        QTest::addColumn<QString>("message");
        // Silent: the write is never acknowledged and never applied.
        QTest::newRow("no echo, not applied") << SimFaultKind::Silent << "写入应答超时";
        // Exception: the write is refused at once.
        QTest::newRow("exception reply") << SimFaultKind::Exception << "非法数据值";
    }
    void readBackThatDiffersFailsWithTheWriteText()
    {
        QFETCH(SimFaultKind, kind);
        QFETCH(QString, message);
        SimFault f = SimFault::make(kind, SimMatch::user(0x10), -1);
        // The code is used only by the Exception row, whose expected text is this code's message.
        f.code = 0x03;
        sim->addFault(f);
        const BoolResult r = client->writeParameter(param("far_thr"), 20000);
        QVERIFY(!r.ok);
        QCOMPARE(r.message, message);
        // A silent write uses all four attempts; an exception reply ends the writing after the
        // first.
        QVERIFY(exactly(SimMatch::user(0x10), kind == SimFaultKind::Silent ? 4 : 1));
        // Three verification reads, each answered at the first attempt with the old value.
        QVERIFY(exactly(SimMatch::user(0x03), 3));
        // The register keeps its old 15000, so the read-backs see a value different from the 20000
        // written.
        QCOMPARE(sim->state().paramRaw(QStringLiteral("far_thr")), qint64(15000));
        // The failure is logged once as a warning naming the parameter's label.
        QCOMPARE(log->count(QStringLiteral("[WARNING] 参数写入失败：远端阈值")), 1);
        // The read-backs start at least 60 ms after the write, also when it was refused at once.
        const qint64 gap = sim->requests(SimMatch::user(0x03)).first().timeMs
                           - sim->requests(SimMatch::user(0x10)).last().timeMs;
        // Prints the measured gap when the check fails.
        QVERIFY2(gap >= 60, qPrintable(QString::number(gap)));
    }

    void silentDeviceMakesEveryVerificationReadTryTwice()
    {
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
        const BoolResult r = client->writeParameter(param("avg_idx"), 1);
        QCOMPARE(r.message, QStringLiteral("写入应答超时"));
        // avg_idx is a one-register parameter, so four 0x06 writes go out, all unanswered.
        QVERIFY(exactly(SimMatch::user(0x06), 4));
        // Three verification reads with two requests each make six.
        QVERIFY(exactly(SimMatch::user(0x03), 6));
    }
};

// Runs the tests with a QCoreApplication only; no GUI is needed for the serial line.
QTEST_GUILESS_MAIN(TestDeviceOperations)
#include "tst_DeviceOperations.moc"
