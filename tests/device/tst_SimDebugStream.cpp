// The simulated sensor's debug stream (0xB020/0xB021) through a real QSerialPort.
#include "sim/SimCrc.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"
#include "support/SerialTestUtil.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

namespace {
// Appends the CRC-16 trailer to bytes written in hex, so one helper builds both the requests and
// the exact replies they are compared with.
QByteArray req(const char *hex) { return simWithCrc16(simHex(hex)); }
// Builds a stream start: 01 42 B0 20, the frame count high byte first, one level byte, then the
// CRC. For example, startRequest(6, 255) gives 01 42 B0 20 00 06 FF and two CRC bytes. The char
// casts keep only the low 16 bits of frames.
QByteArray startRequest(int frames, int level)
{
    QByteArray b = simHex("01 42 B0 20");
    b.append(char(frames >> 8));
    b.append(char(frames & 0xFF));
    b.append(char(level));
    return simWithCrc16(b);
}
// Reads the 32-bit frame counter stored little-endian at offsets 16 to 19. Each byte goes through
// quint8 before widening, so a byte of 0x80 or more does not sign-extend into the upper bits;
// bytes 01 00 00 00 give 1.
quint32 counterOf(const QByteArray &frame)
{
    return quint32(quint8(frame.at(16))) | (quint32(quint8(frame.at(17))) << 8)
           | (quint32(quint8(frame.at(18))) << 16) | (quint32(quint8(frame.at(19))) << 24);
}
} // namespace

// Each test function, and each data row, runs between init and cleanup, so every case starts from
// a fresh simulator with default state and no faults.
class TestSimDebugStream : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<QSerialPort> port;

private slots:
    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        port.reset(new QSerialPort);
        QVERIFY(openTestPort(*port, sim->portPath()));
    }

    // The port on the simulator's pseudo-terminal is closed before the simulator is destroyed.
    void cleanup()
    {
        port.reset();
        sim.reset();
    }

    // Each row pairs the level sent in the start request with the baud rate the host switches to
    // after the acknowledgement; the keep rate row stays at 115200.
    void streamsExactlyTheFramesAsked_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("streamBaud");
        QTest::newRow("keep rate") << 255 << 115200;
        QTest::newRow("1250000") << 12 << 1250000;
        QTest::newRow("460800") << 7 << 460800;
    }

    void streamsExactlyTheFramesAsked()
    {
        QFETCH(int, level);
        QFETCH(int, streamBaud);
        // With baudCheck set, the simulator drops traffic when host and sensor rates differ, so
        // frames arriving intact prove they went out at streamBaud.
        sim->update([](SimState &s) { s.baudCheck = true; });
        // The acknowledgement is 8 bytes: the first four request bytes, the granted frame count 00
        // 06, and the CRC.
        const QByteArray ack = transact(*port, startRequest(6, level), 8);
        QCOMPARE(ack, req("01 42 B0 20 00 06"));
        QVERIFY(port->setBaudRate(streamBaud)); // the host follows within the lead time
        // Six frames of 1042 bytes make 6252 bytes, read at the new rate within 10 s.
        const QByteArray frames = readBytes(*port, 6 * 1042, 10000);
        QCOMPARE(frames.size(), 6 * 1042);
        for (int i = 0; i < 6; ++i) {
            const QByteArray f = frames.mid(i * 1042, 1042);
            QVERIFY2(simCrc16Ok(f), qPrintable(QString("frame %1").arg(i)));
            // Counters start at 0 and rise by one per frame.
            QCOMPARE(counterOf(f), quint32(i));
        }
        QVERIFY(readUntilQuiet(*port, 150, 2000).isEmpty()); // and not one more
        // The sensor returns to 115200 by itself; the host must follow before the register read,
        // which proves the link works again.
        QTRY_COMPARE_WITH_TIMEOUT(sim->state().sensorBaud, 115200, 5000); // back to normal
        QVERIFY(port->setBaudRate(115200));
        QCOMPARE(transact(*port, req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
    }

    void stopEndsTheStream()
    {
        sim->update([](SimState &s) { s.baudCheck = true; });
        // 60000 frames is 0xEA60, so the acknowledgement echoes EA 60; that is far more than the
        // test waits for, so only the stop can end the stream.
        QCOMPARE(transact(*port, startRequest(60000, 11), 8), req("01 42 B0 20 EA 60"));
        QVERIFY(port->setBaudRate(937500));
        // Three whole frames show the stream is running before the stop is sent.
        QCOMPARE(readBytes(*port, 3 * 1042, 5000).size(), 3 * 1042);
        // Stop at the stream's rate: acknowledged (after any frame already on its way), then quiet.
        port->write(req("01 42 B0 21 00 00"));
        QVERIFY(port->waitForBytesWritten(1000));
        // Waiting until the simulator has logged the stop keeps the quiet read below from ending
        // while the stop is still in transit.
        QVERIFY(sim->waitForRequests(SimMatch::user(0x42, 0xB021), 1, 2000));
        const QByteArray tail = readUntilQuiet(*port, 150, 5000);
        // Frames already on the line still arrive whole; the acknowledgement is the last thing.
        QVERIFY(tail.endsWith(req("01 42 B0 21 00 00")));
        // Taking off the 8-byte acknowledgement leaves a whole number of 1042-byte frames.
        QCOMPARE((tail.size() - 8) % 1042, 0);
        QVERIFY(tail.size() < 60000 * 1042);
        QTRY_COMPARE_WITH_TIMEOUT(sim->state().sensorBaud, 115200, 2000);
        QVERIFY(!sim->state().stream.active);
        QVERIFY(port->setBaudRate(115200));
        QCOMPARE(transact(*port, req("01 03 00 13 00 01"), 7), req("01 03 02 00 64"));
        // A stop without a stream is acknowledged all the same.
        QCOMPARE(transact(*port, req("01 42 B0 21 00 00"), 8), req("01 42 B0 21 00 00"));
    }

    // At 9600 baud a frame takes about 1.09 s on the line: the second cannot come early.
    void framesArePacedToTheLineRate()
    {
        // Two frames at level 0; the host then drops to 9600.
        QCOMPARE(transact(*port, startRequest(2, 0), 8), req("01 42 B0 20 00 02"));
        QVERIFY(port->setBaudRate(9600));
        QCOMPARE(readBytes(*port, 1042, 5000).size(), 1042);
        // This 300 ms window opens right after the first frame and is too short for a second one
        // at this rate, so it must return nothing.
        QCOMPARE(readBytes(*port, 1042, 300).size(), 0);
        QCOMPARE(readBytes(*port, 1042, 10000).size(), 1042);
    }

    // Zero frames and level 13 are both refused; level 12 is accepted in
    // streamsExactlyTheFramesAsked, so 13 is the first level past it.
    void badStartIsRefused_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("level");
        QTest::newRow("no frames") << 0 << 4;
        QTest::newRow("level 13") << 5 << 13;
    }

    void badStartIsRefused()
    {
        QFETCH(int, frames);
        QFETCH(int, level);
        // The refusal is 5 bytes: the address, 0x42 with its top bit set (0xC2), code 03, and the
        // CRC.
        QCOMPARE(transact(*port, startRequest(frames, level), 5), req("01 C2 03"));
        // No stream follows a refused start.
        QVERIFY(readUntilQuiet(*port, 100, 1000).isEmpty());
    }

    // Frame indexes 1 to 4 each get one fault. Junk goes out before frame 1, frame 2's CRC is
    // spoiled, frame 3 stops for 60 ms mid-frame, and frame 4 is not sent. Six requested frames
    // therefore arrive as five frames plus 17 junk bytes.
    void streamFaults()
    {
        using F = SimState::StreamFault;
        sim->update([](SimState &s) {
            F junk;
            junk.kind = F::Junk;
            junk.frame = 1;
            junk.junk = QByteArray(17, char(0x33));
            F crc;
            crc.kind = F::CorruptCrc;
            crc.frame = 2;
            F pause;
            pause.kind = F::PauseMidFrame;
            pause.frame = 3;
            pause.pauseMs = 60;
            F drop;
            drop.kind = F::Drop;
            drop.frame = 4;
            s.streamFaults = {junk, crc, pause, drop};
        });
        QCOMPARE(transact(*port, startRequest(6, 255), 8).size(), 8);
        const QByteArray all = readBytes(*port, 5 * 1042 + 17, 10000);
        QCOMPARE(all.size(), 5 * 1042 + 17);
        QVERIFY(readUntilQuiet(*port, 150, 2000).isEmpty());
        QVERIFY(simCrc16Ok(all.left(1042)));
        QCOMPARE(all.mid(1042, 17), QByteArray(17, char(0x33)));
        // Cutting out the 17 junk bytes puts the remaining frames back on 1042-byte boundaries:
        // positions 0 to 4 hold counters 0, 1, 2, 3 and 5.
        QByteArray frames = all.left(1042) + all.mid(1042 + 17);
        QVERIFY(simCrc16Ok(frames.mid(1042, 1042)));
        QVERIFY(!simCrc16Ok(frames.mid(2 * 1042, 1042)));
        QVERIFY(simCrc16Ok(frames.mid(3 * 1042, 1042))); // paused, but whole
        QCOMPARE(counterOf(frames.mid(3 * 1042, 1042)), quint32(3));
        QCOMPARE(counterOf(frames.mid(4 * 1042, 1042)), quint32(5)); // frame 4 was lost
        // Each fault is used up once its frame has passed.
        QVERIFY(sim->state().streamFaults.isEmpty());
    }

    void scriptedFrameContent()
    {
        sim->update([](SimState &s) {
            // frameSource supplies the frame content by index; index 0 gets posLut 9999999 and
            // every later frame gets -5.
            s.frameSource = [](quint32 index) {
                SimDebugFrameData f;
                f.xc = 1.5f;
                f.posLut = index == 0 ? 9999999 : -5;
                f.sens = -7;
                f.waveform = QVector<quint16>(512, quint16(index));
                return f;
            };
        });
        // Function 0x41 returns one 1042-byte frame per request rather than a stream.
        const QByteArray a = transact(*port, req("01 41 00 00 00 00"), 1042);
        QCOMPARE(a.size(), 1042);
        QCOMPARE(a.mid(0, 4), simHex("00 00 C0 3F"));   // 1.5f little-endian
        QCOMPARE(a.mid(8, 4), simHex("7F 96 98 00"));   // 9999999
        QCOMPARE(a.mid(12, 2), simHex("F9 FF"));        // -7
        // The second request gets index 1, so posLut is -5, little-endian FB FF FF FF.
        QCOMPARE(transact(*port, req("01 41 00 00 00 00"), 1042).mid(8, 4), simHex("FB FF FF FF"));
    }
};

// Builds a main that runs the tests under a QCoreApplication, needing no GUI.
QTEST_GUILESS_MAIN(TestSimDebugStream)
#include "tst_SimDebugStream.moc"
