// The debug poll thread with a real client on a pseudo-terminal, answered by the simulated sensor.
#include "common/Logger.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"
#include "device/ClientTestUtil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(SimFaultKind)

namespace {

// Everything the poll thread emits, in order, recorded on the emitting thread.
class Recorder : public QObject
{
public:
    explicit Recorder(DebugPollThread *poll)
    {
        clock.start();
        connect(poll, &DebugPollThread::frameReceived, this, [this](const DebugFrameInfo &f) {
            QMutexLocker lock(&mutex);
            events << QStringLiteral("frame");
            frameIndexes << simFrameIndex(toSamples(f.waveform));
        }, Qt::DirectConnection);
        connect(poll, &DebugPollThread::communicationStateChanged, this, [this](bool ok, const QString &reason) {
            add(QStringLiteral("state %1 %2").arg(ok ? 1 : 0).arg(reason));
        }, Qt::DirectConnection);
        connect(poll, &DebugPollThread::pollingAutoDisabled, this, [this](const QString &reason) {
            add(QStringLiteral("auto-off %1").arg(reason));
        }, Qt::DirectConnection);
    }

    QStringList all() const
    {
        QMutexLocker lock(&mutex);
        return events;
    }
    int count() const { return all().size(); }
    int frames() const { return all().count(QStringLiteral("frame")); }
    // When each state change or auto-off arrived (ms), in order.
    QVector<qint64> times() const
    {
        QMutexLocker lock(&mutex);
        return stamps;
    }
    QVector<quint32> indexes() const
    {
        QMutexLocker lock(&mutex);
        return frameIndexes;
    }

private:
    static QVector<quint16> toSamples(const QVector<double> &w)
    {
        QVector<quint16> out;
        for (double v : w)
            out << quint16(v);
        return out;
    }
    void add(const QString &e)
    {
        QMutexLocker lock(&mutex);
        events << e;
        stamps << clock.elapsed();
    }

    mutable QMutex mutex;
    QStringList events;
    QVector<quint32> frameIndexes;
    QVector<qint64> stamps;
    QElapsedTimer clock;
};

} // namespace

class tst_DebugPollThread : public QObject
{
    Q_OBJECT

    MarkedLog log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    std::unique_ptr<DebugPollThread> poll;
    std::unique_ptr<Recorder> rec;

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
        client.reset(new DeviceProtocolClient);
        // At 9600 baud a requested frame may take 2220 ms: a loaded machine does not turn a
        // late reply into a failure. The simulator answers at once whatever the rate.
        const BoolResult open = client->openPort(sim->portPath(), 9600);
        QVERIFY2(open.ok, qPrintable(open.message));
        poll.reset(new DebugPollThread(client.get()));
        rec.reset(new Recorder(poll.get()));
        poll->start();
        log.mark();
    }

    void cleanup()
    {
        poll.reset();
        rec.reset();
        client.reset();
        sim.reset();
    }

    void requestModeDeliversPacedFrames()
    {
        QVERIFY(poll->waitIdle(0));
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 6, 20000);
        poll->setEnabled(false);
        QVERIFY(poll->waitIdle(5000));

        const QVector<quint32> idx = rec->indexes();
        for (int i = 1; i < idx.size(); ++i)
            QCOMPARE(idx.at(i), idx.at(i - 1) + 1);
        // One request at a time, each at least the pause after the previous frame.
        const QVector<SimRequest> sent = sim->requests(SimMatch::user(0x41));
        for (int i = 1; i < rec->frames(); ++i)
            QVERIFY2(sent.at(i).timeMs - sent.at(i - 1).timeMs >= 80,
                     qPrintable(QString::number(sent.at(i).timeMs - sent.at(i - 1).timeMs)));
        QVERIFY(!rec->all().join(',').contains(QStringLiteral("state")));
    }

    void failuresThenRecovery()
    {
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x41), 4));
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 1, 20000);
        poll->setEnabled(false);
        QVERIFY(poll->waitIdle(5000));

        const QStringList expected{QStringLiteral("state 0 debug CRC错误"), QStringLiteral("state 0 debug CRC错误"),
                                   QStringLiteral("state 0 debug CRC错误"), QStringLiteral("state 0 debug CRC错误"),
                                   QStringLiteral("state 1 "), QStringLiteral("frame")};
        QCOMPARE(rec->all().mid(0, 6), expected);
        const QString log = newLog();
        QCOMPARE(log.count(QStringLiteral("[WARNING] debug 轮询失败 #")), 4);
        QVERIFY(log.contains(QStringLiteral("[WARNING] debug 轮询失败 #4: debug CRC错误")));
        QVERIFY(log.contains(QStringLiteral("[INFO] debug 轮询恢复 (此前连续失败 4 次)")));
    }

    void fiveFailuresSwitchPollingOff()
    {
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x41), -1));
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->count() >= 6, 20000);
        const QString text = QStringLiteral("debug轮询连续失败已自动停止：debug CRC错误");
        QStringList expected;
        for (int i = 0; i < 4; ++i)
            expected << QStringLiteral("state 0 debug CRC错误");
        expected << QStringLiteral("state 0 ") + text << QStringLiteral("auto-off ") + text;
        QCOMPARE(rec->all(), expected);
        QVERIFY(!poll->isPollingEnabled());
        QVERIFY(newLog().contains(QStringLiteral("[ERROR] ") + text));

        // Polling stays off.
        QVERIFY(poll->waitIdle(5000));
        const int requests = sim->requests(SimMatch::user(0x41)).size();
        QCOMPARE(requests, 5);
        QTest::qWait(300);
        QCOMPARE(sim->requests(SimMatch::user(0x41)).size(), requests);

        // Switched on again it starts from a count of zero.
        sim->clearFaults();
        poll->setEnabled(true);
        QCOMPARE(poll->consecutiveFailureCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 1, 20000);
    }

    void resultAfterSwitchOffIsDropped_data()
    {
        QTest::addColumn<SimFaultKind>("fault");
        QTest::newRow("frame in flight") << SimFaultKind::Delay;
        QTest::newRow("failure in flight") << SimFaultKind::Silent;
    }

    void resultAfterSwitchOffIsDropped()
    {
        QFETCH(SimFaultKind, fault);
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 1, 20000);
        // The next request is answered late (or never) while polling is switched off.
        SimFault slow = SimFault::make(fault, SimMatch::user(0x41));
        slow.pauseMs = 150;
        sim->addFault(slow);
        const int before = sim->requests(SimMatch::user(0x41)).size();
        QVERIFY(sim->waitForRequests(SimMatch::user(0x41), before + 1, 10000));
        poll->setEnabled(false);
        const int seen = rec->count();
        QVERIFY(poll->waitIdle(5000));
        QTest::qWait(300);
        QCOMPARE(rec->count(), seen);
        QCOMPARE(sim->pendingFaults(), 0);
    }

    void closedPortPausesPolling()
    {
        sim->addFault(SimFault::make(SimFaultKind::CorruptCrc, SimMatch::user(0x41), -1));
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->count() >= 2, 20000);
        client->closePort();
        QTRY_COMPARE_WITH_TIMEOUT(poll->consecutiveFailureCount(), 0, 5000);
        const int seen = rec->count();
        const int requests = sim->requests(SimMatch::user(0x41)).size();
        QTest::qWait(300);
        QCOMPARE(rec->count(), seen);
        QCOMPARE(sim->requests(SimMatch::user(0x41)).size(), requests);
        QVERIFY(poll->isPollingEnabled());

        // Reopened, polling resumes by itself.
        sim->clearFaults();
        QVERIFY(client->openPort(sim->portPath(), 9600).ok);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 1, 20000);
    }

    // A poll waits for its frame at least the limit its owner set: a frame held past the rate's
    // own limit (250 ms at 115200; the request left before the simulator saw it) is the poll's
    // answer, no failure.
    void pollWaitsAtLeastTheOwnersLimit()
    {
        QVERIFY(client->setBaudRate(115200).ok);
        SimFault held = SimFault::make(SimFaultKind::Held, SimMatch::user(0x41), 1);
        held.releaseOn = SimMatch::loader(0x7F); // let go from here only
        sim->addFault(held);
        poll->setLeastReplyLimitMs(30000);
        poll->setEnabled(true);
        QVERIFY(sim->waitForRequests(SimMatch::user(0x41), 1, 10000));
        QTest::qWait(400);
        sim->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= 1, 20000);
        poll->setEnabled(false);
        QVERIFY(poll->waitIdle(5000));
        QCOMPARE(rec->all().first(), QStringLiteral("frame"));
    }

    void waitIdleIsBounded()
    {
        // No stream runs: each stream read waits its whole limit.
        poll->setMode(DebugPollThread::StreamMode, 2000);
        poll->setEnabled(true);
        QTest::qWait(300);
        poll->setEnabled(false);
        QVERIFY(!poll->waitIdle(300));
        QVERIFY(poll->waitIdle(10000));
        QCOMPARE(rec->count(), 0);
    }

    void streamAtTopRateLosesNoFrame()
    {
        const int frames = 1200; // 10 s of line time at 1250000 baud
        poll->setMode(DebugPollThread::StreamMode, 2000);
        const DebugStreamStartResult started = client->startDebugStream(frames, 12, 0, 2000);
        QVERIFY2(started.ok, qPrintable(started.message));
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->frames() >= frames || rec->count() > rec->frames(), 120000);
        poll->setEnabled(false);
        QVERIFY(poll->waitIdle(5000));
        QVERIFY(client->stopDebugStream(9600, 0, 300).ok);

        // No failure at all while frames were due; once all had come, a read may have reported
        // the stream's end before polling was switched off.
        const QStringList events = rec->all();
        for (int i = 0; i < events.size(); ++i) {
            if (events.at(i) != QLatin1String("frame")) {
                QVERIFY2(i >= frames && events.at(i).endsWith(QStringLiteral("流式 debug 段已结束")),
                         qPrintable(events.at(i)));
            }
        }
        const QVector<quint32> idx = rec->indexes();
        QCOMPARE(idx.size(), frames);
        for (int i = 0; i < idx.size(); ++i)
            QCOMPARE(idx.at(i), quint32(i));
    }

    // A failed stream read is followed by the same pause as a failed request.
    void streamFailuresArePaced()
    {
        poll->setMode(DebugPollThread::StreamMode, 1); // no stream runs: each read fails at once
        poll->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(rec->count() >= 6, 20000);
        QVERIFY(rec->all().first().startsWith(QStringLiteral("state 0 流式 debug 帧超时")));
        const QVector<qint64> t = rec->times();
        for (int i = 1; i < 5; ++i)
            QVERIFY2(t.at(i) - t.at(i - 1) >= 80, qPrintable(QString::number(t.at(i) - t.at(i - 1))));
    }

    void destroyingWhileReadingWaitsForTheThread()
    {
        poll->setMode(DebugPollThread::StreamMode, 1500);
        poll->setEnabled(true);
        QTest::qWait(200);
        QVERIFY(poll->isRunning());
        poll.reset();
        QCOMPARE(rec->count(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_DebugPollThread)
#include "tst_DebugPollThread.moc"
