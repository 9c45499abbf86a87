/*
 * Tests how DeviceProtocolClient hands bodies over to its DeviceSerialThread: bodies run on that
 * thread, nested calls from inside a body run at once, and exceptions thrown there reach the
 * caller. Concurrent callers are served one at a time. ProbeClient exposes the client's hand-over
 * and thread, and waitUntil polls a condition for the timing-dependent cases. The last tests
 * destroy the client while callers are queued and call it after shutdown: queued callers still
 * return, public operations answer with a message, and invoke throws SerialThreadStopped.
 */
#include "device/DeviceProtocolClient.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Gives the tests the client's hand-over with bodies of their own.
class ProbeClient : public DeviceProtocolClient
{
public:
    template <typename F>
    auto run(F &&body) -> decltype(body())
    {
        // Forwarding keeps the body's value category, so a temporary lambda is moved rather than
        // copied into the hand-over.
        return runOnSerialThread(std::forward<F>(body));
    }
    // Tests compare this object with the thread a body reports, and call pendingCalls and shutdown
    // on it directly.
    DeviceSerialThread &serialThread() { return thread; }
};

// Polls every 2 ms and returns true as soon as the condition holds. The condition is checked
// before the clock, so one already true at the start returns at once. It returns false once more
// than limitMs has passed.
bool waitUntil(const std::function<bool()> &condition, int limitMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > limitMs)
            return false;
        QThread::msleep(2);
    }
    return true;
}

} // namespace

class TestDeviceSerialThread : public QObject
{
    Q_OBJECT
private slots:
    void bodiesRunOnTheSerialThread()
    {
        ProbeClient client;
        QThread *seen = client.run([] { return QThread::currentThread(); });
        QVERIFY(seen != QThread::currentThread());
        // The cast compiles only because DeviceSerialThread is a QThread, so the thread a body saw
        // is the client's own.
        QCOMPARE(seen, static_cast<QThread *>(&client.serialThread()));
        // No port yet: the port operations answer without one.
        QVERIFY(!client.isOpen());
        QCOMPARE(client.portName(), QString());
        QCOMPARE(client.setBaudRate(9600).message, QStringLiteral("串口未打开"));
        QCOMPARE(client.reopenAfterReset(5.0, 3, 5.0).message, QStringLiteral("缺少串口参数，无法重新打开串口"));
    }

    void nestedCallRunsAtOnce()
    {
        ProbeClient client;
        // Inside a body the public operations and further hand-overs run directly; waiting on
        // the call lock here would dead-lock.
        const QString result = client.run([&client] {
            const bool open = client.isOpen();
            // A nested hand-over that queued behind the outer body would wait forever. It yields
            // 7, and the closed port gives "0", hence "0/7".
            const int inner = client.run([] { return 7; });
            client.drain(5, 10);
            return QStringLiteral("%1/%2").arg(open).arg(inner);
        });
        QCOMPARE(result, QStringLiteral("0/7"));
    }

    void exceptionsReachTheCaller_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::newRow("runtime error") << true;
        QTest::newRow("any type") << false;
    }
    void exceptionsReachTheCaller()
    {
        QFETCH(bool, standard);
        ProbeClient client;
        QThread *thrower = nullptr;
        bool caught = false;
        try {
            client.run([&]() -> int {
                thrower = QThread::currentThread();
                if (standard)
                    throw std::runtime_error("串口未打开");
                throw 42;
            });
        } catch (const std::runtime_error &e) {
            caught = standard && QString::fromUtf8(e.what()) == QStringLiteral("串口未打开");
        } catch (int v) {
            caught = !standard && v == 42;
        }
        QVERIFY(caught);
        QVERIFY(thrower != QThread::currentThread());

        // The serial thread survived and the call lock was released: another thread is served.
        int fromOther = 0;
        // A fresh thread makes this call, so it would block if the failed call had kept the call
        // lock.
        std::unique_ptr<QThread> other(QThread::create([&] { fromOther = client.run([] { return 5; }); }));
        other->start();
        QVERIFY(other->wait(20000));
        QCOMPARE(fromOther, 5);
    }

    void concurrentCallersAreServedOneAtATime()
    {
        ProbeClient client;
        const int threads = 8;
        const int calls = 25;
        QAtomicInt inside(0);
        QAtomicInt overlaps(0);
        QAtomicInt wrong(0);
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(QThread::create([&, t] {
                for (int i = 0; i < calls; ++i) {
                    const int expected = t * 1000 + i;
                    const int got = client.run([&] {
                        // fetchAndAddOrdered returns the previous count, so any value but 0 means
                        // another body is still inside.
                        if (inside.fetchAndAddOrdered(1) != 0)
                            overlaps.ref();
                        // The sleep widens each body's window, so two bodies running together
                        // would almost surely see each other.
                        QThread::usleep(200);
                        inside.deref();
                        return expected;
                    });
                    if (got != expected)
                        wrong.ref();
                    // Mix in a real operation between the probes.
                    if (client.isOpen())
                        wrong.ref();
                }
            }));
        }
        for (auto &w : workers)
            w->start();
        for (auto &w : workers)
            QVERIFY(w->wait(60000));
        QCOMPARE(overlaps.loadAcquire(), 0);
        QCOMPARE(wrong.loadAcquire(), 0);
    }

    void laterCallerWaitsForTheLongOperation()
    {
        ProbeClient client;
        QAtomicInt longDone(0);
        QAtomicInt started(0);
        bool sawDone = false;
        std::unique_ptr<QThread> longCall(QThread::create([&] {
            client.run([&] {
                started.ref();
                QThread::msleep(150);
                longDone.ref();
            });
        }));
        longCall->start();
        QVERIFY(waitUntil([&] { return started.loadAcquire() == 1; }));
        // This call is made while the long body is running, so it can start only after that body
        // ends. sawDone is therefore true only if callers are serialized.
        client.run([&] { sawDone = longDone.loadAcquire() == 1; });
        QVERIFY(sawDone);
        QVERIFY(longCall->wait(20000));
    }

    void destroyingWithWaitingCallersDoesNotHang()
    {
        auto *client = new ProbeClient;
        QAtomicInt started(0);
        QAtomicInt finished(0);
        QAtomicInt failedCleanly(0);
        QAtomicInt release(0);
        // The long call holds the serial thread until every waiter is queued behind it (bounded,
        // so that a fault cannot hang the test).
        std::unique_ptr<QThread> longCall(QThread::create([&] {
            client->run([&] {
                started.ref();
                QElapsedTimer held;
                held.start();
                while (release.loadAcquire() == 0 && held.elapsed() < 20000)
                    QThread::msleep(1);
            });
            finished.ref();
        }));
        longCall->start();
        QVERIFY(waitUntil([&] { return started.loadAcquire() == 1; }));
        std::vector<std::unique_ptr<QThread>> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back(QThread::create([&] {
                const BoolResult r = client->setBaudRate(9600);
                // Served before the stop ("串口未打开") or refused after it; never stuck.
                if (!r.ok && !r.message.isEmpty())
                    failedCleanly.ref();
                finished.ref();
            }));
            waiters.back()->start();
        }
        // Five pending calls: the held long call plus the four setBaudRate waiters.
        const bool allQueued = waitUntil([&] { return client->serialThread().pendingCalls() == 5; });
        // The long call is released before the check. Even if queuing timed out, it then stops
        // holding the serial thread instead of running out its 20-second bound.
        release.storeRelease(1);
        QVERIFY(allQueued);

        QElapsedTimer t;
        t.start();
        // The client is deleted while the waiters still block in setBaudRate. The timer around it
        // turns a hang into a failure.
        delete client;
        QVERIFY2(t.elapsed() < 20000, "destruction must not hang");
        QVERIFY(longCall->wait(20000));
        for (auto &w : waiters)
            QVERIFY(w->wait(20000));
        QCOMPARE(finished.loadAcquire(), 5);
        // Only the four setBaudRate waiters can count here. The long call's body returns nothing,
        // so it adds to finished alone.
        QCOMPARE(failedCleanly.loadAcquire(), 4);
    }

    void callsAfterShutdownFailWithAText()
    {
        ProbeClient client;
        // The thread is stopped before any call, so every following call meets a stopped thread.
        client.serialThread().shutdown();
        const BoolResult r = client.setBaudRate(9600);
        QVERIFY(!r.ok);
        QCOMPARE(r.message, QStringLiteral("串口通信线程已停止"));
        QVERIFY(!client.isOpen());
        // The raw invoke path throws SerialThreadStopped, whereas setBaudRate above turns the same
        // stop into a BoolResult carrying a message.
        QVERIFY_EXCEPTION_THROWN(client.serialThread().invoke([] { return 1; }), SerialThreadStopped);
    }
};

QTEST_GUILESS_MAIN(TestDeviceSerialThread)
#include "tst_DeviceSerialThread.moc"
