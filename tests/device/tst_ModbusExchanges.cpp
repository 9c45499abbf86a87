// The exchange layer itself: frame hunting, check order, attempts and protocol-detail lines,
// against the simulated sensor over a real serial port. (Late replies and the waits for them:
// tst_LateReplyExchanges and tst_OwedReplyWaits.)
#include "ExchangeTestUtil.h"

#include "device/OwedReplies.h"

#include <QHash>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

using namespace exchange_test;

class TestModbusExchanges : public QObject
{
    Q_OBJECT

    ExchangeBench bench;
    std::unique_ptr<TestLog> &log = bench.log;
    std::unique_ptr<SimulatedSensor> &sim = bench.sim;
    std::unique_ptr<ProbeClient> &client = bench.client;
    bool exactly(int count) const { return bench.exactly(count); }

private slots:
    void initTestCase() { bench.startLog(); }

    void init()
    {
        QString error;
        QVERIFY2(bench.open(&error), qPrintable(error));
    }

    void cleanup() { bench.close(); }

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
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        auto first = std::make_shared<std::atomic<bool>>(true);
        sim->setHandler(SimMatch::user(0x03), [&hold, first, reply](const SimRequest &, SimState &) {
            if (first->exchange(false))
                hold.hold(reply.size());
            return SimReply::of(reply);
        });
        ExchangeResult r;
        QThread *reader = QThread::create([&] {
            r = client->exchangeReadOn(DeviceProtocolClient::buildReadRequest(*findParamDef(QStringLiteral("hyst"))),
                                       2, ok ? 1000 : 150, 2);
        });
        reader->start();
        const bool inPort = hold.releaseWhenQueued();
        reader->wait(60000);
        delete reader;
        sim->setHandler(SimMatch::user(0x03), nullptr);
        QVERIFY2(inPort, qPrintable(QStringLiteral("%1 bytes").arg(hold.queued())));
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
        // A limit no loaded machine reaches: the reply must be judged by this attempt, whose
        // limit is not what the rows check.
        const ExchangeResult r = client->exchangeCommandReadOn(0xB002, 1, 1000, 1);
        QVERIFY(!r.ok);
        QVERIFY2(log->text().contains(line), qPrintable(log->text().right(1500)));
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

    // A reply that came with a bad CRC has come: the retry does not wait for it. A damaged reply
    // that comes only after the attempt's limit is still owed when the retry starts, and then the
    // wait is right: so the client's thread is held from the moment the sensor takes the request
    // until the damaged reply is in the port, and the reply comes within the first attempt however
    // busy the machine.
    void aDamagedReplyIsNotWaitedFor()
    {
        SerialThreadHold hold(*client);
        QVERIFY(hold.isValid());
        auto first = std::make_shared<std::atomic<bool>>(true);
        sim->setHandler(SimMatch::user(0x03), [&hold, first](const SimRequest &r, SimState &s) {
            if (first->exchange(false))
                hold.hold(9);
            return simReadRegisters(r, s);
        });
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x03), 1));
        ParamReadResult r;
        QThread *reader = QThread::create([&] { r = client->readParameter(param("near_thr"), 1000, 3); });
        reader->start();
        const bool inPort = hold.releaseWhenQueued();
        reader->wait(60000);
        delete reader;
        sim->setHandler(SimMatch::user(0x03), nullptr);
        QVERIFY2(inPort, qPrintable(QStringLiteral("%1 bytes").arg(hold.queued())));
        QVERIFY2(r.ok, qPrintable(r.message));
        QCOMPARE(r.raw, qint64(5000));
        const QString text = log->text();
        QVERIFY2(text.contains(QStringLiteral("serial RX damaged reply counted")), qPrintable(text.right(3000)));
        QVERIFY2(!text.contains(QStringLiteral("reply wait before retry")), qPrintable(text.right(3000)));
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
