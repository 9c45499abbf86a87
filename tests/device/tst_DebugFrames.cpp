// Debug frames and the debug stream through a real QSerialPort on a pseudo-terminal, answered by
// the simulated sensor.
#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/DeviceProtocolClient.h"
#include "device/HexText.h"
#include "sim/SimCrc.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"
#include "device/ClientTestUtil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

Q_DECLARE_METATYPE(SimFaultKind)

namespace {

SimDebugFrameData knownFrame(quint32)
{
    SimDebugFrameData f;
    f.xc = 1.5f;
    f.yFitXc = 2.25f;
    f.posLut = 9999999;
    f.sens = -5;
    f.aese = 300;
    for (int i = 0; i < 512; ++i)
        f.waveform.append(quint16(i * 8));
    return f;
}

QByteArray withCrc(const char *hex)
{
    return simWithCrc16(QByteArray::fromHex(hex));
}

// A stream start answered with `bytes`; the sensor switches to `baudAfter` when it is positive.
SimulatedSensor::Handler answer(const QByteArray &bytes, int baudAfter = 0)
{
    return [bytes, baudAfter](const SimRequest &, SimState &) {
        SimReply r = SimReply::of(bytes);
        r.baudAfter = baudAfter;
        return r;
    };
}

quint32 frameIndex(const DebugFrameInfo &f)
{
    return quint32(f.waveform.value(0)) | (quint32(f.waveform.value(1)) << 16);
}

SimState::StreamFault streamFault(SimState::StreamFault::Kind kind, int frame)
{
    SimState::StreamFault f;
    f.kind = kind;
    f.frame = frame;
    return f;
}

const SimMatch kStart = SimMatch::user(0x42, 0xB020);
const SimMatch kStop = SimMatch::user(0x42, 0xB021);

} // namespace

class tst_DebugFrames : public QObject
{
    Q_OBJECT

    MarkedLog log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<ProbeClient> client;

    // The log written since the current test began.
    QString newLog() const { return log.sinceMark(); }

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        // Stream frames begin well after the acknowledgement, so that a slow host does not read
        // the first frame together with it (the acknowledgement's reader drops what follows it).
        sim->update([](SimState &s) { s.streamLeadMs = 300; });
        client.reset(new ProbeClient);
        const BoolResult open = client->openPort(sim->portPath(), 115200);
        QVERIFY2(open.ok, qPrintable(open.message));
        log.mark();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    void requestDecodesFrame()
    {
        QVERIFY(client->setBaudRate(9600).ok); // a late reply on a loaded machine is no failure
        sim->update([](SimState &s) { s.frameSource = knownFrame; });
        DebugFrameInfo frame;
        QString error = QStringLiteral("stale");
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(frame.xc, 1.5);
        QCOMPARE(frame.y_fit_xc, 2.25);
        QCOMPARE(frame.pos_lut, 9999999);
        QCOMPARE(frame.sens, qint16(-5));
        QCOMPARE(frame.aese, qint16(300));
        QCOMPARE(frame.waveform.size(), 512);
        for (int i = 0; i < 512; ++i)
            QCOMPARE(frame.waveform.at(i), double(i * 8));

        const QVector<SimRequest> sent = sim->requests(SimMatch::user(0x41));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(hexDumpText(sent.first().bytes), QStringLiteral("01 41 00 00 00 00 3D C5"));
    }

    // The caller may widen the wait for the frame: a frame that comes after the
    // rate's own limit (250 ms at 115200) but within the caller's is the request's answer. The
    // held frame is let go only once the rate's limit has surely run out (the request left before
    // the simulator saw it), or, with the rate's limit alone, once the request has given up.
    void requestWaitsAtLeastTheCallersLimit_data()
    {
        QTest::addColumn<int>("leastLimitMs");
        QTest::addColumn<QString>("error");
        QTest::newRow("the rate's limit") << 0 << "debug帧超时";
        QTest::newRow("a wider limit of the caller") << 30000 << "";
    }

    void requestWaitsAtLeastTheCallersLimit()
    {
        QFETCH(int, leastLimitMs);
        QFETCH(QString, error);
        SimFault held = SimFault::make(SimFaultKind::Held, SimMatch::user(0x41), 1);
        held.releaseOn = SimMatch::loader(0x7F); // let go from here only
        sim->addFault(held);
        std::atomic<bool> done{false};
        bool ok = false;
        QString text = QStringLiteral("stale");
        std::thread caller([&] {
            ok = client->requestDebugFrame(nullptr, &text, leastLimitMs);
            done = true;
        });
        const bool seen = sim->waitForRequests(SimMatch::user(0x41), 1, 10000);
        bool gaveUp = false;
        if (error.isEmpty())
            QTest::qWait(400);
        else
            gaveUp = QTest::qWaitFor([&done] { return done.load(); }, 10000);
        sim->releaseHeld();
        caller.join();
        QVERIFY(seen);
        QCOMPARE(gaveUp, !error.isEmpty());
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(text, error);
    }

    void requestFailures_data()
    {
        QTest::addColumn<SimFaultKind>("fault");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("waitMs");
        // Requests the next poll sends: a damaged frame has answered its request, which owes
        // nothing more; an unanswered one still owes a frame, so the next poll's first frame is
        // counted for it and the poll is sent again.
        QTest::addColumn<int>("nextRequests");
        QTest::newRow("flipped CRC") << SimFaultKind::CorruptCrc << 9600 << "debug CRC错误" << 0 << 1;
        QTest::newRow("silence at 115200") << SimFaultKind::Silent << 115200 << "debug帧超时" << 250 << 2;
        QTest::newRow("silence at 38400") << SimFaultKind::Silent << 38400 << "debug帧超时" << 592 << 2;
        QTest::newRow("silence at 9600") << SimFaultKind::Silent << 9600 << "debug帧超时" << 2220 << 2;
    }

    void requestFailures()
    {
        QFETCH(SimFaultKind, fault);
        QFETCH(int, baud);
        QFETCH(QString, error);
        QFETCH(int, waitMs);
        QFETCH(int, nextRequests);
        QVERIFY(client->setBaudRate(baud).ok);
        sim->addFault(SimFault::make(fault, SimMatch::user(0x41)));

        DebugFrameInfo frame;
        frame.pos_lut = 77;
        QString text;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!client->requestDebugFrame(&frame, &text));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(text, error);
        QCOMPARE(frame.pos_lut, 77);
        QVERIFY2(elapsed >= waitMs, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < waitMs + 5000, qPrintable(QString::number(elapsed)));
        if (fault == SimFaultKind::CorruptCrc)
            QVERIFY(newLog().contains(QStringLiteral("debug frame CRC fail, raw len=1042 bytes=")));

        // The next request is served normally, by its own frame.
        QVERIFY(client->setBaudRate(9600).ok);
        const int before = sim->requests(SimMatch::user(0x41)).size();
        QVERIFY2(client->requestDebugFrame(&frame, &text), qPrintable(text));
        QCOMPARE(sim->requests(SimMatch::user(0x41)).size() - before, nextRequests);
        QCOMPARE(frameIndex(frame), sim->state().framesSent - 1);
    }

    // Stray bytes in front of every reply: each frame is still found, in order, and a frame that
    // fails its CRC behind stray bytes is still refused.
    void strayBytesBeforeTheReply()
    {
        SimFault noise = SimFault::make(SimFaultKind::NoisePrefix, SimMatch::user(0x41), -1);
        noise.noise = QByteArray::fromHex("A55A");
        sim->addFault(noise);
        // The frames are waited for longer than the rate's limit: a loaded machine does not turn
        // a late frame into a failure here.
        for (quint32 i = 0; i < 25; ++i) {
            DebugFrameInfo frame;
            QString error;
            QVERIFY2(client->requestDebugFrame(&frame, &error, 2500), qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(error)));
            QCOMPARE(frameIndex(frame), i);
        }

        // Stray bytes, then a frame with a damaged CRC and nothing else: refused.
        QByteArray damaged = simEncodeDebugFrame(knownFrame(0));
        damaged[100] = char(damaged.at(100) ^ 0x01);
        sim->clearFaults();
        sim->setHandler(SimMatch::user(0x41), [damaged](const SimRequest &, SimState &) {
            return SimReply::of(QByteArray::fromHex("A55A") + damaged);
        });
        DebugFrameInfo frame;
        frame.pos_lut = 77;
        QString error;
        QVERIFY(!client->requestDebugFrame(&frame, &error));
        QCOMPARE(error, QStringLiteral("debug CRC错误"));
        QCOMPARE(frame.pos_lut, 77);
    }

    // A reply that came after its request gave up stays on the line; the next request must not
    // take it for its own answer.
    void lateReplyIsNotTheNextFrame()
    {
        QVERIFY(client->setBaudRate(9600).ok); // each reply may take 2220 ms
        SimFault late = SimFault::make(SimFaultKind::Delay, SimMatch::user(0x41));
        late.pauseMs = 2600;
        sim->addFault(late);
        DebugFrameInfo frame;
        QString error;
        QVERIFY(!client->requestDebugFrame(&frame, &error));
        QCOMPARE(error, QStringLiteral("debug帧超时"));
        QVERIFY(sim->waitForOutputIdle(10000)); // frame 0 now waits on the line

        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QCOMPARE(frameIndex(frame), quint32(1));
    }

    void streamStartAndStop()
    {
        sim->setHandler(kStart, answer(withCrc("0142B0200064"), 1250000));
        sim->setHandler(kStop, answer(withCrc("0142B0210000"), 115200));
        const DebugStreamStartResult started = client->startDebugStream(100, 12, 0, 2000);
        QVERIFY2(started.ok, qPrintable(started.message));
        QCOMPARE(started.oldBaud, 115200);
        QCOMPARE(started.newBaud, 1250000);
        QVERIFY(started.message.isEmpty());
        QCOMPARE(sim->hostBaud(), 1250000);
        const QVector<SimRequest> sent = sim->requests(kStart);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(hexDumpText(sent.first().bytes), QStringLiteral("01 42 B0 20 00 64 0C 64 3D"));

        const BoolResult stopped = client->stopDebugStream(115200, 0, 2000);
        QVERIFY2(stopped.ok, qPrintable(stopped.message));
        QCOMPARE(sim->hostBaud(), 115200);
        QCOMPARE(hexDumpText(sim->requests(kStop).value(0).bytes), hexDumpText(withCrc("0142B0210000")));
        const QString log = newLog();
        QVERIFY(log.contains(QStringLiteral("debugStream started count=100 baud 115200 -> 1250000")));
        QVERIFY(log.contains(QStringLiteral("debugStream stopped, baud restored to 115200")));
        QVERIFY(!log.contains(QStringLiteral("0xB021 ack timeout")));
    }

    void streamStartKeepingTheRate()
    {
        sim->setHandler(kStart, answer(withCrc("0142B0200001")));
        const DebugStreamStartResult started = client->startDebugStream(1, 255, 0, 2000);
        QVERIFY2(started.ok, qPrintable(started.message));
        QCOMPARE(started.oldBaud, 115200);
        QCOMPARE(started.newBaud, 115200);
        QCOMPARE(sim->hostBaud(), 115200);
        QCOMPARE(quint8(sim->requests(kStart).value(0).bytes.at(6)), quint8(0xFF));
    }

    void streamStartRefused_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("message");
        QTest::newRow("level 13") << 10 << 13 << "波特率档位非法";
        QTest::newRow("level 254") << 10 << 254 << "波特率档位非法";
        QTest::newRow("no frames") << 0 << 12 << "采集帧数必须大于 0";
    }

    void streamStartRefused()
    {
        QFETCH(int, frames);
        QFETCH(int, level);
        QFETCH(QString, message);
        sim->clearTraffic();
        const DebugStreamStartResult r = client->startDebugStream(quint16(frames), quint8(level), 0, 300);
        QVERIFY(!r.ok);
        QCOMPARE(r.message, message);
        QCOMPARE(r.newBaud, 0);
        QCOMPARE(r.oldBaud, 0);
        QTest::qWait(50);
        QVERIFY(sim->received().isEmpty());
    }

    void streamStartAcknowledgement_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("any tail accepted") << QByteArray::fromHex("0142B020DEADBEEF") << "";
        QTest::newRow("exception reply") << withCrc("01C203") << "0xB020 设备返回异常: 非法数据值";
        QTest::newRow("long exception") << QByteArray::fromHex("01C204000000AABB") << "0xB020 设备返回异常: 设备故障";
        QTest::newRow("exception, bad CRC") << QByteArray::fromHex("01C2030000") << "0xB020 应答超时";
        QTest::newRow("other sub-command") << withCrc("0142B0210000") << "0xB020 应答帧不匹配";
        QTest::newRow("other sub-command group") << withCrc("0142B1200000") << "0xB020 应答帧不匹配";
        QTest::newRow("other function") << withCrc("010300000002") << "0xB020 应答帧不匹配";
        QTest::newRow("short") << QByteArray::fromHex("0142B020") << "0xB020 应答超时";
        QTest::newRow("stray bytes before the acknowledgement") << QByteArray::fromHex("A55A") + withCrc("0142B0200005")
                                                                << "";
        QTest::newRow("stray bytes and a false start before it")
            << QByteArray::fromHex("0142") + withCrc("0142B0200005") << "";
        QTest::newRow("stray bytes before an exception") << QByteArray::fromHex("00FF") + withCrc("01C202")
                                                         << "0xB020 设备返回异常: 非法寄存器地址";
        QTest::newRow("stray bytes before another sub-command") << QByteArray::fromHex("00") + withCrc("0142B0210000")
                                                                << "0xB020 应答帧不匹配";
        QTest::newRow("silence") << QByteArray() << "0xB020 应答超时";
    }

    void streamStartAcknowledgement()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        sim->setHandler(kStart, answer(reply));
        const DebugStreamStartResult r = client->startDebugStream(5, 12, 0, 1000);
        QCOMPARE(r.message, message);
        QCOMPARE(r.ok, message.isEmpty());
        QCOMPARE(r.oldBaud, r.ok ? 115200 : 0);
        QCOMPARE(r.newBaud, r.ok ? 1250000 : 0);
        QCOMPARE(sim->hostBaud(), r.ok ? 1250000 : 115200);
    }

    void streamStopWithoutAcknowledgement()
    {
        sim->setHandler(kStart, answer(withCrc("0142B0200064"), 1250000));
        sim->setHandler(kStop, answer(QByteArray()));
        QVERIFY(client->startDebugStream(100, 12, 0, 2000).ok);
        const BoolResult stopped = client->stopDebugStream(115200, 0, 200);
        QVERIFY(stopped.ok);
        QVERIFY(stopped.message.isEmpty());
        QCOMPARE(sim->hostBaud(), 115200);
        QCOMPARE(sim->requests(kStop).size(), 1);
        QVERIFY(newLog().contains(QStringLiteral("0xB021 ack timeout; switching baud anyway")));
    }

    // Frames of a running stream, read one after another; the frame numbers they carry.
    QVector<quint32> readStream(int count, int timeoutMs, QStringList *errors = nullptr)
    {
        QVector<quint32> seen;
        for (int i = 0; i < count; ++i) {
            DebugFrameInfo f;
            QString error;
            if (client->readStreamDebugFrame(&f, &error, timeoutMs))
                seen << frameIndex(f);
            else if (errors)
                *errors << error;
        }
        return seen;
    }

    void streamResynchronisesAfterStrayBytes()
    {
        sim->update([](SimState &s) { s.streamFaults = {streamFault(SimState::StreamFault::Junk, 0)}; });
        QCOMPARE(sim->state().streamFaults.first().junk.size(), 17);
        QVERIFY(client->startDebugStream(3, 12, 0, 2000).ok);
        QCOMPARE(readStream(3, 5000), (QVector<quint32>{0, 1, 2}));
        QCOMPARE(newLog().count(QStringLiteral("stream debug 重同步: 丢弃错位 17 字节后重新对齐")), 1);
    }

    void streamSkipsCorruptFrame()
    {
        sim->update([](SimState &s) { s.streamFaults = {streamFault(SimState::StreamFault::CorruptCrc, 1)}; });
        QVERIFY(client->startDebugStream(4, 12, 0, 2000).ok);
        QCOMPARE(readStream(3, 5000), (QVector<quint32>{0, 2, 3}));
        QVERIFY(newLog().contains(QStringLiteral("stream debug 重同步: 丢弃错位 1042 字节后重新对齐")));
    }

    void streamFrameSplitByPause()
    {
        SimState::StreamFault pause = streamFault(SimState::StreamFault::PauseMidFrame, 0);
        pause.pauseMs = 3000;
        sim->update([pause](SimState &s) { s.streamFaults = {pause}; });
        QVERIFY(client->startDebugStream(2, 12, 0, 2000).ok);
        QStringList errors;
        QVERIFY(readStream(1, 1000, &errors).isEmpty());
        QCOMPARE(errors, QStringList{QStringLiteral("流式 debug 帧超时 (got 500B)")});
        // The 500 bytes were kept: the next call returns the whole frame.
        QCOMPARE(readStream(2, 5000), (QVector<quint32>{0, 1}));
    }

    void streamBurstOfFrames()
    {
        sim->clearTraffic();
        QVERIFY(client->startDebugStream(3, 12, 0, 2000).ok);
        QTRY_VERIFY_WITH_TIMEOUT(sim->sent().size() >= 8 + 3 * kDebugFrameSize, 10000);
        QTest::qWait(100);
        // All three arrive in one burst: the first call takes them all and hands out one, the
        // others come from what it kept.
        QCOMPARE(readStream(3, 5000), (QVector<quint32>{0, 1, 2}));
        // All three asked for came: the stream has run its course, and a read says so at once.
        QStringList errors;
        QVERIFY(readStream(1, 5000, &errors).isEmpty());
        QCOMPARE(errors, QStringList{QStringLiteral("流式 debug 段已结束")});
    }

    // Frames a stream left behind in the reader are never handed out after the stream was
    // stopped or a new one started.
    void streamCommandsForgetKeptFrames_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("stop") << false;
        QTest::newRow("new start") << true;
    }

    void streamCommandsForgetKeptFrames()
    {
        QFETCH(bool, restart);
        sim->clearTraffic();
        QVERIFY(client->startDebugStream(3, 255, 0, 2000).ok);
        QTRY_VERIFY_WITH_TIMEOUT(sim->sent().size() >= 8 + 3 * kDebugFrameSize, 10000);
        QVERIFY(sim->waitForOutputIdle(5000));
        QCOMPARE(readStream(1, 5000), QVector<quint32>{0}); // frames 1 and 2 are kept

        QStringList errors;
        if (restart) {
            QVERIFY(client->startDebugStream(1, 255, 0, 2000).ok);
            QCOMPARE(readStream(1, 5000, &errors), QVector<quint32>{3});
        } else {
            QVERIFY(client->stopDebugStream(0, 0, 200).ok);
            QVERIFY(readStream(1, 100, &errors).isEmpty());
            QCOMPARE(errors, QStringList{QStringLiteral("流式 debug 帧超时 (got 0B)")});
        }
    }

    // The search for a frame boundary after a CRC failure stays within the call's own limit:
    // frames arriving after it are left for the next call.
    void resynchronisingKeepsTheCallLimit()
    {
        QByteArray frames;
        for (quint32 i = 0; i < 3; ++i)
            frames += simEncodeDebugFrame(simDemoFrame(100 + i));
        auto calls = std::make_shared<int>(0);
        sim->setHandler(SimMatch::user(0x03), [frames, calls](const SimRequest &, SimState &) {
            // 1042 bytes of junk 600 ms after the first request, good frames 1450 ms after the second.
            SimReply r = SimReply::of((*calls)++ == 0 ? QByteArray(kDebugFrameSize, char(0x5A)) : frames);
            r.delayMs = *calls == 1 ? 600 : 1450;
            return r;
        });
        const QByteArray request = withCrc("010300000002");
        QString error;
        QVERIFY(client->sendFrameOn(request, &error));
        QVERIFY(client->sendFrameOn(request, &error));

        QStringList errors;
        QVERIFY(readStream(1, 1000, &errors).isEmpty());
        QCOMPARE(errors, QStringList{QStringLiteral("流式 debug 帧 CRC 错误")});
        // The frames are not lost: the next call finds them behind the junk it kept.
        QCOMPARE(readStream(1, 5000), QVector<quint32>{100});
    }

    void closedPortSendsNothing()
    {
        client->closePort();
        sim->clearTraffic();
        QString error;
        QVERIFY(!client->requestDebugFrame(nullptr, &error));
        QCOMPARE(error, QStringLiteral("串口未打开"));
        error.clear();
        QVERIFY(!client->readStreamDebugFrame(nullptr, &error, 100));
        QCOMPARE(error, QStringLiteral("串口未打开"));
        QCOMPARE(client->startDebugStream(10, 12, 0, 100).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->stopDebugStream(115200, 0, 100).message, QStringLiteral("串口未打开"));
        QTest::qWait(50);
        QVERIFY(sim->received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_DebugFrames)
#include "tst_DebugFrames.moc"
