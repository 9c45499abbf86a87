// The exchange layer itself: frame hunting, check order, attempts and protocol-detail lines,
// against the simulated sensor over a real serial port.
#include "ClientTestUtil.h"

#include "device/OwedReplies.h"
#include "sim/SimCrc.h"
#include "sim/SimModbus.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"

#include <QtTest>

#include <QHash>

#include <functional>
#include <memory>

#include <atomic>

#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <time.h>

namespace {

QByteArray framed(const char *hex)
{
    return simWithCrc16(simHex(hex));
}

const ParamDef &param(const char *key)
{
    return *findParamDef(QString::fromLatin1(key));
}

// One step of a scenario: empty unless it reported something as done or read that is not so.
// A step may fail (a loaded machine can make any reply late); it must never report a wrong value
// or a refused exchange as ok.
using Step = std::function<QString(ProbeClient &)>;
using Steps = QVector<Step>;
using Setup = std::function<void(SimulatedSensor &)>;

constexpr qint32 kMeasureRaw = 0x2A77;

// Holds the serial thread (in a signal handler) until the test lets it go, noting that it is held.
std::atomic<bool> held{false};
std::atomic<bool> releaseHold{false};
void holdSerialThread(int)
{
    held = true;
    const struct timespec pause{0, 1000000};
    while (!releaseHold)
        nanosleep(&pause, nullptr);
}

// A step the sensor refuses (or never answers): a late reply of an earlier request must not turn
// it into a success.
template <typename R>
QString mustFail(const R &r)
{
    return r.ok ? QStringLiteral("reported ok") : QString();
}

// A parameter read: when ok, with the sensor's own value.
Step readsBack(const char *key, qint64 raw, int timeoutMs, int retries)
{
    return [=](ProbeClient &c) -> QString {
        const ParamReadResult r = c.readParameter(param(key), timeoutMs, retries);
        if (r.ok && r.raw != raw)
            return QStringLiteral("%1 read %2 instead of %3").arg(QLatin1String(key)).arg(r.raw).arg(raw);
        return QString();
    };
}

Step writes(const char *key, qint64 raw)
{
    return [=](ProbeClient &c) -> QString {
        c.writeParameter(param(key), raw); // the sensor takes it, whatever the outcome says
        return QString();
    };
}

// The short version block, which holds 4 data bytes like the measured value.
Step readsOwnVersion(int timeoutMs, int retries)
{
    return [=](ProbeClient &c) -> QString {
        const DeviceVersionInfo v = c.readVersionBlockShort(timeoutMs, retries);
        if (v.ok && (v.modelCode != 0x0301 || v.userVersion != 0x0102))
            return QStringLiteral("version read gave model 0x%1 user 0x%2")
                .arg(v.modelCode, 4, 16, QLatin1Char('0'))
                .arg(v.userVersion, 4, 16, QLatin1Char('0'));
        return QString();
    };
}

Step readsOwnMeasure(int timeoutMs, int retries)
{
    return [=](ProbeClient &c) -> QString {
        const MeasureValue m = c.readMeasureValue(timeoutMs, retries);
        return !m.ok || m.raw == kMeasureRaw ? QString() : QStringLiteral("measure read gave %1").arg(m.raw);
    };
}

// The first answer to a request carries a well-formed frame that is not the request's own in front
// of its own reply, which follows `gapMs` later.
Setup strangerFirst(const SimMatch &match, SimulatedSensor::Handler own, QByteArray stranger, int gapMs)
{
    return [=](SimulatedSensor &sim) {
        auto first = std::make_shared<bool>(true);
        sim.setHandler(match, [=](const SimRequest &r, SimState &s) {
            SimReply reply = own(r, s);
            if (*first) {
                *first = false;
                reply.bytes.prepend(stranger);
            }
            return reply;
        });
        SimFault pieces = SimFault::make(SimFaultKind::SlowPieces, match);
        pieces.pieceSize = stranger.size();
        pieces.pauseMs = gapMs;
        sim.addFault(pieces);
    };
}

// Requests matching `match` after the first `skip` are refused with exception 03 and not applied.
Setup refusedAfter(const SimMatch &match, int skip)
{
    return [=](SimulatedSensor &sim) {
        SimFault refuse = SimFault::make(SimFaultKind::Exception, match, -1);
        refuse.code = 0x03;
        refuse.skip = skip;
        sim.addFault(refuse);
    };
}

// Writes of near_thr with `raw` are refused with exception 03 and not applied, however many
// requests came before them; other writes are applied.
Setup refusesNearThr(qint32 raw)
{
    return [=](SimulatedSensor &sim) {
        sim.setHandler(SimMatch::user(0x10), [=](const SimRequest &r, SimState &s) {
            const QByteArray value = r.bytes.mid(7, 4);
            const qint32 written = qint32((quint8(value.at(0)) << 24) | (quint8(value.at(1)) << 16)
                                          | (quint8(value.at(2)) << 8) | quint8(value.at(3)));
            if (quint8(r.bytes.at(3)) == param("near_thr").addr && written == raw)
                return SimReply::of(simExceptionReply(0x10, 0x03));
            return simWriteRegisters(r, s);
        });
    };
}

// The replies to the first `count` requests matching `match` are held, each until the next such
// request comes (and leaves just before that one's answer).
Setup eachHeldUntilTheNext(const SimMatch &match, int count)
{
    return [=](SimulatedSensor &sim) {
        for (int i = 0; i < count; ++i) {
            SimFault held = SimFault::make(SimFaultKind::Held, match, 1);
            held.releaseOn = match;
            sim.addFault(held);
        }
    };
}

Setup both(Setup a, Setup b)
{
    return [=](SimulatedSensor &sim) {
        a(sim);
        b(sim);
    };
}

// What the sensor sends for the n-th read of a register (counted from 0): `before` (late replies
// of earlier requests that reach the line now), then its own reply unless it is lost. Reads beyond
// the script are answered as usual.
struct ScriptedRead
{
    QByteArray before;
    bool own = true;
};
Setup scriptedReads(const QHash<int, QVector<ScriptedRead>> &script)
{
    return [=](SimulatedSensor &sim) {
        auto asked = std::make_shared<QHash<int, int>>(); // reads per register (simulator thread)
        sim.setHandler(SimMatch::user(0x03), [=](const SimRequest &r, SimState &s) {
            SimReply reply = simReadRegisters(r, s);
            const int reg = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
            const QVector<ScriptedRead> steps = script.value(reg);
            const int n = (*asked)[reg]++;
            if (n < steps.size()) {
                if (!steps.at(n).own)
                    reply.bytes.clear();
                reply.bytes.prepend(steps.at(n).before);
            }
            return reply;
        });
    };
}

// A one-register read's reply holding raw.
QByteArray wordReply(quint16 raw)
{
    return simCountedReply(0x03, QByteArray(1, char(raw >> 8)) + char(raw & 0xFF));
}

} // namespace

Q_DECLARE_METATYPE(Step)
Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(SimDelaySchedule)

class TestModbusExchanges : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestLog> log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<ProbeClient> client;

    void answerReadsWith(const QByteArray &reply)
    {
        sim->setHandler(SimMatch::user(0x03), [reply](const SimRequest &, SimState &) { return SimReply::of(reply); });
    }
    bool exactly(int count) const
    {
        if (count > 0 && !sim->waitForRequests(count, 5000))
            return false;
        return !sim->waitForRequests(count + 1, 150);
    }

private slots:
    void initTestCase() { log.reset(new TestLog); }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new ProbeClient);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->clearRequests();
        log->clear();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    void readLogsItsSteps()
    {
        const QByteArray request = DeviceProtocolClient::buildReadRequest(*findParamDef(QStringLiteral("near_thr")));
        const ExchangeResult r = client->exchangeReadOn(request, 4, 1000, 2);
        QVERIFY(r.ok);
        QCOMPARE(r.data, simHex("00 00 13 88"));
        const QString text = log->text();
        QVERIFY(text.contains(QStringLiteral(
            "exchangeRead begin expectedDataLen=4 timeoutMs=1000 retries=2 request=01 03 00 00 00 02 C4 0B")));
        QVERIFY(text.contains(QStringLiteral("exchangeRead attempt=1/2")));
        QVERIFY(text.contains(QStringLiteral("serial TX len=8 bytes=01 03 00 00 00 02 C4 0B")));
        QVERIFY(text.contains(QStringLiteral("serial TX flushed ok, elapsedMs=")));
        QVERIFY(text.contains(QStringLiteral("serial RX begin expectedFunc=0X03 expectedTotal=9 dynamicLength=1 timeoutMs=1000")));
        QVERIFY(text.contains(QStringLiteral("exchangeRead ok attempt=1 data=00 00 13 88")));
        QVERIFY(!text.contains(QStringLiteral("attempt=2/2")));
    }

    void noAttemptsSendNothing()
    {
        const QByteArray request = DeviceProtocolClient::buildReadRequest(*findParamDef(QStringLiteral("hyst")));
        const ExchangeResult r = client->exchangeReadOn(request, 2, 1000, 0);
        QCOMPARE(r.message, QStringLiteral("读取超时或应答无效"));
        QVERIFY(log->text().contains(QStringLiteral("exchangeRead exhausted retries=0 expectedDataLen=2")));
        QVERIFY(sim->received().isEmpty());
    }

    void zeroTimeoutReadsNothing()
    {
        QVERIFY(client->readFrameOn(0x03, 0, 9, true).isEmpty());
        const QString text = log->text();
        QVERIFY(text.contains(QStringLiteral("serial RX begin expectedFunc=0X03 expectedTotal=9 dynamicLength=1 timeoutMs=0")));
        QVERIFY(text.contains(QStringLiteral("serial RX timeout expectedFunc=0X03 expectedTotal=9 elapsedMs=")));
        QVERIFY(text.contains(QStringLiteral("buffered=0 bytes=<empty>")));
    }

    // What the frame hunter drops, and the line that says so. The client's thread is held from
    // the moment the sensor takes the first request until the whole reply is in the port, so the
    // first attempt judges it however busy the machine. A damaged reply in front of the good one
    // puts the line in doubt: the read is confirmed by a second one.
    void hunting_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("requests");
        const QByteArray good = framed("01 03 02 00 64");
        QTest::newRow("prefix") << simHex("FF 00") + good << true << "serial RX discard prefix len=2 bytes=FF 00" << 1;
        QTest::newRow("noise only") << simHex("AA 01 BB") << false << "serial RX discard noise len=3 bytes=AA 01 BB" << 2;
        QTest::newRow("trailing address kept") << simHex("AA BB 01") << false
                                               << "serial RX keep trailing addr discard len=2 bytes=AA BB" << 2;
        QTest::newRow("bad CRC, then good") << framed("01 03 02 00 65").left(6) + simHex("00") + good << true
                                            << "serial RX frame CRC fail discard one byte" << 2;
        QTest::newRow("header with a long count, then good") << simHex("01 03 FF") + good << true
                                                             << "serial RX discard prefix len=3 bytes=01 03 FF" << 1;
        QTest::newRow("exception with bad CRC") << simHex("01 83 02 00 00") << false
                                                << "serial RX exception CRC fail discard one byte bytes=01 83 02 00 00" << 2;
        QTest::newRow("wrong count byte") << framed("01 03 03 00 64 00") << false
                                          << "exchangeRead size mismatch attempt=1 got=8 expected=7" << 2;
    }
    void hunting()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, ok);
        QFETCH(QString, line);
        QFETCH(int, requests);
        struct sigaction hold {};
        hold.sa_handler = holdSerialThread;
        sigemptyset(&hold.sa_mask);
        struct sigaction before {};
        QCOMPARE(sigaction(SIGUSR2, &hold, &before), 0);
        held = false;
        releaseHold = false;
        const pthread_t serial = client->run([] { return pthread_self(); });
        const int fd = client->portHandle();
        auto first = std::make_shared<std::atomic<bool>>(true);
        sim->setHandler(SimMatch::user(0x03), [serial, first, reply](const SimRequest &, SimState &) {
            if (first->exchange(false))
                pthread_kill(serial, SIGUSR2);
            return SimReply::of(reply);
        });
        ExchangeResult r;
        QThread *reader = QThread::create([&] {
            r = client->exchangeReadOn(DeviceProtocolClient::buildReadRequest(*findParamDef(QStringLiteral("hyst"))),
                                       2, ok ? 1000 : 150, 2);
        });
        reader->start();
        QElapsedTimer waited;
        waited.start();
        while (!held && waited.elapsed() < 30000)
            QThread::msleep(1);
        int queued = 0;
        while (waited.elapsed() < 30000 && (ioctl(fd, FIONREAD, &queued) != 0 || queued < reply.size()))
            QThread::msleep(1);
        releaseHold = true;
        reader->wait(60000);
        delete reader;
        sigaction(SIGUSR2, &before, nullptr);
        QVERIFY2(queued >= reply.size(), qPrintable(QStringLiteral("%1 bytes").arg(queued)));
        QCOMPARE(r.ok, ok);
        if (ok)
            QCOMPARE(r.data, simHex("00 64"));
        else
            QCOMPARE(r.message, QStringLiteral("读取超时或应答无效"));
        QVERIFY2(log->text().contains(line), qPrintable(log->text().right(1500)));
        QVERIFY(exactly(requests));
    }

    void commandReadLeavesTheLengthToTheCaller()
    {
        sim->setHandler(SimMatch::user(0x42, 0xB001), [](const SimRequest &, SimState &) {
            return SimReply::of(simWithCrc16(simHex("01 42 04 01 02 03 04")));
        });
        const ExchangeResult r = client->exchangeCommandReadOn(0xB001, 5, 1000, 2);
        QVERIFY(r.ok);
        QCOMPARE(r.data, simHex("01 02 03 04"));
        QVERIFY(log->text().contains(QStringLiteral("exchangeCommandRead begin sub=0xb001 wordLen=5 timeoutMs=1000 retries=2")));
    }

    void commandReadChecks_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("line");
        QTest::newRow("exception") << framed("01 C2 03") << "exchangeCommandRead modbus exception attempt=1 frame=01 C2 03";
        // The reader waits for the declared 10 bytes and hands over the 9 it has at its limit.
        QTest::newRow("declared count differs")
            << framed("01 42 05 01 02 03 04") << "exchangeCommandRead datalen mismatch attempt=1 declared=5 size=9";
        QTest::newRow("silence") << QByteArray() << "exchangeCommandRead too short attempt=1 size=0 bytes=<empty>";
    }
    void commandReadChecks()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, line);
        sim->setHandler(SimMatch::user(0x42, 0xB002),
                        [reply](const SimRequest &, SimState &) { return SimReply::of(reply); });
        const ExchangeResult r = client->exchangeCommandReadOn(0xB002, 1, 150, 1);
        QVERIFY(!r.ok);
        QVERIFY2(log->text().contains(line), qPrintable(log->text().right(1500)));
    }

    // Each register answers its first read request `first` ms late and every further one `retry`
    // ms late; reads wait 300 ms, three attempts. A 0x03 reply names no register, so a reply that
    // is still on its way when a read moves on must never become the next read's answer. A read
    // that took a reply knows what its other attempts' replies hold: the next read tells them
    // apart by their bytes and waits for nothing.
    void lateRepliesAnswerNoOtherRead_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("retry");
        QTest::addColumn<bool>("allAnswered");
        QTest::newRow("in time") << 150 << 150 << true;
        QTest::newRow("late first reply, prompt retry") << 330 << 150 << true;
        QTest::newRow("every reply near the limit") << 280 << 280 << false;
        QTest::newRow("every reply just past the limit") << 320 << 320 << false;
        QTest::newRow("first reply far past the limit") << 550 << 150 << true;
    }
    void lateRepliesAnswerNoOtherRead()
    {
        QFETCH(int, first);
        QFETCH(int, retry);
        QFETCH(bool, allAnswered);
        const QStringList keys{"near_thr", "far_thr", "fgs2_base", "fgs2_tol"}; // all four bytes wide
        sim->update([&keys](SimState &s) {
            for (int i = 0; i < keys.size(); ++i)
                s.setParamRaw(keys.at(i), 1111 * (i + 1));
        });
        auto asked = std::make_shared<QHash<int, int>>(); // requests per register (simulator thread)
        sim->setHandler(SimMatch::user(0x03), [asked, first, retry](const SimRequest &r, SimState &s) {
            SimReply reply = simReadRegisters(r, s);
            const int reg = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
            reply.delayMs += (*asked)[reg]++ == 0 ? first : retry;
            return reply;
        });

        int answered = 0;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < keys.size(); ++i) {
                const ParamReadResult r = client->readParameter(*findParamDef(keys.at(i)), 300, 3);
                if (r.ok)
                    QCOMPARE(r.raw, qint64(1111 * (i + 1)));
                answered += r.ok ? 1 : 0;
            }
        }
        // Rows whose replies all come within three attempts get answers (all of them, unless a
        // loaded machine makes more replies late than planned).
        if (allAnswered)
            QVERIFY(answered > 0);
        // Only a read that got no reply at all leaves replies to wait for.
        const QString text = log->text();
        if (!text.contains(QStringLiteral("exchangeRead exhausted")))
            QVERIFY2(!text.contains(QStringLiteral("serial late-reply wait ms=")), qPrintable(text.right(3000)));
    }

    // A request whose exchange moved on without its own reply may still be answered, and the
    // sensor answers in order: that reply must never become the answer of the next exchange. Each
    // row delays chosen requests (the n-th request of a kind, see SimDelaySchedule), runs its steps
    // in order; no step may report a value that is not the sensor's, or an exchange the sensor
    // refused, as ok.
    void aLateReplyNeverAnswersTheNextExchange_data()
    {
        QTest::addColumn<SimDelaySchedule>("delays");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Steps>("steps");
        const QByteArray nearRead = DeviceProtocolClient::buildReadRequest(param("near_thr"));
        const QByteArray holdWrite = DeviceProtocolClient::buildWriteRequest(param("hold_cycles"), 5);
        const QByteArray nearWrite = DeviceProtocolClient::buildWriteRequest(param("near_thr"), 7000);
        const Setup nothing = [](SimulatedSensor &) {};
        const Setup ownMeasure = [](SimulatedSensor &sim) {
            sim.update([](SimState &s) { s.measureRaw = kMeasureRaw; });
        };
        const Step refusedNearWrite = [](ProbeClient &c) {
            return mustFail(c.writeParameter(param("near_thr"), 8000));
        };

        // An attempt that ended without its own reply.
        QTest::newRow("0x03 read timed out")
            << SimDelaySchedule{{simRequestKind(0x03, 0), {450}}} << nothing
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeReadOn(nearRead, 4, 300, 1)); },
                     readsBack("far_thr", 15000, 1000, 1)};
        QTest::newRow("0x03 read answered by a frame of another size first")
            << SimDelaySchedule()
            << strangerFirst(SimMatch::user(0x03), simReadRegisters, simCountedReply(0x03, simHex("00 07")), 200)
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeReadOn(nearRead, 4, 300, 1)); },
                     readsBack("far_thr", 15000, 1000, 1)};
        QTest::newRow("0x42 read timed out")
            << SimDelaySchedule{{simRequestKind(0x42, 0xB001), {450}}} << nothing
            << Steps{[](ProbeClient &c) { return mustFail(c.exchangeCommandReadOn(0xB001, 2, 300, 1)); },
                     readsOwnVersion(1000, 1)};
        QTest::newRow("0x42 read answered by a block of another size first")
            << SimDelaySchedule()
            << strangerFirst(SimMatch::user(0x42, 0xB001), simSubCommand, simCountedReply(0x42, simHex("00 10")), 200)
            << Steps{[](ProbeClient &c) {
                         return mustFail(c.readMeasureValue(300, 1));
                     },
                     readsOwnVersion(1000, 1)};
        // A damaged frame before an earlier exchange's late reply answered a request before that
        // reply's: once the reply is counted, it settles nothing more. Counted afterwards, it
        // would settle the measured value's own request, whose reply, still to come, would then
        // be counted for the next identity read.
        QTest::newRow("0x42 read met a damaged frame before an earlier reply")
            << SimDelaySchedule{{simRequestKind(0x42, 0xB003), {400}}, {simRequestKind(0x42, 0xB001), {1500}}}
            << both(ownMeasure, [](SimulatedSensor &sim) {
                   SimFault damaged = SimFault::make(SimFaultKind::NoisePrefix, SimMatch::user(0x42, 0xB003));
                   damaged.noise = simCountedReply(0x42, simHex("00 00 00 07"));
                   damaged.noise[damaged.noise.size() - 1] = char(damaged.noise.at(damaged.noise.size() - 1) ^ 0x5A);
                   sim.addFault(damaged);
               })
            << Steps{[](ProbeClient &c) { return mustFail(c.readVersionBlockShort(100, 1)); },
                     readsOwnMeasure(300, 1), readsOwnVersion(300, 3)};
        QTest::newRow("0x06 write timed out")
            << SimDelaySchedule{{simRequestKind(0x06, 12), {450}}} << refusedAfter(SimMatch::user(0x06), 1)
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 300, 1)); },
                     [=](ProbeClient &c) {
                         return mustFail(c.exchangeWriteSingleOn(holdWrite, 1000, 1));
                     }};
        QTest::newRow("0x10 write timed out")
            << SimDelaySchedule{{simRequestKind(0x10, 0), {450}}} << refusedAfter(SimMatch::user(0x10), 1)
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeWriteMultiOn(nearWrite, 300, 1)); },
                     [=](ProbeClient &c) {
                         return mustFail(c.exchangeWriteMultiOn(nearWrite, 1000, 1));
                     }};
        QByteArray otherEcho = holdWrite.left(6);
        otherEcho[5] = char(otherEcho.at(5) ^ 0x01);
        QTest::newRow("0x06 write answered by another echo first")
            << SimDelaySchedule()
            << both(strangerFirst(SimMatch::user(0x06), simWriteRegister, simWithCrc16(otherEcho), 200),
                    refusedAfter(SimMatch::user(0x06), 0))
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 300, 1)); },
                     [=](ProbeClient &c) {
                         return mustFail(c.exchangeWriteSingleOn(holdWrite, 1000, 1));
                     }};
        QTest::newRow("0x42 action timed out")
            << SimDelaySchedule{{simRequestKind(0x42, 0xA000), {450}}} << refusedAfter(SimMatch::user(0x42, 0xA000), 1)
            << Steps{[](ProbeClient &c) { return mustFail(c.exchangeCommandActionOn(0xA000, 300, 1)); },
                     [](ProbeClient &c) {
                         return mustFail(c.exchangeCommandActionOn(0xA000, 1000, 1));
                     }};

        // A later attempt took an earlier attempt's late reply; its own reply is still to come.
        QTest::newRow("near_thr retried: first reply 650 ms late, the retry's 200 ms")
            << SimDelaySchedule{{simRequestKind(0x03, 0), {650, 200}}} << nothing
            << Steps{readsBack("near_thr", 5000, 300, 3), readsBack("far_thr", 15000, 300, 3)};
        QTest::newRow("hold_cycles echo lost, check read first 550 ms late, then 200 ms")
            << SimDelaySchedule{{simRequestKind(0x03, 12), {550, 200}}}
            << Setup([](SimulatedSensor &sim) {
                   sim.update([](SimState &s) { s.setParamRaw(QStringLiteral("input_filter_ms"), 7); });
                   sim.addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x06), -1));
               })
            << Steps{writes("hold_cycles", 1500), readsBack("input_filter_ms", 7, 300, 3)};
        QTest::newRow("measure retried: first reply 650 ms late, the retry's 200 ms")
            << SimDelaySchedule{{simRequestKind(0x42, 0xB001), {650, 200}}}
            << ownMeasure
            << Steps{readsOwnMeasure(300, 3), readsOwnVersion(300, 3)};
        // The first acknowledgement comes once the retry is sent (past its window), the retry's
        // once the next write is sent, in front of that write's refusal.
        QTest::newRow("near_thr write retried: first acknowledgement with the retry, the retry's with the next write")
            << SimDelaySchedule() << both(eachHeldUntilTheNext(SimMatch::user(0x10), 2), refusesNearThr(8000))
            << Steps{writes("near_thr", 7000), refusedNearWrite};
        // The first reply comes after its window has passed, while the retry waits: taken by the
        // retry, it leaves the retry's own reply still to come.
        QTest::newRow("near_thr retried: first reply 1000 ms late, the retry's 400 ms")
            << SimDelaySchedule{{simRequestKind(0x03, 0), {1000, 400}}} << nothing
            << Steps{readsBack("near_thr", 5000, 300, 3), readsBack("far_thr", 15000, 300, 3)};
        QTest::newRow("measure retried: first reply 1000 ms late, the retry's 400 ms")
            << SimDelaySchedule{{simRequestKind(0x42, 0xB001), {1000, 400}}}
            << ownMeasure
            << Steps{readsOwnMeasure(300, 3), readsOwnVersion(300, 3)};
        QTest::newRow("near_thr write retried: first acknowledgement 850 ms late, the retry's 350 ms")
            << SimDelaySchedule{{simRequestKind(0x10, 0), {850, 350}}} << refusesNearThr(8000)
            << Steps{writes("near_thr", 7000), refusedNearWrite};
        // Replies still owed when the next exchange starts, first attempts included.
        QTest::newRow("hyst retried, both replies 1000 ms late, then hold_cycles answered 310 ms late")
            << SimDelaySchedule{{simRequestKind(0x03, 19), {1000, 1000}}, {simRequestKind(0x03, 12), {310}}}
            << Setup([](SimulatedSensor &sim) {
                   sim.update([](SimState &s) {
                       s.setParamRaw(QStringLiteral("hold_cycles"), 1500);
                       s.setParamRaw(QStringLiteral("input_filter_ms"), 7);
                   });
               })
            << Steps{readsBack("hyst", 100, 300, 3), readsBack("hold_cycles", 1500, 300, 3),
                     readsBack("input_filter_ms", 7, 300, 3)};
        // Two replies owed: the first to come does not end the wait.
        QTest::newRow("far_thr's three attempts answered 1500, 1000 and 550 ms late")
            << SimDelaySchedule{{simRequestKind(0x03, 2), {1500, 1000, 550}}} << nothing
            << Steps{readsBack("far_thr", 15000, 300, 3), readsBack("near_thr", 5000, 300, 3)};
        QTest::newRow("far_thr read once, 1500 ms late, twice more 1000 and 550 ms late")
            << SimDelaySchedule{{simRequestKind(0x03, 2), {1500, 1000, 550}}} << nothing
            << Steps{readsBack("far_thr", 15000, 300, 1), readsBack("far_thr", 15000, 300, 1),
                     readsBack("far_thr", 15000, 300, 1), readsBack("near_thr", 5000, 300, 3)};

        // near_thr's reply and hold_cycles' echo come late, together in one block in front of
        // far_thr's reply. The echo came after near_thr's reply: counted first, it would settle
        // near_thr's read as lost and make its reply far_thr's own.
        QTest::newRow("near_thr's reply, then a write echo, in one block with far_thr's")
            << SimDelaySchedule()
            << Setup([=](SimulatedSensor &sim) {
                   sim.addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x03), 1));
                   sim.addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x06), 1));
                   auto first = std::make_shared<bool>(true);
                   sim.setHandler(SimMatch::user(0x03), [=](const SimRequest &r, SimState &s) {
                       SimReply reply = simReadRegisters(r, s);
                       if (quint8(r.bytes.at(3)) == param("far_thr").addr && *first) {
                           *first = false;
                           reply.bytes.prepend(simCountedReply(0x03, simHex("00 00 13 88")) + holdWrite);
                       }
                       return reply;
                   });
               })
            << Steps{[=](ProbeClient &c) { return mustFail(c.exchangeReadOn(nearRead, 4, 100, 1)); },
                     [=](ProbeClient &c) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 100, 1)); },
                     readsBack("far_thr", 15000, 1000, 1)};

        // Replies up to 40 reply limits late are still counted for their requests: two of them,
        // 24 and 22 limits late, never answer another register's read (which alone would find
        // them agreeing), an ignored write's check read, or a live value's read.
        const Setup holdAndHyst = [](SimulatedSensor &sim) {
            sim.update([](SimState &s) {
                s.setParamRaw(QStringLiteral("hold_cycles"), 1111);
                s.setParamRaw(QStringLiteral("hyst"), 2222);
            });
        };
        QTest::newRow("near_thr read twice, replies 24 and 22 limits late, then far_thr")
            << SimDelaySchedule{{simRequestKind(0x03, 0), {2400, 2200}}} << nothing
            << Steps{readsBack("near_thr", 5000, 100, 1), readsBack("near_thr", 5000, 100, 1),
                     readsBack("far_thr", 15000, 3000, 1)};
        QTest::newRow("hold_cycles read twice, replies 24 and 22 limits late, then hyst written, ignored")
            << SimDelaySchedule{{simRequestKind(0x03, 12), {2640, 2420}}}
            << both(holdAndHyst, [](SimulatedSensor &sim) {
                   sim.addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x06), -1));
               })
            << Steps{readsBack("hold_cycles", 1111, 110, 1), readsBack("hold_cycles", 1111, 110, 1),
                     [](ProbeClient &c) { return mustFail(c.writeParameter(param("hyst"), 1111)); }};
        // The same replies, come when the write's check read is sent: the first with its first
        // request, the second with its confirming read. Read at 55 ms, they are about 27 and 24
        // limits late; counted for a later read, they would agree with the value written.
        QTest::newRow("hold_cycles read twice, its replies come with the check read of an ignored write")
            << SimDelaySchedule()
            << both(holdAndHyst, both([](SimulatedSensor &sim) {
                   sim.addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x06), -1));
               },
                                      scriptedReads({{param("hold_cycles").addr, {{{}, false}, {{}, false}}},
                                                     {param("hyst").addr,
                                                      {{wordReply(1111), false},
                                                       {wordReply(1111) + wordReply(2222), true}}}})))
            << Steps{readsBack("hold_cycles", 1111, 55, 1), readsBack("hold_cycles", 1111, 55, 1),
                     [](ProbeClient &c) { return mustFail(c.writeParameter(param("hyst"), 1111)); }};
        QTest::newRow("short identity read twice, replies 22 limits late, then the measured value")
            << SimDelaySchedule{{simRequestKind(0x42, 0xB003), {2200, 2200}}} << ownMeasure
            << Steps{readsOwnVersion(100, 1), readsOwnVersion(100, 1), readsOwnMeasure(3000, 1)};
        // hold_cycles answered on its fourth attempt by the first one's reply: the other three
        // replies come later, copies of it. hyst's read and its confirming read take two of them
        // as candidates; they agree, but neither was counted as hyst's own: no confirmation.
        QTest::newRow("two copies of hold_cycles' reply before hyst's own")
            << SimDelaySchedule{{simRequestKind(0x03, 12), {550, 400, 400, 700}}} << holdAndHyst
            << Steps{readsBack("hold_cycles", 1111, 100, 4), readsBack("hyst", 2222, 200, 1)};

        // hold_cycles answered on its third attempt: the other two attempts' replies are owed,
        // copies of it. They come as hyst's first two reads' answers; both are taken as
        // candidates and hyst's own replies come late, in front of input_filter_ms' reply. A
        // candidate holds another register's bytes: were it kept as hyst's own, hyst's late replies
        // would no longer be told as hyst's and would become input_filter_ms' answer and its
        // confirmation.
        QTest::newRow("hyst's reads answered by copies of hold_cycles' reply, hyst's own late")
            << SimDelaySchedule()
            << both(holdAndHyst,
                    both([](SimulatedSensor &sim) {
                        sim.update([](SimState &s) { s.setParamRaw(QStringLiteral("input_filter_ms"), 7); });
                    },
                         scriptedReads({{param("hold_cycles").addr, {{{}, false}, {{}, false}}},
                                        {param("hyst").addr,
                                         {{wordReply(1111), false}, {wordReply(1111), false}, {{}, false}}},
                                        {param("input_filter_ms").addr,
                                         {{wordReply(2222) + wordReply(2222), false}, {wordReply(2222), true}}}})))
            << Steps{readsBack("hold_cycles", 1111, 100, 3), readsBack("hyst", 2222, 100, 1),
                     readsBack("input_filter_ms", 7, 300, 1)};
        // hold_cycles answered on its third attempt: two copies of its reply owed. The first
        // answers input_filter_ms' read (the line is in doubt from then on); hyst's read gets its
        // own reply, its confirming read the second copy: the two disagree, so neither is taken.
        QTest::newRow("hyst's own reply, then a copy of hold_cycles' as its confirmation")
            << SimDelaySchedule()
            << both(holdAndHyst,
                    both([](SimulatedSensor &sim) {
                        sim.update([](SimState &s) { s.setParamRaw(QStringLiteral("input_filter_ms"), 7); });
                    },
                         scriptedReads({{param("hold_cycles").addr, {{{}, false}, {{}, false}}},
                                        {param("input_filter_ms").addr, {{wordReply(1111), false}}},
                                        {param("hyst").addr, {{{}, true}, {wordReply(1111), false}}}})))
            << Steps{readsBack("hold_cycles", 1111, 100, 3), readsBack("input_filter_ms", 7, 100, 1),
                     readsBack("hyst", 2222, 100, 1)};
    }
    void aLateReplyNeverAnswersTheNextExchange()
    {
        QFETCH(SimDelaySchedule, delays);
        QFETCH(Setup, setup);
        QFETCH(Steps, steps);
        sim->update([&delays](SimState &s) { s.replyDelay = simScriptedDelays(delays); });
        setup(*sim);
        for (int i = 0; i < steps.size(); ++i) {
            const QString wrong = steps.at(i)(*client);
            QVERIFY2(wrong.isEmpty(),
                     qPrintable(QStringLiteral("step %1: %2\n%3").arg(i + 1).arg(wrong, log->text().right(6000))));
        }
    }

    // A busy sensor may answer after the exchange's attempts would all have run out: a retry first
    // waits for the exchange's earlier requests within their windows, so the read still gets its
    // answer (the first attempt's, taken in the wait).
    // The first reply is held until the client waits before its retry.
    void aRetryWaitsForItsEarlierRequest()
    {
        SimFault held = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03), 1);
        held.releaseOn = SimMatch::user(0xFF); // no request of that function comes: the test lets it go
        sim->addFault(held);
        std::atomic<bool> done{false};
        ParamReadResult r;
        QThread *reader = QThread::create([&] {
            r = client->readParameter(param("near_thr"), 250, 3);
            done = true;
        });
        reader->start();
        QElapsedTimer waited;
        waited.start();
        while (!done && !log->text().contains(QStringLiteral("reply wait before retry")) && waited.elapsed() < 30000)
            QThread::msleep(5);
        sim->releaseHeld();
        reader->wait(60000);
        delete reader;
        QVERIFY2(r.ok, qPrintable(r.message + QStringLiteral("\n") + log->text().right(3000)));
        QCOMPARE(r.raw, sim->state().paramRaw(QStringLiteral("near_thr")));
    }

    // A reply that a drain threw away has been seen: what follows does not wait for it (a write,
    // whose own drain takes it, or a read after a drain of its own).
    void aDrainedReplyIsNotWaitedFor_data()
    {
        QTest::addColumn<bool>("write");
        QTest::newRow("write") << true;
        QTest::newRow("read after a drain") << false;
    }
    void aDrainedReplyIsNotWaitedFor()
    {
        QFETCH(bool, write);
        // The reply is held until the read gave up, and is in the port before what follows.
        SimFault held = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03), 1);
        held.releaseOn = SimMatch::user(0xFF); // no request of that function comes: the test lets it go
        sim->addFault(held);
        QVERIFY(!client->readParameter(param("near_thr"), 300, 1).ok);
        sim->releaseHeld();
        QVERIFY(client->waitForInputOn(9, 30000));
        const int mark = log->text().size();
        if (write) {
            QVERIFY(client->writeParameter(param("hold_cycles"), 5).ok);
        } else {
            client->drain(200, 2000);
            QVERIFY(client->readParameter(param("far_thr"), 300, 1).ok);
        }
        const QString after = log->text().mid(mark);
        QVERIFY2(after.contains(QStringLiteral("serial drain len=9")), qPrintable(after.left(3000)));
        QVERIFY2(!after.contains(QStringLiteral("serial late-reply wait")), qPrintable(after.left(3000)));
    }

    // A read answered on its retry may still owe the first attempt's reply, a copy of the one it
    // took. A later read whose reply has the same bytes cannot be told from that copy: it takes the
    // reply as a candidate and confirms it by a second read, with no wait and nothing thrown away,
    // however many equal reads follow.
    void equalRepliesAfterALostOneCostNoWait()
    {
        const QStringList keys{"hold_cycles", "input_filter_ms", "hyst"};
        sim->update([&keys](SimState &s) {
            for (const QString &key : keys)
                s.setParamRaw(key, 100);
        });
        sim->addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x03), 1));
        const ParamReadResult first = client->readParameter(param("hyst"), 300, 3);
        QVERIFY2(first.ok, qPrintable(first.message));
        QCOMPARE(first.raw, qint64(100));
        const int mark = log->text().size();
        for (int round = 0; round < 2; ++round) {
            for (const QString &key : keys) {
                // A limit no loaded machine reaches: a reply past it would cost a wait and a
                // reply thrown away, which this check is not about.
                const ParamReadResult r = client->readParameter(*findParamDef(key), 5000, 3);
                QVERIFY2(r.ok, qPrintable(key + QStringLiteral(": ") + r.message));
                QCOMPARE(r.raw, qint64(100));
            }
        }
        const QString after = log->text().mid(mark);
        for (const char *line : {"thrown away", "late-reply wait ms=", "reply wait before retry"})
            QVERIFY2(!after.contains(QLatin1String(line)), qPrintable(line + QStringLiteral("\n") + after.left(4000)));
    }

    // Which request a frame is counted for does not depend on when this thread got round to it:
    // a reply that arrived while the request was still remembered is counted for it, though the
    // thread, held off the processor, handles it only after the memory ran out.
    void aStalledThreadChangesNoVerdict_data()
    {
        QTest::addColumn<qint64>("arrived");
        QTest::addColumn<qint64>("handled");
        QTest::newRow("handled at once") << qint64(5900) << qint64(5901);
        QTest::newRow("thread held 450 ms") << qint64(5900) << qint64(6350);
    }
    void aStalledThreadChangesNoVerdict()
    {
        QFETCH(qint64, arrived);
        QFETCH(qint64, handled);
        // Reads at a 300 ms limit: window 3 limits, owed 6, remembered 20.
        const OwedReplies::Times times{900, 1800, 6000};
        const OwedReplies::Shape shape{0x03, 9, true, 9};
        OwedReplies owed;
        owed.noteSent(shape, 1, 0, times);    // near_thr, never answered in its exchange
        owed.noteSent(shape, 2, 5800, times); // far_thr
        const QByteArray nearReply = simCountedReply(0x03, simHex("00 00 13 88"));
        const QByteArray farReply = simCountedReply(0x03, simHex("00 00 3A 98"));
        QCOMPARE(owed.take(nearReply, arrived, handled).exchange, 1);
        QCOMPARE(owed.take(farReply, handled, handled + 1).exchange, 2);
    }

    // A read whose reply comes 1000 ms late, then a change of the baud rate and back: the late
    // reply, sent while the rate was back, reads cleanly and is still owed to its read.
    void aBaudRoundTripKeepsTheOwedReplies()
    {
        sim->update([](SimState &s) { s.replyDelay = simScriptedDelays({{simRequestKind(0x03, 0), {1000}}}); });
        QVERIFY(!client->readParameter(param("near_thr"), 300, 1).ok);
        QVERIFY(client->setBaudRate(230400).ok);
        QVERIFY(client->setBaudRate(115200).ok);
        const QString wrong = readsBack("far_thr", 15000, 300, 3)(*client);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // A reply later than the client's memory (20 reply limits) is counted for whatever read is
    // running when it comes. The line is in doubt then, and the read is confirmed by a second one
    // that agrees: near_thr's reply, 25 limits late, never becomes far_thr's value.
    void aReplyLaterThanTheMemoryIsConfirmedAway()
    {
        sim->update([](SimState &s) { s.replyDelay = simScriptedDelays({{simRequestKind(0x03, 0), {2500}}}); });
        QVERIFY(!client->readParameter(param("near_thr"), 100, 1).ok);
        QThread::msleep(2200); // past the memory of near_thr's request, before its reply
        const QString wrong = readsBack("far_thr", 15000, 1000, 1)(*client);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // A reply that came with a bad CRC has come: the retry does not wait for it. A damaged reply
    // that comes only after the attempt's limit is still owed when the retry starts, and then the
    // wait is right: so the client's thread is held from the moment the sensor takes the request
    // until the damaged reply is in the port, and the reply comes within the first attempt however
    // busy the machine.
    void aDamagedReplyIsNotWaitedFor()
    {
        struct sigaction hold {};
        hold.sa_handler = holdSerialThread;
        sigemptyset(&hold.sa_mask);
        struct sigaction before {};
        QCOMPARE(sigaction(SIGUSR2, &hold, &before), 0);
        held = false;
        releaseHold = false;
        const pthread_t serial = client->run([] { return pthread_self(); });
        const int fd = client->portHandle();
        auto first = std::make_shared<std::atomic<bool>>(true);
        sim->setHandler(SimMatch::user(0x03), [serial, first](const SimRequest &r, SimState &s) {
            if (first->exchange(false))
                pthread_kill(serial, SIGUSR2);
            return simReadRegisters(r, s);
        });
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x03), 1));
        ParamReadResult r;
        QThread *reader = QThread::create([&] { r = client->readParameter(param("near_thr"), 1000, 3); });
        reader->start();
        QElapsedTimer waited;
        waited.start();
        while (!held && waited.elapsed() < 30000)
            QThread::msleep(1);
        const bool heldInTime = held;
        int queued = 0;
        while (waited.elapsed() < 30000 && (ioctl(fd, FIONREAD, &queued) != 0 || queued < 9))
            QThread::msleep(1);
        releaseHold = true;
        reader->wait(60000);
        delete reader;
        sigaction(SIGUSR2, &before, nullptr);
        QVERIFY2(heldInTime && queued >= 9, qPrintable(QStringLiteral("%1 bytes").arg(queued)));
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.raw, qint64(5000));
        const QString text = log->text();
        QVERIFY2(text.contains(QStringLiteral("serial RX damaged reply counted")), qPrintable(text.right(3000)));
        QVERIFY2(!text.contains(QStringLiteral("reply wait before retry")), qPrintable(text.right(3000)));
    }

    // A frame that came after the last exchange had its answer waits in the port's buffer when the
    // next request goes out: the drain before the request throws it away, it never answers that
    // request. (The frame answers a request sent past the client's book, once the read is over.)
    void aFrameWaitingBeforeTheRequestIsNotItsAnswer()
    {
        auto served = std::make_shared<int>(0); // simulator thread
        sim->setHandler(SimMatch::user(0x03), [served](const SimRequest &r, SimState &s) {
            if (++*served == 2)
                return SimReply::of(simCountedReply(0x03, simHex("00 00 03 09")));
            return simReadRegisters(r, s);
        });
        const QString nearWrong = readsBack("near_thr", 5000, 300, 1)(*client);
        QVERIFY2(nearWrong.isEmpty(), qPrintable(nearWrong));
        QString error;
        QVERIFY2(client->sendFrameOn(DeviceProtocolClient::buildReadRequest(param("near_thr")), &error), qPrintable(error));
        QVERIFY(client->waitForInputOn(9, 30000));
        const ParamReadResult r = client->readParameter(param("far_thr"), 300, 1);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.raw, qint64(15000));
    }

    // Frames counted for earlier exchanges give back the attempts they cost, three at most: five
    // reads never answered leave five requests owed, and the next read of the same shape, whose
    // replies are all counted for those, ends after four requests.
    void thrownFramesGiveBackThreeAttemptsAtMost()
    {
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x03), 5));
        for (int i = 0; i < 5; ++i)
            QVERIFY(!client->readParameter(param("hyst"), 300, 1).ok);
        QVERIFY(sim->waitForInputHandled());
        sim->clearRequests();
        // Each attempt waits out its limit after the frame it threw away; the limit is long enough
        // for every reply to come within its attempt on a loaded machine.
        const ParamReadResult r = client->readParameter(param("hold_cycles"), 1000, 1);
        QVERIFY(!r.ok);
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->requests().size(), 4);
    }

    // A reply that never comes costs the wait for it once, not one before every later exchange: a
    // sensor that never answers is known dead quickly, and a sensor that loses every second reply
    // costs a retry per read.
    void lostRepliesAreWaitedForOnce_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("retries");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("mostWaits");
        QTest::newRow("sensor that never answers")
            << Setup([](SimulatedSensor &sim) { sim.addFault(SimFault::make(SimFaultKind::Silent, SimMatch(), -1)); })
            << 300 << 1 << false << 1;
        // Bytes that cannot be replies do not make a dead sensor's line look alive.
        QTest::newRow("sensor that never answers, line chattering")
            << Setup([](SimulatedSensor &sim) {
                   sim.addFault(SimFault::make(SimFaultKind::Silent, SimMatch(), -1));
                   sim.startChatter(0, QByteArray::fromHex("AA55"), 1);
               })
            << 300 << 1 << false << 1;
        QTest::newRow("sensor that loses every second reply")
            << Setup([](SimulatedSensor &sim) {
                   auto n = std::make_shared<int>(0); // simulator thread
                   sim.update([n](SimState &s) { s.replyLost = [n](const SimRequest &) { return (*n)++ % 2 == 1; }; });
               })
            << 1000 << 3 << true << 0;
    }
    void lostRepliesAreWaitedForOnce()
    {
        QFETCH(Setup, setup);
        QFETCH(int, timeoutMs);
        QFETCH(int, retries);
        QFETCH(bool, answered);
        QFETCH(int, mostWaits);
        setup(*sim);
        const QStringList keys{"near_thr", "far_thr", "hyst", "hold_cycles", "fgs2_base"};
        for (const QString &key : keys) {
            const ParamReadResult r = client->readParameter(*findParamDef(key), timeoutMs, retries);
            QCOMPARE(r.ok, answered);
            if (r.ok)
                QCOMPARE(r.raw, sim->state().paramRaw(key));
        }
        const int waits = log->text().count(QStringLiteral("serial late-reply wait ms="));
        QVERIFY2(waits <= mostWaits, qPrintable(QString::number(waits)));
    }

    // A read none of whose three requests was ever answered: the next read of the same kind may
    // take its own replies for those and fail, but the reads after it are not held to them.
    void anExchangeNeverAnsweredCostsOneMoreAtMost()
    {
        SimFault ignored = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x03), 3);
        sim->addFault(ignored);
        QVERIFY(!client->readParameter(param("far_thr"), 300, 3).ok);
        const QStringList keys{"near_thr", "fgs2_base", "fgs2_tol", "hyst"};
        int failed = 0;
        for (const QString &key : keys) {
            const ParamReadResult r = client->readParameter(*findParamDef(key), 1000, 3);
            failed += r.ok ? 0 : 1;
            if (r.ok)
                QCOMPARE(r.raw, sim->state().paramRaw(key));
        }
        QVERIFY2(failed <= 1, qPrintable(QString::number(failed)));
    }

    // The client's thread is held (in a signal handler) during the measured value's read while the
    // short identity read's reply, late but well within its bound, and the measure reply behind it
    // arrive; it is let go only after the identity request's memory ran out. Bytes that waited in
    // the port belong to the requests owed when they came: the identity reply is still counted
    // for its own request, and the measure read gets its own value.
    void aThreadHeldWhileAReplyArrivesChangesNoVerdict()
    {
        // The identity read gives up after 200 ms; its request is remembered for 41 x 200 ms. Its
        // reply leaves 4 s after the request: seconds after the hold began, seconds within the bound.
        constexpr qint64 bound = 41 * 200;
        struct sigaction hold {};
        hold.sa_handler = holdSerialThread;
        sigemptyset(&hold.sa_mask);
        struct sigaction before {};
        QCOMPARE(sigaction(SIGUSR2, &hold, &before), 0);
        const int fd = client->portHandle();
        held = false;
        releaseHold = false;
        const pthread_t serial = client->run([] { return pthread_self(); });
        sim->update([](SimState &s) {
            s.measureRaw = kMeasureRaw;
            s.replyDelay = simScriptedDelays({{simRequestKind(0x42, 0xB003), {4000}}});
        });
        const SimMatch identity = SimMatch::user(0x42, 0xB003);
        const SimMatch measure = SimMatch::user(0x42, 0xB001);
        sim->clearTraffic();
        QElapsedTimer clock; // started before the identity request went out
        clock.start();
        QVERIFY(!client->readVersionBlockShort(200, 1).ok);
        MeasureValue m;
        QThread *reader = QThread::create([&] { m = client->readMeasureValue(30000, 1); });
        reader->start();
        const auto release = [&] {
            releaseHold = true;
            reader->wait(60000);
            delete reader;
            sigaction(SIGUSR2, &before, nullptr);
        };
        // Held once the measure request is on the line, before any reply left the sensor.
        if (!sim->waitForRequests(measure, 1, 30000)) {
            release();
            QFAIL("the measure request never came");
        }
        pthread_kill(serial, SIGUSR2);
        QElapsedTimer waited;
        waited.start();
        while (!held && waited.elapsed() < 30000)
            QThread::msleep(1);
        const bool heldFirst = held && sim->sent().isEmpty();
        // Both replies arrive while the thread is held, the identity reply within its bound ...
        const int both = 2 * 9;
        waited.restart();
        int queued = 0;
        while (waited.elapsed() < 30000 && (ioctl(fd, FIONREAD, &queued) != 0 || queued < both))
            QThread::msleep(5);
        const qint64 arrivedBy = clock.elapsed();
        // ... and the thread comes back only after that bound.
        const qint64 sentAt = sim->requests(identity).value(0).timeMs;
        while (sim->elapsedMs() - sentAt <= bound + 100)
            QThread::msleep(20);
        release();
        QVERIFY2(heldFirst, "the thread was not held before the replies left");
        QVERIFY2(queued >= both && arrivedBy < bound, qPrintable(QStringLiteral("%1 bytes by %2 ms").arg(queued).arg(arrivedBy)));
        QVERIFY2(m.ok && m.raw == kMeasureRaw, qPrintable(QString::number(m.raw, 16) + QStringLiteral(" ") + m.message));
    }

    // While the line is in doubt, a read counts as ok only when two consecutive reads agree, and
    // it gives up after three confirming reads.
    void aReadInDoubtNeedsTwoAgreeingReplies_data()
    {
        QTest::addColumn<QVector<int>>("values"); // hyst's value at each read
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("reads");
        QTest::addColumn<bool>("withRetry"); // the damaged reply comes in one read with the retry's
        QTest::newRow("agree at the third read") << QVector<int>{1, 2, 2} << true << 3 << false;
        QTest::newRow("never agree") << QVector<int>{1, 2, 3, 4, 5, 6, 7} << false << 4 << false;
        QTest::newRow("agree only at the fifth read") << QVector<int>{1, 2, 3, 4, 4, 4} << false << 4 << false;
        QTest::newRow("damaged reply in front of the retry's, agree at the third read")
            << QVector<int>{1, 2, 2} << true << 3 << true;
    }
    void aReadInDoubtNeedsTwoAgreeingReplies()
    {
        QFETCH(QVector<int>, values);
        QFETCH(bool, ok);
        QFETCH(int, reads);
        QFETCH(bool, withRetry);
        auto served = std::make_shared<int>(0); // simulator thread
        sim->setHandler(SimMatch::user(0x03), [values, served](const SimRequest &r, SimState &s) {
            if (quint8(r.bytes.at(3)) != quint8(param("hyst").addr))
                return simReadRegisters(r, s);
            const int value = values.value(qMin(*served, values.size() - 1));
            ++*served;
            return SimReply::of(simCountedReply(0x03, QByteArray(1, char(value >> 8)) + char(value & 0xFF)));
        });
        // A reply that came damaged puts the line in doubt, also when the frame behind it settled
        // its request: held until the retry is sent, it comes in the retry's read.
        if (withRetry) {
            auto first = std::make_shared<std::atomic<bool>>(true);
            sim->update([first](SimState &s) {
                s.replyDamaged = [first](const SimRequest &) { return first->exchange(false); };
            });
            SimFault held = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03), 1);
            held.releaseOn = SimMatch::user(0x03);
            sim->addFault(held);
        } else {
            sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x03), 1));
        }
        QVERIFY(client->readParameter(param("near_thr"), 1000, 3).ok);
        QVERIFY(sim->waitForInputHandled());
        sim->clearRequests();
        // A limit no loaded machine reaches: a reply later than it would fail the read, or be
        // taken by the next one, which this check is not about.
        const ParamReadResult r = client->readParameter(param("hyst"), 5000, 1);
        QCOMPARE(r.ok, ok);
        if (ok)
            QCOMPARE(r.raw, qint64(values.at(reads - 1)));
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->requests(SimMatch::user(0x03)).size(), reads);
    }

    // A reply of another function that an exchange's reader passes over is counted for its
    // request: near_thr's late reply, come during a measured-value read whose own reply is lost,
    // costs the next read of the same shape nothing.
    void aReplyPassedOverIsCounted()
    {
        sim->update([](SimState &s) { s.replyDelay = simScriptedDelays({{simRequestKind(0x03, 0), {300}}}); });
        sim->addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x42, 0xB001), 1));
        QVERIFY(!client->readParameter(param("near_thr"), 100, 1).ok);
        QVERIFY(!client->readMeasureValue(1000, 1).ok);
        QVERIFY(sim->waitForInputHandled());
        sim->clearRequests();
        // A limit no loaded machine reaches: a retry for a reply of its own that came late would
        // be a second request, which this check is not about.
        const ParamReadResult r = client->readParameter(param("far_thr"), 5000, 3);
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.raw, qint64(15000));
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->requests(SimMatch::user(0x03)).size(), 1);
    }

    // On a line that chatters, eight bytes after the stream's stop request are no reply unless
    // their CRC holds: a sensor that never answers stays known dead, and the reads after the
    // stop do not wait for it again.
    void chatterAfterAStreamStopIsNoReply()
    {
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch(), -1));
        sim->startChatter(0, QByteArray::fromHex("AA55"), 1);
        for (int i = 0; i < 2; ++i)
            QVERIFY(!client->readParameter(param("near_thr"), 300, 1).ok);
        client->stopDebugStream(0, 0, 200);
        for (int i = 0; i < 2; ++i)
            QVERIFY(!client->readParameter(param("far_thr"), 300, 1).ok);
        sim->stopChatter();
        const int waits = log->text().count(QStringLiteral("serial late-reply wait ms="));
        QVERIFY2(waits <= 1, qPrintable(QString::number(waits)));
    }

    void writeExceptionText()
    {
        SimFault f = SimFault::make(SimFaultKind::Exception, SimMatch::user(0x06), -1);
        f.code = 0x01;
        sim->addFault(f);
        const BoolResult r = client->exchangeWriteSingleOn(framed("01 06 00 13 00 07"), 1000, 4);
        QCOMPARE(r.message, QStringLiteral("非法功能码"));
        QVERIFY(exactly(1));
        QVERIFY(log->text().contains(QStringLiteral("exchangeWriteSingle modbus exception attempt=1 frame=01 86 01")));
    }
};

QTEST_GUILESS_MAIN(TestModbusExchanges)
#include "tst_ModbusExchanges.moc"
