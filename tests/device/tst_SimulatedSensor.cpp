// The simulated sensor checked byte for byte through a real QSerialPort on its pseudo-terminal.
#include "sim/SimCrc.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"
#include "support/SerialTestUtil.h"

#include <QProcess>
#include <QSerialPort>
#include <QtTest>

#include <memory>

// Registers SimFaultKind with Qt's meta-type system so faults_data can use it as a column type.
Q_DECLARE_METATYPE(SimFaultKind)

namespace {
// Appends the CRC-16 trailer to bytes written in hex, so one helper builds both the requests and
// the exact replies they are compared with.
QByteArray req(const char *hex) { return simWithCrc16(simHex(hex)); }
// Renders bytes as upper-case hex separated by spaces, such as 01 03 00 13, so a failed QCOMPARE
// prints readable strings.
QString dump(const QByteArray &b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }
} // namespace

class TestSimulatedSensor : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<QSerialPort> port;

    // Sends a request on the test port and waits for count bytes; callers pass a short timeout
    // where no answer is expected, so the empty result comes back quickly.
    QByteArray ask(const QByteArray &request, int count, int timeoutMs = 1000)
    {
        return transact(*port, request, count, timeoutMs);
    }

private slots:
    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        port.reset(new QSerialPort);
        QVERIFY2(openTestPort(*port, sim->portPath()), qPrintable(port->errorString()));
    }

    void cleanup()
    {
        port.reset();
        sim.reset();
    }

    // Pins the checksum routines against fixed inputs.
    void checksums()
    {
        QCOMPARE(simCrc16("123456789"), quint16(0x4B37));
        // An empty input yields the CRC's starting value, 0xFFFF.
        QCOMPARE(simCrc16(QByteArray()), quint16(0xFFFF));
        QCOMPARE(simCrc32("123456789"), quint32(0xCBF43926));
        QCOMPARE(dump(req("01 03 00 00 00 02")), QStringLiteral("01 03 00 00 00 02 C4 0B"));
        QCOMPARE(dump(req("01 42 A0 00 00 00")), QStringLiteral("01 42 A0 00 00 00 5B C5"));
        // A CRC appended high byte first checks out only when the check is given the same order.
        QVERIFY(simCrc16Ok(simWithCrc16("abc", true), true));
        QVERIFY(!simCrc16Ok(simWithCrc16("abc", true), false));
    }

    // Request (without CRC) -> the whole expected answer (without CRC; "echo" = the request itself).
    void modbusReplies_data()
    {
        // Each row gives a request without CRC and the whole reply without CRC; the literal echo
        // means the reply is the framed request itself.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("read near_thr") << simHex("01 03 00 00 00 02") << simHex("01 03 04 00 00 13 88");
        QTest::newRow("read hyst") << simHex("01 03 00 13 00 01") << simHex("01 03 02 00 64");
        QTest::newRow("read noise_k_idx") << simHex("01 03 00 1A 00 01") << simHex("01 03 02 00 06");
        // Exceptions come back as the function code with its top bit set plus one code byte: 02
        // for an address past the registers, 03 for a bad count or value.
        QTest::newRow("read past registers") << simHex("01 03 00 1B 00 02") << simHex("01 83 02");
        QTest::newRow("read zero count") << simHex("01 03 00 00 00 00") << simHex("01 83 03");
        QTest::newRow("write hyst") << simHex("01 06 00 13 00 C8") << QByteArray("echo");
        QTest::newRow("write filter below min") << simHex("01 06 00 12 00 00") << simHex("01 86 03");
        QTest::newRow("write past registers") << simHex("01 06 00 30 00 01") << simHex("01 86 02");
        QTest::newRow("jump register, wrong guard") << simHex("01 06 00 3C 12 34") << simHex("01 86 03");
        // FF FF C6 51 is 0xFFFFC651, which is -14767 as a signed 32-bit value and is accepted; one
        // less, C6 50, is out of range.
        QTest::newRow("write zero_display -14767")
            << simHex("01 10 00 14 00 02 04 FF FF C6 51") << simHex("01 10 00 14 00 02");
        QTest::newRow("write zero_display out of range")
            << simHex("01 10 00 14 00 02 04 FF FF C6 50") << simHex("01 90 03");
        // The byte count says 02, while two registers need 4 bytes.
        QTest::newRow("write byte count mismatch")
            << simHex("01 10 00 00 00 02 02 00 00") << simHex("01 90 03");
        QTest::newRow("version long")
            << simHex("01 42 B0 03 00 05")
            << simHex("01 42 0E 00 01 03 01 01 02 00 00 00 00 00 00 01 05");
        QTest::newRow("version short") << simHex("01 42 B0 03 00 02") << simHex("01 42 04 03 01 01 02");
        // 0x0C registers are 24 bytes, so the byte count is 0x18 and the name is padded with zero
        // bytes to 24.
        QTest::newRow("model name")
            << simHex("01 42 B0 0A 00 0C")
            << simHex("01 42 18") + QByteArray("ZOR-S30").leftJustified(24, '\0');
        QTest::newRow("cpu id") << simHex("01 42 B0 06 00 06") << simHex("01 42 0C 01 23 45 67 89 AB CD EF 00 11 22 33");
        // Most reads return a byte count of twice the register count; two registers give 04 here,
        // and the value 00 00 30 39 is 12345.
        QTest::newRow("measure") << simHex("01 42 B0 01 00 02") << simHex("01 42 04 00 00 30 39");
        QTest::newRow("judge") << simHex("01 42 B0 02 00 01") << simHex("01 42 02 00 10");
        QTest::newRow("exposure status") << simHex("01 42 B0 07 00 03") << simHex("01 42 06 00 00 00 00 00 00");
        QTest::newRow("unknown read") << simHex("01 42 B0 FF 00 01") << simHex("01 C2 02");
        // Actions, known or not, are answered by echoing the request.
        QTest::newRow("save action") << simHex("01 42 A0 00 00 00") << QByteArray("echo");
        QTest::newRow("unknown action") << simHex("01 42 12 34 00 00") << QByteArray("echo");
    }

    void modbusReplies()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        const QByteArray framed = simWithCrc16(request);
        const QByteArray expected = reply == "echo" ? framed : simWithCrc16(reply);
        QCOMPARE(dump(ask(framed, expected.size())), dump(expected));
        // Waiting for the simulator to finish writing, then 20 ms more, gives any extra byte time
        // to show up before the check below.
        QVERIFY(sim->waitForOutputIdle(1000));
        QTest::qWait(20);
        QCOMPARE(port->bytesAvailable(), qint64(0)); // nothing beyond the answer
        // Exactly one request is logged, with its bytes as sent.
        const QVector<SimRequest> log = sim->requests();
        QCOMPARE(log.size(), 1);
        QCOMPARE(dump(log.first().bytes), dump(framed));
    }

    void writesReachRamAndFlash()
    {
        // A write changes the RAM value only; Flash keeps 100 until the save.
        QCOMPARE(ask(req("01 06 00 13 00 C8"), 8).size(), 8);
        QCOMPARE(sim->state().paramRaw("hyst"), qint64(200));
        QCOMPARE(sim->state().flashParamRaw("hyst"), qint64(100));
        QCOMPARE(ask(req("01 42 A0 00 00 00"), 8).size(), 8); // save to Flash
        QCOMPARE(sim->state().flashParamRaw("hyst"), qint64(200));
        // Writing FF FF FF FF to near_thr reads back as -1.
        QCOMPARE(ask(req("01 10 00 00 00 02 04 FF FF FF FF"), 8), req("01 10 00 00 00 02"));
        QCOMPARE(sim->state().paramRaw("near_thr"), qint64(-1));
        // Reloading from Flash restores near_thr to 5000 but keeps hyst at 200, because hyst was
        // saved before.
        QCOMPARE(ask(req("01 42 A0 01 00 00"), 8).size(), 8); // drop the unsaved change
        QCOMPARE(sim->state().paramRaw("near_thr"), qint64(5000));
        QCOMPARE(sim->state().paramRaw("hyst"), qint64(200));
        QCOMPARE(ask(req("01 42 40 00 00 00"), 8).size(), 8); // factory defaults into RAM and Flash
        QCOMPARE(sim->state().paramRaw("hyst"), qint64(100));
        QCOMPARE(sim->state().flashParamRaw("hyst"), qint64(100));
    }

    void switchActions()
    {
        // Each action is echoed; afterwards the state shows the actions' effects, and actions
        // lists the sub-commands in the order received.
        for (const char *hex : {"01 42 A0 02 00 00", "01 42 A1 00 00 00", "01 42 A1 04 00 00", "01 42 A2 00 00 00"})
            QCOMPARE(ask(req(hex), 8), req(hex));
        SimState s = sim->state();
        QVERIFY(!s.laserOn);
        QVERIFY(s.zeroOn);
        QVERIFY(s.keyLockOn);
        QCOMPARE(s.calibState, quint8(1));
        QCOMPARE(s.actions, (QVector<quint16>{0xA002, 0xA100, 0xA104, 0xA200}));
        // These three set the laser, zero and key-lock flags back the other way.
        for (const char *hex : {"01 42 A0 03 00 00", "01 42 A1 01 00 00", "01 42 A1 05 00 00"})
            QCOMPARE(ask(req(hex), 8), req(hex));
        s = sim->state();
        QVERIFY(s.laserOn && !s.zeroOn && !s.keyLockOn);
    }

    void exposureCalibrationRuns_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("reason");
        QTest::newRow("success") << 2 << 0;
        QTest::newRow("failure") << 3 << 5;
    }

    // With calibSteps 3, each status poll after the start moves the run on by one step: two polls
    // show it running, and the third shows it ended with the row's outcome.
    void exposureCalibrationRuns()
    {
        QFETCH(int, outcome);
        QFETCH(int, reason);
        sim->update([&](SimState &s) {
            s.calibSteps = 3;
            s.calibOutcome = quint8(outcome);
            s.calibOutcomeReason = quint8(reason);
        });
        const QByteArray status = req("01 42 B0 07 00 03");
        QCOMPARE(ask(status, 11), req("01 42 06 00 00 00 00 00 00")); // idle
        QCOMPARE(ask(req("01 42 A2 00 00 00"), 8), req("01 42 A2 00 00 00"));
        QCOMPARE(ask(status, 11), req("01 42 06 01 00 00 10 01 90"));
        QCOMPARE(ask(status, 11), req("01 42 06 01 00 00 20 03 20"));
        // Bytes 3 and 4 of the final status, just after the byte count, carry the outcome and the
        // reason.
        QByteArray last = simHex("01 42 06 00 00 00 30 04 B0");
        last[3] = char(outcome);
        last[4] = char(reason);
        QCOMPARE(ask(status, 11), simWithCrc16(last));
        QCOMPARE(ask(status, 11), simWithCrc16(last)); // stays ended
    }

    void framingAndLog()
    {
        // Noise before a request, a request split over two writes, and a request with a bad CRC.
        // The sensor gives up a part of a frame by what follows it, never by a pause: a loaded
        // machine's pty may hold back the rest of a frame for a long while.
        port->write(simHex("FF 00 AA") + req("01 03 00 13 00 01").left(3));
        port->waitForBytesWritten(500);
        // The six bytes are the three noise bytes and the first half of the request; waiting for
        // them makes the pause below fall between the two halves.
        QVERIFY(QTest::qWaitFor([this] { return sim->received().size() == 6; }, 10000));
        QTest::qWait(300); // a pause longer than any gap between the bytes of one frame
        port->write(req("01 03 00 13 00 01").mid(3));
        // The answer shows the noise was skipped and the halves were joined despite the pause.
        QCOMPARE(readBytes(*port, 7, 1000), req("01 03 02 00 64"));

        QByteArray bad = req("01 03 00 00 00 02");
        // Flipping one bit of the last CRC byte must make the simulator reject the frame without
        // answering.
        bad[7] = char(bad.at(7) ^ 1);
        QCOMPARE(ask(bad, 1, 200), QByteArray());
        QVERIFY(sim->rejectedFrames() >= 1);
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));

        const QVector<SimRequest> log = sim->requests();
        // There are two entries: the frame with the bad CRC is counted as rejected but not logged.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].bytes, req("01 03 00 13 00 01"));
        QCOMPARE(log[0].code, 0x03);
        QVERIFY(log[0].timeMs <= log[1].timeMs);
        // The traffic log keeps every raw byte, noise included, while the request log holds whole
        // frames.
        QVERIFY(sim->received().startsWith(simHex("FF 00 AA 01 03 00")));
        QVERIFY(sim->sent().startsWith(req("01 03 02 00 64")));

        QCOMPARE(sim->requests(SimMatch::user(0x42)).size(), 0);
        // takeRequests returns the log and empties it.
        QCOMPARE(sim->takeRequests().size(), 2);
        QVERIFY(sim->requests().isEmpty());
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
        // Only one request has arrived since, so the wait gives up after 50 ms and returns false.
        QVERIFY(!sim->waitForRequests(2, 50)); // bounded
        sim->clearRequests();
        QVERIFY(sim->requests().isEmpty());
        // The start of a long write that never ends, then a whole request: the request is answered.
        port->write(simHex("01 10 00 00 00 7B F6 00 00") + req("01 03 00 13 00 01"));
        QCOMPARE(readBytes(*port, 7, 1000), req("01 03 02 00 64"));
    }

    void logsAreBounded()
    {
        // The limits are 10 requests and 100 bytes per traffic log.
        sim->setLogLimits(10, 100);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
        QCOMPARE(ask(req("01 03 00 00 00 02"), 9), req("01 03 04 00 00 13 88"));
        const QVector<SimRequest> log = sim->requests();
        // After 31 requests the log holds between 10 and 13 entries; the check allows that much
        // slack above the limit.
        QVERIFY(log.size() >= 10 && log.size() <= 13);
        QVERIFY(sim->waitForOutputIdle(2000)); // the traffic log follows the write
        QCOMPARE(log.last().bytes, req("01 03 00 00 00 02")); // the newest stay
        // The traffic logs may run up to 125 bytes against the limit of 100.
        QVERIFY(sim->sent().size() <= 125);
        QVERIFY(sim->sent().endsWith(req("01 03 04 00 00 13 88")));
        QVERIFY(sim->received().size() <= 125);
    }

    // Each row names a fault kind, the bytes that arrive for a write of hyst = 200, and whether
    // the write took effect; the exception row relies on the code 04 set in faults.
    void faults_data()
    {
        QTest::addColumn<SimFaultKind>("kind");
        QTest::addColumn<QByteArray>("expected"); // what arrives for the write of hyst = 200
        QTest::addColumn<bool>("applied");
        const QByteArray echo = req("01 06 00 13 00 C8");
        QByteArray corrupt = echo;
        // The corrupt-CRC reply has its last CRC byte xored with 0x5A.
        corrupt[7] = char(corrupt.at(7) ^ 0x5A);
        QTest::newRow("silent") << SimFaultKind::Silent << QByteArray() << false;
        QTest::newRow("lost echo") << SimFaultKind::LostReply << QByteArray() << true;
        QTest::newRow("exception") << SimFaultKind::Exception << req("01 86 04") << false;
        QTest::newRow("corrupt crc") << SimFaultKind::CorruptCrc << corrupt << true;
        QTest::newRow("noise prefix") << SimFaultKind::NoisePrefix << simHex("FF AA 55 00") + echo << true;
        QTest::newRow("slow pieces") << SimFaultKind::SlowPieces << echo << true;
        QTest::newRow("delay") << SimFaultKind::Delay << echo << true;
        QTest::newRow("reset") << SimFaultKind::Reset << QByteArray() << false;
    }

    void faults()
    {
        QFETCH(SimFaultKind, kind);
        QFETCH(QByteArray, expected);
        QFETCH(bool, applied);
        // The fault matches function 0x06 requests only.
        SimFault f = SimFault::make(kind, SimMatch::user(0x06));
        f.code = 0x04;
        f.durationMs = 300;
        sim->addFault(f);
        // A read does not match the fault and passes untouched.
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
        // Where no bytes are expected, waiting 200 ms for a single byte keeps the empty case
        // quick; otherwise the full reply gets 2 s.
        QCOMPARE(ask(req("01 06 00 13 00 C8"), qMax(1, expected.size()), expected.isEmpty() ? 200 : 2000), expected);
        // Silent, exception and reset leave hyst at its default of 100; the others apply the write
        // even when its reply is lost or damaged.
        QCOMPARE(sim->state().paramRaw("hyst"), applied ? qint64(200) : qint64(100));
        QCOMPARE(sim->pendingFaults(), 0);
        if (kind == SimFaultKind::Reset) {
            QVERIFY(sim->isResetting());
            // While resetting, the simulator answers nothing but still logs the request, marked as
            // ignored.
            QCOMPARE(ask(req("01 03 00 13 00 01"), 1, 100), QByteArray());
            QVERIFY(sim->requests().last().ignored);
            QTRY_VERIFY_WITH_TIMEOUT(!sim->isResetting(), 5000);
        }
        // The fault is used up: the same write is answered normally.
        QCOMPARE(ask(req("01 06 00 13 00 C8"), 8), req("01 06 00 13 00 C8"));
    }

    void faultCountSkipAndSubCommand()
    {
        // A count of 2 with skip 1 lets the first matching measure pass, silences the next two,
        // and is then spent; requests with another sub-command do not count toward it.
        SimFault f = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB001), 2);
        f.skip = 1;
        sim->addFault(f);
        const QByteArray measure = req("01 42 B0 01 00 02");
        const QByteArray answer = req("01 42 04 00 00 30 39");
        QCOMPARE(ask(req("01 42 B0 02 00 01"), 7), req("01 42 02 00 10")); // another sub-command
        QCOMPARE(ask(measure, 9), answer);                                  // skipped
        QCOMPARE(ask(measure, 9, 150), QByteArray());
        QCOMPARE(ask(measure, 9, 150), QByteArray());
        QCOMPARE(ask(measure, 9), answer);
        // A count of -1 never runs out: after a silenced request, one fault is still pending until
        // clearFaults.
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
        QCOMPARE(ask(measure, 9, 100), QByteArray());
        QCOMPARE(sim->pendingFaults(), 1);
        sim->clearFaults();
        QCOMPARE(ask(measure, 9), answer);
    }

    // A held reply waits for the n-th request that lets it go (releaseAfter of them pass first),
    // and every answer behind it waits with it.
    void heldReplyLeavesOnTheNamedRequest()
    {
        SimFault f = SimFault::make(SimFaultKind::Held, SimMatch::user(0x42, 0xB001));
        f.releaseOn = SimMatch::user(0x42, 0xB002);
        f.releaseAfter = 1;
        sim->addFault(f);
        const QByteArray measure = req("01 42 B0 01 00 02");
        const QByteArray other = req("01 42 B0 02 00 01");
        const QByteArray measured = req("01 42 04 00 00 30 39");
        const QByteArray otherAnswer = req("01 42 02 00 10");
        // The measure's answer is held, so nothing arrives within 150 ms.
        QCOMPARE(ask(measure, 9, 150), QByteArray());
        // Waiting until the simulator has handled each request fixes the order in which the
        // following ones reach it.
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(ask(other, 7, 150), QByteArray()); // passes: its answer waits behind the held one
        QVERIFY(sim->waitForInputHandled());
        // This is the second request matching releaseOn; with releaseAfter 1, it lets the held
        // answer go, and all three answers follow in order: 9 + 7 + 7 = 23 bytes.
        QCOMPARE(dump(ask(other, 23, 10000)), dump(measured + otherAnswer + otherAnswer));
    }

    void chatter()
    {
        SimFault f = SimFault::make(SimFaultKind::Chatter, SimMatch::user(0x03));
        f.durationMs = 0; // until stopped
        sim->addFault(f);
        const QByteArray answer = req("01 03 02 00 64");
        // The matched read is answered normally before the chatter starts.
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), answer);
        QVERIFY(readBytes(*port, 200, 2000).size() == 200); // keeps coming
        QVERIFY(sim->isChattering());
        sim->stopChatter();
        QVERIFY(sim->waitForOutputIdle(2000));
        // Bytes already on the line are drained first, so the next quiet read proves no more are
        // being sent.
        readUntilQuiet(*port, 50, 2000);
        QVERIFY(readUntilQuiet(*port, 100, 1000).isEmpty());
        // startChatter(150) begins chatter without a request; it stops on its own, as isChattering
        // turning false shows.
        sim->startChatter(150);
        QVERIFY(!readBytes(*port, 64, 1000).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!sim->isChattering(), 5000);
    }

    void handlerOverride()
    {
        // A handler replaces the answer for one sub-command and may change state; measureRaw =
        // -1000 shows on the next measure as FF FF FC 18.
        sim->setHandler(SimMatch::user(0x42, 0xB00A), [](const SimRequest &, SimState &s) {
            s.measureRaw = -1000;
            return SimReply::of(req("01 42 02 41 42"));
        });
        QCOMPARE(ask(req("01 42 B0 0A 00 0C"), 7), req("01 42 02 41 42"));
        QCOMPARE(ask(req("01 42 B0 01 00 02"), 9), req("01 42 04 FF FF FC 18")); // others still default
        // An empty Handler restores the default answer: 3 header bytes, 24 name bytes and the CRC,
        // 29 in all.
        sim->setHandler(SimMatch::user(0x42, 0xB00A), SimulatedSensor::Handler());
        QCOMPARE(ask(req("01 42 B0 0A 00 0C"), 29).size(), 29);
    }

    // Every rate of the sensor's table can be set on the pty, and the simulator sees it.
    void baudRatesOnPty_data()
    {
        QTest::addColumn<int>("baud");
        for (int b : {9600, 19200, 38400, 57600, 115200, 230400, 312500, 460800, 500000, 625000, 833333, 937500, 1250000})
            QTest::newRow(qPrintable(QString::number(b))) << b;
    }

    void baudRatesOnPty()
    {
        QFETCH(int, baud);
        QVERIFY2(port->setBaudRate(baud), qPrintable(port->errorString()));
        QCOMPARE(port->baudRate(), baud);
        // hostBaud reports the rate the host set on the pty.
        QCOMPARE(sim->hostBaud(), baud);
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
    }

    void baudMismatchGarbles()
    {
        sim->update([](SimState &s) { s.baudCheck = true; });
        // With baudCheck on and the host at 9600 while the sensor stays at 115200, the request is
        // lost and never logged.
        QVERIFY(port->setBaudRate(9600));
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7, 150), QByteArray());
        QVERIFY(sim->requests().isEmpty());
        QVERIFY(port->setBaudRate(115200));
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
    }

    // The stand-alone program: the port on its first line, answers, and a clean end on SIGTERM.
    void standaloneProgram()
    {
        QProcess proc;
        // The program is looked for next to the test binary; it prints its pty path on the first
        // line of output.
        proc.start(QCoreApplication::applicationDirPath() + "/zor_sim", QStringList());
        QVERIFY2(proc.waitForStarted(5000), qPrintable(proc.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(proc.canReadLine(), 5000);
        const QString path = QString::fromLocal8Bit(proc.readLine()).trimmed();
        QVERIFY(path.startsWith("/dev/"));
        QSerialPort other;
        QVERIFY(openTestPort(other, path));
        QCOMPARE(transact(other, req("01 03 00 00 00 02"), 9), req("01 03 04 00 00 13 88"));
        QCOMPARE(transact(other, req("01 41 00 00 00 00"), 1042).size(), 1042);
        // terminate sends SIGTERM; the program must end normally with exit code 0.
        proc.terminate();
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
    }

    void debugFrameRequest()
    {
        // Each 0x41 request takes the next frame, starting from index 0.
        const QByteArray a = ask(req("01 41 00 00 00 00"), 1042);
        QCOMPARE(a.size(), 1042);
        QVERIFY(simCrc16Ok(a));
        const QByteArray b = ask(req("01 41 00 00 00 00"), 1042);
        QCOMPARE(b.size(), 1042);
        // The frame index sits in samples 0 and 1 (offset 16).
        QCOMPARE(quint8(a.at(16)), quint8(0));
        QCOMPARE(quint8(b.at(16)), quint8(1));
        // The second frame matches the encoded demo frame for index 1 byte for byte.
        QCOMPARE(simEncodeDebugFrame(simDemoFrame(1)), b);
        // An index of 70000 needs more than 16 bits and still comes back whole from the waveform.
        QCOMPARE(simFrameIndex(simDemoFrame(70000).waveform), quint32(70000));
    }
};

QTEST_GUILESS_MAIN(TestSimulatedSensor)
#include "tst_SimulatedSensor.moc"
