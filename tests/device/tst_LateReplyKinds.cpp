// Late replies of the requests whose replies have no header: debug frames (function 0x41) and raw
// LUT segments (0x52), against the simulated sensor over a real serial port. A frame or segment
// that answers an earlier request must never be handed over as the answer of a later one: the
// read-back saves the sensor's own tables or fails, the health check reads the sensor's record,
// a poll shows its own frame.
#include "ClientTestUtil.h"
#include "SerialThreadHold.h"

#include "device/DebugFrameCodec.h"
#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimModbus.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

constexpr int kDebugKind = 0x41 << 16;

int segmentKind(int segment)
{
    return simRequestKind(0x52, segment);
}

quint32 frameIndex(const DebugFrameInfo &f)
{
    return quint32(f.waveform.value(0)) | (quint32(f.waveform.value(1)) << 16);
}

// What the read-back file holds of a segment: trailing 0xFF bytes are left out.
QByteArray stored(QByteArray segment)
{
    while (segment.endsWith(char(0xFF)))
        segment.chop(1);
    return segment;
}

} // namespace

Q_DECLARE_METATYPE(SimDelaySchedule)

class tst_LateReplyKinds : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<ProbeClient> client;

    // One debug request that gives up before its frame comes.
    void debugRequestGivesUp()
    {
        DebugFrameInfo frame;
        QString error;
        QVERIFY(!client->requestDebugFrame(&frame, &error));
        QCOMPARE(error, QStringLiteral("debug帧超时"));
    }

private slots:
    void initTestCase() { log.reset(new TestLog); }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new ProbeClient);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    // The LUT read-back saves the sensor's own tables, whatever comes late on the line before or
    // during it; a late debug frame carries the same CRC as a segment and must not become one.
    void readBackSavesTheSensorsTables_data()
    {
        QTest::addColumn<SimDelaySchedule>("delays");
        QTest::addColumn<int>("debugGapMs"); // >= 0: a debug request gave up this long before the read-back
        QTest::addColumn<bool>("highFirst"); // the sensor answers the CRC-high-first request
        QTest::newRow("debug frame 1 s late, read-back 0.4 s after it gave up, every reply 1 s late")
            << SimDelaySchedule{{kDebugKind, {1000}}, {segmentKind(0), {1000}}, {segmentKind(1), {1000}}} << 400 << true;
        QTest::newRow("debug frame 1 s late, read-back 0.1 s after it gave up, every reply 1 s late")
            << SimDelaySchedule{{kDebugKind, {1000}}, {segmentKind(0), {1000}}, {segmentKind(1), {1000}}} << 100 << true;
        QTest::newRow("debug frame 0.6 s late, segments at once")
            << SimDelaySchedule{{kDebugKind, {600}}} << 0 << true;
        QTest::newRow("segments 0.6 s late, both CRC orders answered")
            << SimDelaySchedule{{segmentKind(0), {600, 600}}, {segmentKind(1), {600, 600}}} << -1 << true;
        QTest::newRow("segments 1.0 s late, both CRC orders answered")
            << SimDelaySchedule{{segmentKind(0), {1000, 1000}}, {segmentKind(1), {1000, 1000}}} << -1 << true;
        // The first request's answer comes after its window: the other order is asked, and its
        // answer comes later still, while the next segment is read.
        QTest::newRow("first answer past its window, both CRC orders answered")
            << SimDelaySchedule{{segmentKind(0), {1700, 300}}, {segmentKind(1), {0, 0}}} << -1 << true;
        QTest::newRow("low-first answered only, 0.8 s late")
            << SimDelaySchedule{{segmentKind(0), {0, 800}}, {segmentKind(1), {0, 800}}} << -1 << false;
    }
    void readBackSavesTheSensorsTables()
    {
        QFETCH(SimDelaySchedule, delays);
        QFETCH(int, debugGapMs);
        QFETCH(bool, highFirst);
        sim->update([&](SimState &s) {
            s.replyDelay = simScriptedDelays(delays);
            s.lutAnswerCrcHighFirst = highFirst;
        });
        if (debugGapMs >= 0) {
            debugRequestGivesUp();
            QThread::msleep(ulong(debugGapMs));
        }
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("lut.hex"));
        QStringList status;
        const BoolResult r = client->readLutToHex(path, nullptr, [&](const QString &s) { status << s; });
        QVERIFY2(r.ok, qPrintable(r.message));
        const SimState s = sim->state();
        const HexImage image = readHexFile(path);
        QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), stored(s.lut[0]));
        QCOMPARE(extractHexWindow(image, 0x0801E800u, 0x10000), stored(s.lut[1]));
        QCOMPARE(status.last(), QStringLiteral("LUT 读取完成：%1 字节").arg(s.lut[0].size() + s.lut[1].size()));
    }

    // The health check after a debug request whose frame came late reads the sensor's own
    // record. The frame is held by the sensor until the poll gave up, and then waits in the port
    // when the check begins (within the poll's window, or past it), or comes with the health
    // record, in one block with it.
    void healthCheckAfterALateDebugFrame_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("in the port when the check begins") << "after";
        QTest::newRow("in the port when the check begins, past the poll's window") << "past";
        QTest::newRow("with the health record") << "with";
    }
    void healthCheckAfterALateDebugFrame()
    {
        QFETCH(QString, when);
        const SimMatch debug = SimMatch::user(0x41);
        SimFault late = SimFault::make(SimFaultKind::Held, debug, 1);
        late.releaseOn = when == QLatin1String("with") ? SimMatch::user(0x52) : SimMatch::user(0xFF);
        sim->addFault(late);
        debugRequestGivesUp();
        if (when != QLatin1String("with")) {
            if (when == QLatin1String("past")) {
                // The request's window (three reply limits of 250 ms) has passed.
                const qint64 askedAt = sim->requests(debug).value(0).timeMs;
                while (sim->elapsedMs() - askedAt <= 3 * 250 + 50)
                    QThread::msleep(10);
            }
            sim->releaseHeld();
            QVERIFY(client->waitForInputOn(kDebugFrameSize, 30000));
        }
        const LutHealth h = client->readLutHealth(0.3);
        QVERIFY2(h.ok, qPrintable(h.message));
        QCOMPARE(h.key, quint32(0x87654321));
        QCOMPARE(h.size, quint32(256)); // the demo table's pairs
    }

    // A poll after one whose frame came late shows its own frame, not the earlier one. The late
    // frame is held by the sensor and let go at a state of the client: once the first poll gave
    // up (it waits in the port when the next poll begins, within the first poll's window or past
    // it), or with the next poll's own frame. Every other frame is in the port before the
    // client's thread looks for it, however busy the machine.
    void aPollAfterALateFrameShowsItsOwn_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("in the port when the next poll begins") << "after";
        QTest::newRow("in the port when the next poll begins, past the first poll's window") << "past";
        QTest::newRow("with the next poll's own frame") << "with";
    }
    void aPollAfterALateFrameShowsItsOwn()
    {
        QFETCH(QString, when);
        const bool with = when == QLatin1String("with");
        const SimMatch debug = SimMatch::user(0x41);
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        sim->setHandler(debug, [&hold, with](const SimRequest &, SimState &s) {
            const quint32 index = s.framesSent++;
            if (index > 0) // the first frame leaves in front of the second with `with`
                hold.hold(kDebugFrameSize * (with && index == 1 ? 2 : 1));
            return SimReply::of(simEncodeDebugFrame(simDemoFrame(index, s.laserOn)));
        });
        SimFault late = SimFault::make(SimFaultKind::Held, debug, 1);
        late.releaseOn = with ? debug : SimMatch::user(0xFF); // no request of 0xFF comes: the test lets it go
        sim->addFault(late);
        hold.releaseEachHold();
        debugRequestGivesUp();
        if (!with) {
            if (when == QLatin1String("past")) {
                // The first request's window (three reply limits of 250 ms) has passed.
                const qint64 askedAt = sim->requests(debug).value(0).timeMs;
                while (sim->elapsedMs() - askedAt <= 3 * 250 + 50)
                    QThread::msleep(10);
            }
            sim->releaseHeld();
            QVERIFY(client->waitForInputOn(kDebugFrameSize, 30000));
        }
        DebugFrameInfo frame;
        QString error;
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QCOMPARE(frameIndex(frame), quint32(1));
        // The poll after it is answered by its own frame, and nothing is left owed.
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QCOMPARE(frameIndex(frame), sim->state().framesSent - 1);
        QCOMPARE(client->owedOn(), 0);
        QCOMPARE(hold.misses(), 0);
        sim->setHandler(debug, nullptr);
    }

    // Frames that never come: the poll after them recovers, and from then on every poll sends
    // one request and leaves nothing owed, as on a clean line. Every frame that comes is in the
    // port before the client's thread looks for it, however busy the machine: a request the
    // polls send beyond one each is then the client's own doing.
    void pollsAfterLostFramesSendOneRequestEach_data()
    {
        QTest::addColumn<int>("lost");
        QTest::newRow("first frame lost") << 1;
        QTest::newRow("first three frames lost") << 3;
    }
    void pollsAfterLostFramesSendOneRequestEach()
    {
        QFETCH(int, lost);
        const SimMatch debug = SimMatch::user(0x41);
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        sim->setHandler(debug, [&hold, lost](const SimRequest &, SimState &s) {
            const quint32 index = s.framesSent++;
            if (int(index) < lost)
                return SimReply::none();
            hold.hold(kDebugFrameSize);
            return SimReply::of(simEncodeDebugFrame(simDemoFrame(index, s.laserOn)));
        });
        hold.releaseEachHold();
        for (int i = 0; i < lost; ++i)
            debugRequestGivesUp();
        DebugFrameInfo frame;
        QString error;
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QCOMPARE(frameIndex(frame), sim->state().framesSent - 1);
        QCOMPARE(client->owedOn(), 0);
        for (int poll = 0; poll < 4; ++poll) {
            const int before = sim->requests(debug).size();
            QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
            QVERIFY(sim->waitForInputHandled());
            QCOMPARE(sim->requests(debug).size() - before, 1);
            QCOMPARE(client->owedOn(), 0);
            QCOMPARE(frameIndex(frame), sim->state().framesSent - 1);
        }
        QCOMPARE(hold.misses(), 0);
        sim->setHandler(debug, nullptr);
    }

    // A register read gives up before its reply, which then comes while a debug poll hunts for
    // its frame: the poll counts it, and the next read of the register takes its own first reply.
    void aReplyPassedOverByADebugPollIsCounted_data()
    {
        QTest::addColumn<bool>("frameLost");
        QTest::newRow("the poll's frame comes") << false;
        QTest::newRow("the poll's frame is lost") << true;
    }
    void aReplyPassedOverByADebugPollIsCounted()
    {
        QFETCH(bool, frameLost);
        const ParamDef &def = *findParamDef(QStringLiteral("hold_cycles"));
        const QByteArray request = DeviceProtocolClient::buildReadRequest(def);
        const SimMatch reads = SimMatch::user(0x03);
        sim->update([&](SimState &s) { s.replyDelay = simScriptedDelays({{simRequestKind(0x03, def.addr), {250}}}); });
        if (frameLost)
            sim->addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x41), 1));
        QVERIFY(!client->exchangeReadOn(request, def.byteWidth(), 100, 1).ok);
        DebugFrameInfo frame;
        QString error;
        QCOMPARE(client->requestDebugFrame(&frame, &error), !frameLost);
        QCOMPARE(client->owedOn(), frameLost ? 1 : 0);
        QVERIFY(sim->waitForInputHandled());
        const int before = sim->requests(reads).size();
        // A limit no loaded machine reaches: a retry for a late reply of its own is not what this
        // counts.
        const ExchangeResult r = client->exchangeReadOn(request, def.byteWidth(), 5000, 3);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->requests(reads).size() - before, 1);
    }

    // The first poll's frame and a write's echo come late, in one block with the second poll's
    // frame. The echo came after the first frame: counted first, it would settle the first poll
    // as answered by nothing and make its frame the second poll's.
    void aWriteEchoBehindALateFrameLeavesItTheEarlierPolls()
    {
        const QByteArray write = DeviceProtocolClient::buildWriteRequest(*findParamDef(QStringLiteral("hold_cycles")), 5);
        auto first = std::make_shared<QByteArray>(); // simulator thread
        sim->setHandler(SimMatch::user(0x41), [first, write](const SimRequest &, SimState &s) {
            const quint32 index = s.framesSent++;
            const QByteArray frame = simEncodeDebugFrame(simDemoFrame(index, s.laserOn));
            if (index == 0) {
                *first = frame;
                return SimReply::none();
            }
            return SimReply::of(index == 1 ? *first + write + frame : frame);
        });
        sim->addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x06), 1));
        debugRequestGivesUp();
        QVERIFY(!client->exchangeWriteSingleOn(write, 100, 1).ok);
        DebugFrameInfo frame;
        QString error;
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QCOMPARE(frameIndex(frame), quint32(1));
    }

    // A read's reply comes damaged and late, with an action's echo behind it, while a later read
    // hunts for its own reply (lost); the frame or identity block of the exchange sent between
    // the two comes only after that read gave up, with the next exchange's own answer. The
    // damaged reply came before the echo: it answered a request sent before the echo's, never
    // the later read's. Counted for the later read, it would settle the exchange in between as
    // lost, and that exchange's answer would become the next one's.
    void aDamagedReplyIsPlacedWhereItCame_data()
    {
        QTest::addColumn<bool>("poll"); // the exchange in between: a debug poll, else an identity read
        QTest::newRow("a debug poll in between") << true;
        QTest::newRow("an identity read in between") << false;
    }
    void aDamagedReplyIsPlacedWhereItCame()
    {
        QFETCH(bool, poll);
        constexpr qint32 kMeasureRaw = 0x2A77;
        const ParamDef &nearThr = *findParamDef(QStringLiteral("near_thr"));
        const ParamDef &farThr = *findParamDef(QStringLiteral("far_thr"));
        // Simulator thread: the answers held back, released with the requests that follow.
        auto held = std::make_shared<QByteArray>();
        auto between = std::make_shared<QByteArray>();
        sim->update([](SimState &s) { s.measureRaw = kMeasureRaw; });
        sim->setHandler(SimMatch::user(0x03), [held, &nearThr](const SimRequest &r, SimState &s) {
            QByteArray reply = simReadRegisters(r, s).bytes;
            if (quint8(r.bytes.at(3)) == nearThr.addr) {
                reply[reply.size() - 1] = char(reply.at(reply.size() - 1) ^ 0x5A);
                *held = reply; // damaged, and held back
                return SimReply::none();
            }
            const QByteArray released = *held; // the later read's own reply is lost
            held->clear();
            return SimReply::of(released);
        });
        sim->setHandler(SimMatch::user(0x42, 0xA000), [held](const SimRequest &r, SimState &) {
            held->append(r.bytes); // the echo, behind the damaged reply
            return SimReply::none();
        });
        auto asked = std::make_shared<int>(0);
        // The first answer is held back and released, once, in front of the next one.
        const auto release = [between](const QByteArray &own) {
            const QByteArray bytes = *between + own;
            between->clear();
            return SimReply::of(bytes);
        };
        const auto holdFirst = [between, asked, release](const SimReply &reply) {
            if ((*asked)++ == 0) {
                *between = reply.bytes;
                return SimReply::none();
            }
            return release(reply.bytes);
        };
        sim->setHandler(SimMatch::user(0x41), [holdFirst](const SimRequest &, SimState &s) {
            return holdFirst(SimReply::of(simEncodeDebugFrame(simDemoFrame(s.framesSent++, s.laserOn))));
        });
        sim->setHandler(SimMatch::user(0x42, 0xB003), [holdFirst](const SimRequest &r, SimState &s) {
            return holdFirst(simSubCommand(r, s));
        });
        sim->setHandler(SimMatch::user(0x42, 0xB001), [release](const SimRequest &r, SimState &s) {
            return release(simSubCommand(r, s).bytes);
        });

        QVERIFY(!client->exchangeReadOn(DeviceProtocolClient::buildReadRequest(nearThr), 4, 100, 1).ok);
        QVERIFY(!client->exchangeCommandActionOn(0xA000, 100, 1).ok);
        if (poll)
            debugRequestGivesUp();
        else
            QVERIFY(!client->readVersionBlockShort(100, 1).ok);
        QVERIFY(!client->exchangeReadOn(DeviceProtocolClient::buildReadRequest(farThr), 4, 300, 1).ok);
        if (poll) {
            DebugFrameInfo frame;
            QString error;
            if (client->requestDebugFrame(&frame, &error))
                QCOMPARE(frameIndex(frame), sim->state().framesSent - 1);
        } else {
            const MeasureValue m = client->readMeasureValue(300, 1);
            if (m.ok)
                QCOMPARE(m.raw, kMeasureRaw);
        }
    }

    // The same in a debug poll's hunt: a damaged frame and an action's echo behind it come while
    // a later poll hunts (its own frame lost); an identity read sent between the two gets its
    // reply only with the measured value's. The damaged frame came before the echo: counted for
    // the later poll, it would settle the identity read as lost, and its reply would become the
    // measured value (which, unlike a parameter, no second read confirms).
    void aDamagedFrameIsPlacedWhereItCame()
    {
        constexpr qint32 kMeasureRaw = 0x2A77;
        auto held = std::make_shared<QByteArray>(); // simulator thread
        auto between = std::make_shared<QByteArray>();
        sim->update([](SimState &s) { s.measureRaw = kMeasureRaw; });
        sim->setHandler(SimMatch::user(0x41), [held](const SimRequest &, SimState &s) {
            QByteArray frame = simEncodeDebugFrame(simDemoFrame(s.framesSent++, s.laserOn));
            if (s.framesSent == 1) {
                frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
                *held = frame; // damaged, and held back
                return SimReply::none();
            }
            if (s.framesSent == 2) // the later poll's own frame is lost
                frame = *held;
            return SimReply::of(frame);
        });
        sim->setHandler(SimMatch::user(0x42, 0xA000), [held](const SimRequest &r, SimState &) {
            held->append(r.bytes);
            return SimReply::none();
        });
        sim->setHandler(SimMatch::user(0x42, 0xB003), [between](const SimRequest &r, SimState &s) {
            *between = simSubCommand(r, s).bytes;
            return SimReply::none();
        });
        sim->setHandler(SimMatch::user(0x42, 0xB001), [between](const SimRequest &r, SimState &s) {
            const QByteArray released = *between;
            between->clear();
            return SimReply::of(released + simSubCommand(r, s).bytes);
        });

        debugRequestGivesUp();
        QVERIFY(!client->exchangeCommandActionOn(0xA000, 100, 1).ok);
        QVERIFY(!client->readVersionBlockShort(100, 1).ok);
        DebugFrameInfo frame;
        QString error;
        QVERIFY(!client->requestDebugFrame(&frame, &error));
        const MeasureValue m = client->readMeasureValue(300, 1);
        if (m.ok)
            QCOMPARE(m.raw, kMeasureRaw);
    }
};

QTEST_GUILESS_MAIN(tst_LateReplyKinds)
#include "tst_LateReplyKinds.moc"
