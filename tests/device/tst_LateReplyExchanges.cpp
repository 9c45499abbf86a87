// Late replies of the Modbus exchanges, against the simulated sensor over a real serial port: a
// reply that comes after its exchange moved on never answers another exchange, whatever the
// exchange and whatever comes with it.
#include "ExchangeTestUtil.h"

#include "device/OwedReplies.h"

#include <QHash>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using namespace exchange_test;

namespace {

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

class TestLateReplyExchanges : public QObject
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
    // row delays chosen requests (the n-th request of a kind, see SimDelaySchedule) or holds their
    // replies until a later request or step lets them go, runs its steps in order; no step may
    // report a value that is not the sensor's, or an exchange the sensor refused, as ok.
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
        const Step refusedNearWrite = [](ProbeClient &c, SimulatedSensor &) {
            return mustFail(c.writeParameter(param("near_thr"), 8000));
        };

        // An attempt that ended without its own reply: the reply is held until the next
        // exchange's request comes, and leaves just in front of that request's own answer.
        const auto held = [](const SimMatch &match, const SimMatch &next) -> Setup {
            return [match, next](SimulatedSensor &sim) {
                SimFault late = SimFault::make(SimFaultKind::Held, match, 1);
                late.releaseOn = next;
                sim.addFault(late);
            };
        };
        QTest::newRow("0x03 read timed out")
            << SimDelaySchedule() << held(SimMatch::user(0x03), SimMatch::user(0x03))
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeReadOn(nearRead, 4, 300, 1)); },
                     readsBack("far_thr", 15000, 1000, 1)};
        QTest::newRow("0x03 read answered by a frame of another size first")
            << SimDelaySchedule()
            << strangerFirst(SimMatch::user(0x03), simReadRegisters, simCountedReply(0x03, simHex("00 07")), 200)
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeReadOn(nearRead, 4, 300, 1)); },
                     readsBack("far_thr", 15000, 1000, 1)};
        QTest::newRow("0x42 read timed out")
            << SimDelaySchedule() << held(SimMatch::user(0x42, 0xB001), SimMatch::user(0x42, 0xB003))
            << Steps{[](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeCommandReadOn(0xB001, 2, 300, 1)); },
                     readsOwnVersion(1000, 1)};
        QTest::newRow("0x42 read answered by a block of another size first")
            << SimDelaySchedule()
            << strangerFirst(SimMatch::user(0x42, 0xB001), simSubCommand, simCountedReply(0x42, simHex("00 10")), 200)
            << Steps{[](ProbeClient &c, SimulatedSensor &) {
                         return mustFail(c.readMeasureValue(300, 1));
                     },
                     readsOwnVersion(1000, 1)};
        // A damaged frame before an earlier exchange's late reply answered a request before that
        // reply's: once the reply is counted, it settles nothing more. Counted afterwards, it
        // would settle the measured value's own request, whose reply, still to come, would then
        // be counted for the next identity read. The identity reply, with the damaged frame in
        // front, comes once the measured value is asked for; the measured value's replies come
        // once the identity is asked for again.
        QTest::newRow("0x42 read met a damaged frame before an earlier reply")
            << SimDelaySchedule()
            << both(ownMeasure, [](SimulatedSensor &sim) {
                   QByteArray damaged = simCountedReply(0x42, simHex("00 00 00 07"));
                   damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 0x5A);
                   auto first = std::make_shared<bool>(true); // simulator thread
                   sim.setHandler(SimMatch::user(0x42, 0xB003), [=](const SimRequest &r, SimState &s) {
                       SimReply reply = simSubCommand(r, s);
                       if (*first) {
                           *first = false;
                           reply.bytes.prepend(damaged);
                       }
                       return reply;
                   });
                   SimFault identityLate = SimFault::make(SimFaultKind::Held, SimMatch::user(0x42, 0xB003), 1);
                   identityLate.releaseOn = SimMatch::user(0x42, 0xB001);
                   sim.addFault(identityLate);
                   SimFault measureLate = SimFault::make(SimFaultKind::Held, SimMatch::user(0x42, 0xB001), 1);
                   measureLate.releaseOn = SimMatch::user(0x42, 0xB003);
                   sim.addFault(measureLate);
               })
            << Steps{[](ProbeClient &c, SimulatedSensor &) { return mustFail(c.readVersionBlockShort(100, 1)); },
                     readsOwnMeasure(300, 1), readsOwnVersion(300, 3)};
        QTest::newRow("0x06 write timed out")
            << SimDelaySchedule() << both(refusedAfter(SimMatch::user(0x06), 1), held(SimMatch::user(0x06), SimMatch::user(0x06)))
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 300, 1)); },
                     [=](ProbeClient &c, SimulatedSensor &) {
                         return mustFail(c.exchangeWriteSingleOn(holdWrite, 1000, 1));
                     }};
        QTest::newRow("0x10 write timed out")
            << SimDelaySchedule() << both(refusedAfter(SimMatch::user(0x10), 1), held(SimMatch::user(0x10), SimMatch::user(0x10)))
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeWriteMultiOn(nearWrite, 300, 1)); },
                     [=](ProbeClient &c, SimulatedSensor &) {
                         return mustFail(c.exchangeWriteMultiOn(nearWrite, 1000, 1));
                     }};
        QByteArray otherEcho = holdWrite.left(6);
        otherEcho[5] = char(otherEcho.at(5) ^ 0x01);
        QTest::newRow("0x06 write answered by another echo first")
            << SimDelaySchedule()
            << both(strangerFirst(SimMatch::user(0x06), simWriteRegister, simWithCrc16(otherEcho), 200),
                    refusedAfter(SimMatch::user(0x06), 0))
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 300, 1)); },
                     [=](ProbeClient &c, SimulatedSensor &) {
                         return mustFail(c.exchangeWriteSingleOn(holdWrite, 1000, 1));
                     }};
        QTest::newRow("0x42 action timed out")
            << SimDelaySchedule()
            << both(refusedAfter(SimMatch::user(0x42, 0xA000), 1), held(SimMatch::user(0x42, 0xA000), SimMatch::user(0x42, 0xA000)))
            << Steps{[](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeCommandActionOn(0xA000, 300, 1)); },
                     [](ProbeClient &c, SimulatedSensor &) {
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
            << Steps{[=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeReadOn(nearRead, 4, 100, 1)); },
                     [=](ProbeClient &c, SimulatedSensor &) { return mustFail(c.exchangeWriteSingleOn(holdWrite, 100, 1)); },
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
                     [](ProbeClient &c, SimulatedSensor &) { return mustFail(c.writeParameter(param("hyst"), 1111)); }};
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
                     [](ProbeClient &c, SimulatedSensor &) { return mustFail(c.writeParameter(param("hyst"), 1111)); }};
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
            const QString wrong = steps.at(i)(*client, *sim);
            QVERIFY2(wrong.isEmpty(),
                     qPrintable(QStringLiteral("step %1: %2\n%3").arg(i + 1).arg(wrong, log->text().right(6000))));
        }
    }
};

QTEST_GUILESS_MAIN(TestLateReplyExchanges)
#include "tst_LateReplyExchanges.moc"
