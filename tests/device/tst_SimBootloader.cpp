// The simulated sensor's bootloader checked byte for byte through a real QSerialPort.
#include "device/BootloaderSettings.h"
#include "sim/SimBootloader.h"
#include "sim/SimCrc.h"
#include "sim/SimulatedSensor.h"
#include "support/SerialTestUtil.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

namespace {
// A request: the hex bytes followed by their CRC16.
QByteArray req(const char *hex) { return simWithCrc16(simHex(hex)); }
// Little-endian: 5000 (0x1388) becomes 88 13 00 00.
QByteArray u32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}
// Byte i is (i*31 + seed) & 0xFF. With seed 7 the bytes are 07, 26, 45, …, so adjacent blocks of
// an image differ.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}
} // namespace

class TestSimBootloader : public QObject
{
    Q_OBJECT

private:
    // Made fresh in init() for each test; the port talks to it through its portPath().
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<QSerialPort> port;

    // Sends `request` and returns what arrives, up to `count` bytes within `timeoutMs`. Tests pass
    // a short timeout where no reply is expected.
    QByteArray ask(const QByteArray &request, int count, int timeoutMs = 1000)
    {
        return transact(*port, request, count, timeoutMs);
    }
    // A loader frame. Six reply bytes by default, the size of a plain ACK; callers ask for 7 for a
    // NACK and 10 for an ACK carrying four bytes.
    QByteArray loader(quint8 cmd, quint8 no, const QByteArray &payload = QByteArray(), int count = 6,
                      int timeoutMs = 1000)
    {
        return ask(simLoaderFrame(cmd, no, payload), count, timeoutMs);
    }
    // Sets the mode directly, skipping the jump and the restart.
    void startInLoader()
    {
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
    }

private slots:
    void init()
    {
        // Restores the defaults 0x5A5A and "ZORB" before every test, since
        // constantsFollowTheSettings changes them.
        setBootloaderSettingsForTesting(0x5A5A, "ZORB");
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        port.reset(new QSerialPort);
        QVERIFY(openTestPort(*port, sim->portPath()));
    }

    void cleanup()
    {
        // The port goes first, while the sensor behind its path still exists.
        port.reset();
        sim.reset();
    }

    void jumpToLoaderAndBack()
    {
        // A 200 ms restart leaves time to see the sensor silent and ignoring frames.
        sim->update([](SimState &s) { s.resetMs = 200; });
        // The user program answers the status poll (CRC high byte first) with state 1.
        QCOMPARE(ask(simWithCrc16(simHex("01 42 B0 03 00 03"), true), 11), req("01 42 06 00 01 00 00 00 00"));
        // An unsaved change in the RAM cache (hyst 100 -> 200), lost by the restarts below.
        QCOMPARE(ask(req("01 06 00 13 00 C8"), 8), req("01 06 00 13 00 C8"));
        // Writing the settings' value 0x5A5A to 0x3C makes the sensor restart into the loader. The
        // reply is expected to be empty, hence count 1 and a 100 ms wait.
        QCOMPARE(ask(req("01 06 00 3C 5A 5A"), 1, 100), QByteArray()); // restarts, no echo
        QVERIFY(sim->isResetting());
        QCOMPARE(sim->state().mode, SimMode::Loader);
        QCOMPARE(loader(0x03, 0, QByteArray(), 6).size(), 0); // silent while restarting
        // The sensor logged the frame but marked it ignored, which tells silence apart from a lost
        // request.
        QVERIFY(sim->requests().last().ignored);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->isResetting(), 5000);

        // Once the restart is over, the same frame is acknowledged.
        QCOMPARE(loader(0x03, 0), simLoaderAck(0));
        QCOMPARE(ask(req("01 42 B0 03 00 02"), 9), req("01 42 04 03 10 01 05")); // mode byte 0x10: loader
        QCOMPARE(ask(simWithCrc16(simHex("01 42 B0 03 00 03"), true), 11), req("01 42 06 00 02 00 00 00 00"));
        QVERIFY(sim->requests().last().crcHighFirst);
        // 100 ms is enough to show that no Modbus reply comes.
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7, 100), QByteArray()); // the loader speaks no Modbus
        QCOMPARE(loader(0x10, 0, "ZORB"), simLoaderAck(0));
        // A wrong key is refused with a NACK, one byte longer than an ACK.
        QCOMPARE(loader(0x10, 0, "ABCD", 7), simLoaderNack(0, SimNackTag));

        // Command 0x09 sends the sensor back to the user program after a restart.
        QCOMPARE(loader(0x09, 0), simLoaderAck(0));
        QTRY_VERIFY_WITH_TIMEOUT(sim->state().mode == SimMode::User && !sim->isResetting(), 5000);
        // Register 0x13 reads 0x64 (100), not the 200 written before the restarts, so the RAM
        // change was lost.
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64")); // RAM loaded from Flash
        QCOMPARE(loader(0x03, 0, QByteArray(), 6).size(), 0); // the user program ignores loader frames
    }

    // After a power-up the loader hands over to the user program unless it is grabbed in time.
    void loaderWaitsForTheGrab()
    {
        // After a power-up the loader waits 300 ms for a grab before handing over.
        sim->update([](SimState &s) { s.loaderWaitMs = 300; });
        QCOMPARE(ask(req("01 06 00 13 00 C8"), 8), req("01 06 00 13 00 C8")); // unsaved, lost at power-up
        sim->simulateReset(50, SimMode::Loader);
        QTRY_VERIFY_WITH_TIMEOUT(!sim->isResetting(), 5000);
        QCOMPARE(loader(0x10, 0, "ZORB"), simLoaderAck(0));
        // 400 ms is longer than the 300 ms wait, so an ungrabbed loader would have left by now.
        QTest::qWait(400);
        QCOMPARE(sim->state().mode, SimMode::Loader); // grabbed: it stays

        sim->simulateReset(50, SimMode::Loader);
        // Without a grab, the sensor passes to the user program on its own.
        QTRY_COMPARE_WITH_TIMEOUT(sim->state().mode, SimMode::User, 5000);
        // A 150 ms wait shows that the grab, sent after the handover, goes unanswered.
        QCOMPARE(loader(0x10, 0, "ZORB", 6, 150), QByteArray()); // too late
        QCOMPARE(ask(req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));

        // The jump order keeps the loader without a grab.
        QCOMPARE(ask(req("01 06 00 3C 5A 5A"), 1, 100), QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(!sim->isResetting(), 5000);
        QTest::qWait(400);
        QCOMPARE(sim->state().mode, SimMode::Loader);
    }

    void constantsFollowTheSettings()
    {
        // A sensor made after this call answers to the new jump value and key.
        setBootloaderSettingsForTesting(0x1234, "ABCD");
        sim.reset(new SimulatedSensor);
        port.reset(new QSerialPort);
        QVERIFY(openTestPort(*port, sim->portPath()));
        // The old value 0x5A5A is now refused with a five-byte exception reply, and no restart
        // follows.
        QCOMPARE(ask(req("01 06 00 3C 5A 5A"), 5), req("01 86 03"));
        QCOMPARE(ask(req("01 06 00 3C 12 34"), 1, 100), QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(!sim->isResetting(), 5000);
        QCOMPARE(loader(0x10, 0, "ABCD"), simLoaderAck(0));
    }

    void firmwareTransfer()
    {
        startInLoader();
        // 5000 bytes in 2048-byte blocks: block 1 holds 0..2047, block 2 holds 2048..4095, and
        // block 3 holds the last 904 bytes.
        const QByteArray image = pattern(5000, 7);
        QCOMPARE(loader(0x03, 0), simLoaderAck(0));
        // The start (0x05) announces the total length that the blocks must fill.
        QCOMPARE(loader(0x05, 0, u32(5000)), simLoaderAck(0));
        quint8 no = 1;
        for (int sent = 0; sent < image.size(); sent += 2048, ++no)
            QCOMPARE(loader(0x06, no, image.mid(sent, 2048)), simLoaderAck(no));
        // The CRC query returns a ten-byte ACK carrying the CRC32 of the bytes received.
        QCOMPARE(loader(0x0F, 0, u32(5000), 10), simLoaderAck(0, u32(simCrc32(image))));
        // Nothing is written before the end command (0x07).
        QCOMPARE(sim->state().firmwareWrites, 0);
        QCOMPARE(loader(0x07, 0, u32(5000)), simLoaderAck(0));
        const SimState s = sim->state();
        QCOMPARE(s.firmwareWrites, 1);
        QCOMPARE(s.firmware, image);
        // After the end command the transfer is cleared.
        QCOMPARE(s.transfer.kind, 0);
    }

    void frameNumbersWrap()
    {
        startInLoader();
        // Payload 2 selects LUT segment 2, which lands in lut[1].
        QCOMPARE(loader(0x0A, 0, QByteArray(1, '\2')), simLoaderAck(0));
        quint8 no = 1;
        // 257 one-byte blocks numbered 1..255, then 0 and 1, so the number wraps through zero.
        for (int i = 0; i < 257; ++i, no = quint8(no + 1))
            QCOMPARE(loader(0x0B, no, QByteArray(1, char(i))), simLoaderAck(no));
        // The loop ends with no at 2: ..., 255, 0, 1 were used.
        QCOMPARE(no, quint8(2)); // ..., 255, 0, 1 were used
        QCOMPARE(loader(0x0C, 0, u32(257)), simLoaderAck(0));
        QCOMPARE(sim->state().lut[1].size(), 257);
    }

    void lutSegments()
    {
        startInLoader();
        const QByteArray seg1 = pattern(3000, 1);
        const QByteArray seg2 = pattern(100, 2);
        QCOMPARE(loader(0x0A, 0, QByteArray(1, '\1')), simLoaderAck(0));
        // 3000 bytes are sent as 2048 + 952, and numbering restarts at 1 for each segment.
        QCOMPARE(loader(0x0B, 1, seg1.left(2048)), simLoaderAck(1));
        QCOMPARE(loader(0x0B, 2, seg1.mid(2048)), simLoaderAck(2));
        QCOMPARE(loader(0x0C, 0, u32(3000)), simLoaderAck(0));
        QCOMPARE(loader(0x0A, 0, QByteArray(1, '\2')), simLoaderAck(0));
        QCOMPARE(loader(0x0B, 1, seg2), simLoaderAck(1));
        QCOMPARE(loader(0x0C, 0, u32(100)), simLoaderAck(0));
        const SimState s = sim->state();
        QCOMPARE(s.lut[0], seg1);
        QCOMPARE(s.lut[1], seg2);
        // One write per completed segment.
        QCOMPARE(s.lutWrites, 2);
    }

    // Frames sent before the one under test, the frame, and the NACK error expected.
    void refusals_data()
    {
        QTest::addColumn<QVector<QByteArray>>("before");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("error");
        // Announces 10 bytes, which the rows below undershoot or overshoot.
        const QByteArray start = simLoaderFrame(0x05, 0, u32(10));
        QTest::newRow("data without start") << QVector<QByteArray>{} << simLoaderFrame(0x06, 1, "abc") << int(SimNackNoTransfer);
        QTest::newRow("block out of sequence") << QVector<QByteArray>{start} << simLoaderFrame(0x06, 2, "abc") << int(SimNackFrameNumber);
        QTest::newRow("more than announced") << QVector<QByteArray>{start} << simLoaderFrame(0x06, 1, QByteArray(11, 'x')) << int(SimNackLength);
        // Only 3 of the 10 announced bytes were sent before the end.
        QTest::newRow("end before all data") << QVector<QByteArray>{start, simLoaderFrame(0x06, 1, "abc")} << simLoaderFrame(0x07, 0, u32(10)) << int(SimNackLength);
        QTest::newRow("block over 2048") << QVector<QByteArray>{simLoaderFrame(0x05, 0, u32(4000))} << simLoaderFrame(0x06, 1, QByteArray(2049, 'x')) << int(SimNackBadPayload);
        // Asks for the CRC of 4 bytes when none have arrived.
        QTest::newRow("crc query past data") << QVector<QByteArray>{start} << simLoaderFrame(0x0F, 0, u32(4)) << int(SimNackLength);
        QTest::newRow("zero length start") << QVector<QByteArray>{} << simLoaderFrame(0x05, 0, u32(0)) << int(SimNackBadPayload);
        QTest::newRow("lut segment 3") << QVector<QByteArray>{} << simLoaderFrame(0x0A, 0, QByteArray(1, '\3')) << int(SimNackBadPayload);
        // Ends segment 1 claiming 1 byte when no block was sent.
        QTest::newRow("lut end mismatch") << QVector<QByteArray>{simLoaderFrame(0x0A, 0, QByteArray(1, '\1'))} << simLoaderFrame(0x0C, 0, u32(1)) << int(SimNackLength);
    }

    void refusals()
    {
        QFETCH(QVector<QByteArray>, before);
        QFETCH(QByteArray, frame);
        QFETCH(int, error);
        startInLoader();
        for (const QByteArray &f : before)
            QCOMPARE(ask(f, 6), simLoaderAck(quint8(f.at(1))));
        QCOMPARE(ask(frame, 7), simLoaderNack(quint8(frame.at(1)), quint8(error)));
        // A refused frame writes neither firmware nor LUT.
        QCOMPARE(sim->state().firmwareWrites + sim->state().lutWrites, 0);
    }

    void loaderFaults()
    {
        startInLoader();
        SimFault nack = SimFault::make(SimFaultKind::Exception, SimMatch::loader(0x05));
        // The exception fault answers 0x05 with a NACK carrying code 0x33.
        nack.code = 0x33;
        sim->addFault(nack);
        QCOMPARE(loader(0x05, 0, u32(4), 7), simLoaderNack(0, 0x33));
        QCOMPARE(sim->state().transfer.kind, 0); // refused, not applied

        sim->addFault(SimFault::make(SimFaultKind::WrongCrc32, SimMatch::loader(0x0F)));
        // The same start is now acknowledged, so the exception fault applied only once.
        QCOMPARE(loader(0x05, 0, u32(4)), simLoaderAck(0));
        QCOMPARE(loader(0x06, 1, "abcd"), simLoaderAck(1));
        // The first CRC reply is off by one and the next is correct, so WrongCrc32 also spoils a
        // single reply.
        QCOMPARE(loader(0x0F, 0, u32(4), 10), simLoaderAck(0, u32(simCrc32("abcd") + 1)));
        QCOMPARE(loader(0x0F, 0, u32(4), 10), simLoaderAck(0, u32(simCrc32("abcd"))));

        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::loader(0x03)));
        // The silent fault swallows the reply; 150 ms is enough to see that nothing comes.
        QCOMPARE(ask(simLoaderFrame(0x03, 0), 6, 150), QByteArray());
        SimFault noise = SimFault::make(SimFaultKind::NoisePrefix, SimMatch::loader(0x03));
        noise.noise = simHex("00 80 13");
        sim->addFault(noise);
        // Nine bytes: the three noise bytes, then the six-byte ACK.
        QCOMPARE(ask(simLoaderFrame(0x03, 0), 9), simHex("00 80 13") + simLoaderAck(0));
    }
};

QTEST_GUILESS_MAIN(TestSimBootloader)
#include "tst_SimBootloader.moc"
