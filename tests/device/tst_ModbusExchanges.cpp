// The exchange layer itself: frame hunting, check order, attempts and protocol-detail lines,
// against the simulated sensor over a real serial port.
#include "ClientTestUtil.h"

#include "sim/SimCrc.h"
#include "sim/SimModbus.h"
#include "sim/SimulatedSensor.h"

#include <QtTest>

#include <QHash>

#include <memory>

namespace {

QByteArray framed(const char *hex)
{
    return simWithCrc16(simHex(hex));
}

} // namespace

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

    // What the frame hunter drops, and the line that says so.
    void hunting_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("line");
        const QByteArray good = framed("01 03 02 00 64");
        QTest::newRow("prefix") << simHex("FF 00") + good << true << "serial RX discard prefix len=2 bytes=FF 00";
        QTest::newRow("noise only") << simHex("AA 01 BB") << false << "serial RX discard noise len=3 bytes=AA 01 BB";
        QTest::newRow("trailing address kept") << simHex("AA BB 01") << false
                                               << "serial RX keep trailing addr discard len=2 bytes=AA BB";
        QTest::newRow("bad CRC, then good") << framed("01 03 02 00 65").left(6) + simHex("00") + good << true
                                            << "serial RX frame CRC fail discard one byte";
        QTest::newRow("header with a long count, then good") << simHex("01 03 FF") + good << true
                                                             << "serial RX discard prefix len=3 bytes=01 03 FF";
        QTest::newRow("exception with bad CRC") << simHex("01 83 02 00 00") << false
                                                << "serial RX exception CRC fail discard one byte bytes=01 83 02 00 00";
        QTest::newRow("wrong count byte") << framed("01 03 03 00 64 00") << false
                                          << "exchangeRead size mismatch attempt=1 got=8 expected=7";
    }
    void hunting()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, ok);
        QFETCH(QString, line);
        answerReadsWith(reply);
        const ExchangeResult r = client->exchangeReadOn(
            DeviceProtocolClient::buildReadRequest(*findParamDef(QStringLiteral("hyst"))), 2, ok ? 1000 : 150, 2);
        QCOMPARE(r.ok, ok);
        if (ok)
            QCOMPARE(r.data, simHex("00 64"));
        else
            QCOMPARE(r.message, QStringLiteral("读取超时或应答无效"));
        QVERIFY2(log->text().contains(line), qPrintable(log->text().right(1500)));
        QVERIFY(exactly(ok ? 1 : 2));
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
    // is still on its way when a read moves on must never become the next read's answer.
    void lateRepliesAnswerNoOtherRead_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("retry");
        QTest::addColumn<bool>("allAnswered");
        QTest::addColumn<int>("waits"); // late-reply waits: 0 none, 1 some, -1 either
        QTest::newRow("in time") << 150 << 150 << true << 0;
        QTest::newRow("late first reply, prompt retry") << 330 << 150 << true << 1;
        QTest::newRow("every reply near the limit") << 280 << 280 << false << -1;
        QTest::newRow("every reply just past the limit") << 320 << 320 << false << 1;
        QTest::newRow("first reply far past the limit") << 550 << 150 << true << 1;
    }
    void lateRepliesAnswerNoOtherRead()
    {
        QFETCH(int, first);
        QFETCH(int, retry);
        QFETCH(bool, allAnswered);
        QFETCH(int, waits);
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

        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < keys.size(); ++i) {
                const ParamReadResult r = client->readParameter(*findParamDef(keys.at(i)), 300, 3);
                if (r.ok)
                    QCOMPARE(r.raw, qint64(1111 * (i + 1)));
                else if (allAnswered)
                    QFAIL(qPrintable(keys.at(i) + QStringLiteral(": ") + r.message));
            }
        }
        // A read whose attempts all came back in time waits for nothing more.
        if (waits >= 0)
            QCOMPARE(log->text().contains(QStringLiteral("serial late-reply wait ms=")), waits == 1);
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
