// The simulated sensor's raw LUT segments (function 0x52) through a real QSerialPort.
#include "sim/SimBootloader.h"
#include "sim/SimCrc.h"
#include "sim/SimLut.h"
#include "sim/SimulatedSensor.h"
#include "support/SerialTestUtil.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

namespace {
// Builds a function 0x52 request: 01 52, the segment number high byte first, two zero bytes, then
// the CRC in the order highFirst selects. For example, segment 1 gives 01 52 00 01 00 00 and two
// CRC bytes.
QByteArray segmentRequest(int segment, bool highFirst)
{
    QByteArray b = simHex("01 52");
    b.append(char(segment >> 8));
    b.append(char(segment & 0xFF));
    b.append(simHex("00 00"));
    return simWithCrc16(b, highFirst);
}
// Writes v high byte first, the order in which the health record carries its CRC fields.
QByteArray be16(quint16 v)
{
    QByteArray b;
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
    return b;
}
// Writes v low byte first, the order of the header fields inside segment 0; le32(9) gives 09 00 00
// 00.
QByteArray le32(quint32 v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}
} // namespace

class TestSimLut : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<QSerialPort> port;

    // The reply to a segment request: the `expected` bytes first however long a loaded machine
    // holds the simulator back, then whatever follows until the line is quiet.
    QByteArray readSegment(int segment, bool highFirst, int expected = 0)
    {
        // Dropping stale input keeps any leftover bytes of an earlier reply out of this one.
        port->clear(QSerialPort::Input);
        port->write(segmentRequest(segment, highFirst));
        port->waitForBytesWritten(500);
        // With expected left at 0, only the quiet read runs, so a reply that never comes costs
        // about 150 ms instead of the 20 s wait.
        const QByteArray head = expected > 0 ? readBytes(*port, expected, 20000) : QByteArray();
        return head + readUntilQuiet(*port, 150, 5000);
    }

private slots:
    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        port.reset(new QSerialPort);
        QVERIFY(openTestPort(*port, sim->portPath()));
    }

    void cleanup()
    {
        port.reset();
        sim.reset();
    }

    // Segment 0 is a 16-byte header and 256 entries of 8 bytes, 2064 bytes in all.
    void tableSegmentsInBothCrcOrders()
    {
        const SimState s = sim->state();
        QCOMPARE(s.lut[0].size(), 16 + 256 * 8);
        QCOMPARE(s.lut[0].left(4), simHex("21 43 65 87"));
        // A segment is answered as its raw bytes plus a 2-byte CRC, whichever CRC order the
        // request used.
        QCOMPARE(readSegment(0, true, s.lut[0].size() + 2), simWithCrc16(s.lut[0]));
        QCOMPARE(readSegment(1, false, s.lut[1].size() + 2), simWithCrc16(s.lut[1]));
        // Segment 3 gets no answer at all, not even an exception.
        QCOMPARE(readSegment(3, false), QByteArray()); // no such segment
        // All three requests are logged, the unanswered one too, each with the CRC order it
        // arrived in.
        const QVector<SimRequest> log = sim->requests(SimMatch::user(0x52));
        QCOMPARE(log.size(), 3);
        QVERIFY(log[0].crcHighFirst);
        QVERIFY(!log[1].crcHighFirst);
    }

    void crcOrderTheDeviceIgnores()
    {
        // With lutAnswerCrcHighFirst false, a high-first request gets no reply while a low-first
        // one is answered.
        sim->update([](SimState &s) { s.lutAnswerCrcHighFirst = false; });
        QCOMPARE(readSegment(1, true), QByteArray());
        QCOMPARE(readSegment(1, false, sim->state().lut[1].size() + 2), simWithCrc16(sim->state().lut[1]));
        // An emptied segment still gets its 2-byte CRC.
        sim->update([](SimState &s) { s.lut[1].clear(); });
        QCOMPARE(readSegment(1, false, 2), simHex("FF FF")); // the CRC of nothing
    }

    // Each row names a damage applied to segment 0, then gives the leading 24 bytes of the health
    // record plus its status byte. The key 87654321 is the header's first four bytes, 21 43 65 87,
    // read little-endian and sent big-endian. The status falls from 03 for healthy to 00 for
    // erased.
    void healthRecord_data()
    {
        QTest::addColumn<int>("damage");
        QTest::addColumn<QByteArray>("expected");
        // key, size, xcMax, xcMin, m0Max, m0Min, CRCs (checked separately), status, reserved
        QTest::newRow("healthy") << 0 << simHex("87654321 00000100 0007687C 000003E8 00007724 00001388") + QByteArray("\x03", 1);
        QTest::newRow("stored CRC wrong") << 1 << simHex("87654321 00000100 0007687C 000003E8 00007724 00001388") + QByteArray("\x02", 1);
        QTest::newRow("no stored CRC") << 2 << simHex("87654321 00000100 0007687C 000003E8 00007724 00001388") + QByteArray("\x01", 1);
        QTest::newRow("erased") << 3 << simHex("FFFFFFFF FFFFFFFF 00000000 00000000 00000000 00000000") + QByteArray("\x00", 1);
        QTest::newRow("size 1") << 4 << simHex("87654321 00000001 00000000 00000000 00000000 00000000") + QByteArray("\x02", 1);
    }

    void healthRecord()
    {
        QFETCH(int, damage);
        QFETCH(QByteArray, expected);
        // Damage 1 flips one bit of header byte 8, damage 2 zeroes bytes 8 to 15, damage 3 fills
        // the segment with 0xFF, and damage 4 sets the little-endian size at bytes 4 to 7 to 1.
        sim->update([damage](SimState &s) {
            if (damage == 1)
                s.lut[0][8] = char(s.lut[0].at(8) ^ 1);
            if (damage == 2)
                s.lut[0].replace(8, 8, QByteArray(8, '\0'));
            if (damage == 3)
                s.lut[0] = QByteArray(s.lut[0].size(), char(0xFF));
            if (damage == 4)
                s.lut[0].replace(4, 4, le32(1));
        });
        // The reply is 34 bytes: 24 bytes of fields, two 2-byte CRCs at 24 and 26, the status at
        // 28, three reserved zeros at 29 to 31, and the reply's own CRC.
        const QByteArray reply = readSegment(2, true, 34);
        QCOMPARE(reply.size(), 34);
        QVERIFY(simCrc16Ok(reply));
        // Comparing hex strings makes a failure show the differing bytes.
        QCOMPARE(reply.left(24).toHex(), expected.left(24).toHex());
        QCOMPARE(reply.at(28), expected.at(24));
        QCOMPARE(reply.mid(29, 3), QByteArray(3, '\0'));
        if (damage == 0) {
            const SimState s = sim->state();
            // The stored CRCs are the CRC-16 of segment 0 past its 16-byte header and of all of
            // segment 1, each high byte first.
            QCOMPARE(reply.mid(24, 2), be16(simCrc16(s.lut[0].mid(16))));
            QCOMPARE(reply.mid(26, 2), be16(simCrc16(s.lut[1])));
        }
    }

    void olderFirmwareHealth()
    {
        // The override replaces the whole 28-byte record, so the reply is those bytes and a CRC,
        // 30 in all.
        sim->update([](SimState &s) { s.lutHealthOverride = QByteArray(28, '\x11'); });
        QCOMPARE(readSegment(2, true, 30), simWithCrc16(QByteArray(28, '\x11')));
        // With lutHealthSegment false, segment 2 goes unanswered in either CRC order.
        sim->update([](SimState &s) { s.lutHealthSegment = false; });
        QCOMPARE(readSegment(2, true), QByteArray());
        QCOMPARE(readSegment(2, false), QByteArray());
    }

    void loaderWritesAreReadBack()
    {
        // Each of the three loader frames is acknowledged with 6 bytes; the 0x0C frame carries 9
        // little-endian, the length of the 0x0B frame's payload.
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        QCOMPARE(transact(*port, simLoaderFrame(0x0A, 0, QByteArray(1, '\1')), 6), simLoaderAck(0));
        QCOMPARE(transact(*port, simLoaderFrame(0x0B, 1, "lut bytes"), 6), simLoaderAck(1));
        QCOMPARE(transact(*port, simLoaderFrame(0x0C, 0, le32(9)), 6), simLoaderAck(0));
        // Back in user mode, segment 0 holds just the 9 payload bytes, so 9 plus 2 CRC bytes come
        // back.
        sim->update([](SimState &s) { s.mode = SimMode::User; });
        QCOMPARE(readSegment(0, true, 11), simWithCrc16("lut bytes"));
    }

    void chatterDuringSegmentRead()
    {
        SimFault f = SimFault::make(SimFaultKind::Chatter, SimMatch::user(0x52));
        // A duration of 0 keeps the chatter going until stopChatter.
        f.durationMs = 0;
        sim->addFault(f);
        // readSegment is not used here because its quiet read would wait on a line that never
        // falls quiet.
        port->write(segmentRequest(1, true));
        port->waitForBytesWritten(500);
        // The line never falls quiet: the segment, then chatter behind it.
        const QByteArray got = readBytes(*port, sim->state().lut[1].size() + 2 + 101, 20000);
        QVERIFY(got.startsWith(simWithCrc16(sim->state().lut[1])));
        QVERIFY(got.size() > sim->state().lut[1].size() + 2 + 100);
        // Stopping the chatter and waiting for the simulator's output to drain means nothing is
        // still being written when cleanup closes the port.
        sim->stopChatter();
        QVERIFY(sim->waitForOutputIdle(2000));
    }
};

// Builds a main that runs the tests under a QCoreApplication, needing no GUI.
QTEST_GUILESS_MAIN(TestSimLut)
#include "tst_SimLut.moc"
