// The book of owed replies and the waits it sets, against the simulated sensor over a real serial
// port: what is waited for before a request and a retry, what a drain or a passed-over reply
// settles, and what a thread kept off the processor changes (nothing).
#include "ExchangeTestUtil.h"

#include "device/OwedReplies.h"

#include <QHash>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using namespace exchange_test;

class TestOwedReplyWaits : public QObject
{
    Q_OBJECT

    ExchangeBench bench;
    std::unique_ptr<TestLog> &log = bench.log;
    std::unique_ptr<SimulatedSensor> &sim = bench.sim;
    std::unique_ptr<ProbeClient> &client = bench.client;

private slots:
    void initTestCase() { bench.startLog(); }

    void init()
    {
        QString error;
        QVERIFY2(bench.open(&error), qPrintable(error));
    }

    void cleanup() { bench.close(); }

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
        // The outcome of what follows is not this rule: a reply of its own that a loaded machine
        // makes late costs it a retry and the wait before it ("reply wait before retry"), which
        // is no wait for the drained reply. Only a wait before an exchange's first request
        // ("late-reply wait ms=") waits for earlier exchanges' replies.
        if (write) {
            client->writeParameter(param("hold_cycles"), 5);
            QVERIFY(sim->waitForInputHandled());
            QCOMPARE(sim->state().paramRaw(QStringLiteral("hold_cycles")), qint64(5));
        } else {
            client->drain(200, 2000);
            const ParamReadResult r = client->readParameter(param("far_thr"), 300, 1);
            if (r.ok)
                QCOMPARE(r.raw, qint64(15000));
        }
        const QString after = log->text().mid(mark);
        QVERIFY2(after.contains(QStringLiteral("serial drain len=9")), qPrintable(after.left(3000)));
        QVERIFY2(after.contains(QStringLiteral("serial drain took owed replies, still owed=0")), qPrintable(after.left(3000)));
        QVERIFY2(!after.contains(QStringLiteral("serial late-reply wait ms=")), qPrintable(after.left(3000)));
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

    // A read whose reply comes late, then a change of the baud rate and back: the late reply, held
    // until the next read's request comes (the rate is back by then), leaves in front of that
    // read's own reply; it reads cleanly and is still owed to its read.
    void aBaudRoundTripKeepsTheOwedReplies()
    {
        SimFault late = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03), 1);
        late.releaseOn = SimMatch::user(0x03);
        sim->addFault(late);
        QVERIFY(!client->readParameter(param("near_thr"), 300, 1).ok);
        QVERIFY(client->setBaudRate(230400).ok);
        QVERIFY(client->setBaudRate(115200).ok);
        const QString wrong = readsBack("far_thr", 15000, 300, 3)(*client, *sim);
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
        const QString wrong = readsBack("far_thr", 15000, 1000, 1)(*client, *sim);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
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
        const QString nearWrong = readsBack("near_thr", 5000, 300, 1)(*client, *sim);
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
        // Each reply is in the port before the client's thread looks for it, however busy the
        // machine: every attempt throws its frame away.
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        sim->setHandler(SimMatch::user(0x03), [&hold](const SimRequest &r, SimState &s) {
            hold.hold(7);
            return simReadRegisters(r, s);
        });
        hold.releaseEachHold();
        const ParamReadResult r = client->readParameter(param("hold_cycles"), 1000, 1);
        hold.stopReleasing();
        sim->setHandler(SimMatch::user(0x03), nullptr);
        QVERIFY(!r.ok);
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->requests().size(), 4);
        QCOMPARE(hold.misses(), 0);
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
        // reply is held by the sensor until the client's thread is held, and leaves then, with the
        // measure reply behind it: within the bound however busy the machine.
        constexpr qint64 bound = 41 * 200;
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        sim->update([](SimState &s) { s.measureRaw = kMeasureRaw; });
        const SimMatch identity = SimMatch::user(0x42, 0xB003);
        const SimMatch measure = SimMatch::user(0x42, 0xB001);
        sim->addFault(heldUntilLetGo(identity));
        sim->clearTraffic();
        QVERIFY(!client->readVersionBlockShort(200, 1).ok);
        MeasureValue m;
        QThread *reader = QThread::create([&] { m = client->readMeasureValue(30000, 1); });
        reader->start();
        const auto release = [&] {
            hold.release();
            reader->wait(60000);
            delete reader;
        };
        // Held once the measure request is on the line, before any reply left the sensor.
        if (!sim->waitForRequests(measure, 1, 30000)) {
            release();
            QFAIL("the measure request never came");
        }
        const int both = 2 * 9;
        hold.hold(both);
        const bool heldFirst = hold.waitHeld() && sim->sent().isEmpty();
        // Both replies arrive while the thread is held, the identity reply within its bound ...
        sim->releaseHeld();
        const bool arrived = hold.waitQueued(both);
        const qint64 sentAt = sim->requests(identity).value(0).timeMs;
        const qint64 arrivedBy = sim->elapsedMs() - sentAt;
        // ... and the thread comes back only after that bound.
        while (sim->elapsedMs() - sentAt <= bound + 100)
            QThread::msleep(20);
        release();
        QVERIFY2(heldFirst, "the thread was not held before the replies left");
        QVERIFY2(arrived && arrivedBy < bound,
                 qPrintable(QStringLiteral("%1 bytes by %2 ms").arg(hold.queued()).arg(arrivedBy)));
        QVERIFY2(m.ok && m.raw == kMeasureRaw, qPrintable(QString::number(m.raw, 16) + QStringLiteral(" ") + m.message));
    }

    // A reply of another function that an exchange's reader passes over is counted for its
    // request: near_thr's late reply, come during a measured-value read whose own reply is lost,
    // costs the next read of the same shape nothing.
    void aReplyPassedOverIsCounted()
    {
        // near_thr's reply is held until the measured value is asked for, and leaves just before
        // that request's own (lost) answer.
        SimFault late = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03), 1);
        late.releaseOn = SimMatch::user(0x42, 0xB001);
        sim->addFault(late);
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
};

QTEST_GUILESS_MAIN(TestOwedReplyWaits)
#include "tst_OwedReplyWaits.moc"
