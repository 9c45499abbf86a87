// The main port's life (open, lock file, close, reopen, baud), concurrent callers and a line
// that never falls quiet, against the simulated sensor over a real serial port.
#include "ClientTestUtil.h"

#include "sim/SimCrc.h"
#include "sim/SimulatedSensor.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const ParamDef &param(const char *key)
{
    return *findParamDef(QString::fromLatin1(key));
}

// How many descriptors of this process are open on the device at `path`.
int descriptorsOn(const QString &path)
{
    const QString device = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == device)
            ++count;
    }
    return count;
}

// Generous bound that only proves "no hang".
constexpr int kNoHangMs = 20000;

} // namespace

class TestDeviceLinkPort : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    std::unique_ptr<TestLog> log;
    std::unique_ptr<SimulatedSensor> sim;

    QString ownHolderText() const
    {
        return QStringLiteral("%1 (PID %2)")
            .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
            .arg(QCoreApplication::applicationPid());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        log.reset(new TestLog);
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        log->clear();
    }

    void cleanup() { sim.reset(); }

    void openHoldsTheLockUntilClose()
    {
        DeviceProtocolClient client;
        const QString path = sim->portPath();
        const BoolResult r = client.openPort(path, 115200);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(r.message.isEmpty());
        QVERIFY(client.isOpen());
        QCOMPARE(client.portName(), path);
        QVERIFY(QFile::exists(lockFilePath(path)));
        QVERIFY(lockFilePath(path).startsWith(tmp.path()));
        QCOMPARE(sim->hostBaud(), 115200);

        client.closePort();
        client.closePort();
        QVERIFY(!client.isOpen());
        QCOMPARE(client.portName(), path); // kept after closing
        QVERIFY(!QFile::exists(lockFilePath(path)));
        QCOMPARE(log->count(QStringLiteral("[INFO] 通信端口已打开")), 1);
        QCOMPARE(log->count(QStringLiteral("[INFO] 通信端口已关闭")), 1);
        QVERIFY(log->text().contains(QStringLiteral("openPort ok port=%1 baud=115200").arg(path)));
    }

    void destroyingTheClientClosesAndUnlocks()
    {
        const QString path = sim->portPath();
        {
            DeviceProtocolClient client;
            QVERIFY(client.openPort(path, 115200).ok);
        }
        QVERIFY(!QFile::exists(lockFilePath(path)));
        QCOMPARE(log->count(QStringLiteral("通信端口已关闭")), 1);
        {
            DeviceProtocolClient neverOpened;
        }
        QCOMPARE(log->count(QStringLiteral("通信端口已关闭")), 1);
    }

    void twoSpellingsShareOneLock()
    {
        const QString path = sim->portPath();
        const QString link = tmp.filePath(QStringLiteral("sensor-link"));
        QFile::remove(link);
        QVERIFY(QFile::link(path, link));
        QCOMPARE(lockFilePath(link), lockFilePath(path));

        DeviceProtocolClient first;
        DeviceProtocolClient second;
        QVERIFY(first.openPort(link, 115200).ok);
        for (const QString &spelling : {path, link, path.mid(5) /* "pts/N" */}) {
            const BoolResult r = second.openPort(spelling, 115200);
            QVERIFY(!r.ok);
            QCOMPARE(r.message, QStringLiteral("串口 %1 正被 %2 占用，请先在该程序里断开连接").arg(spelling, ownHolderText()));
            QVERIFY(!second.isOpen());
        }
        QVERIFY(log->text().contains(QStringLiteral("[ERROR] 打开通信端口失败：串口被占用")));
        QVERIFY(log->text().contains(QStringLiteral("openPort busy port=%1 holder=%2").arg(path, ownHolderText())));
        // The first client still works.
        QVERIFY(first.readParameter(param("near_thr"), 1000, 2).ok);
        first.closePort();
        QVERIFY(second.openPort(path, 115200).ok);
    }

    void failedOpenLeavesTheClientClosed()
    {
        DeviceProtocolClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        const QString missing = tmp.filePath(QStringLiteral("no-such-port"));
        const BoolResult r = client.openPort(missing, 9600);
        QVERIFY(!r.ok);
        // In the program's language: the serial port library's own text is English.
        QCOMPARE(r.message, QStringLiteral("设备不存在"));
        QVERIFY(!client.isOpen());
        QCOMPARE(client.portName(), sim->portPath());
        // Neither the first port's lock nor one for the missing port is left behind.
        QVERIFY(!QFile::exists(lockFilePath(sim->portPath())));
        QVERIFY(!QFile::exists(lockFilePath(missing)));
        QVERIFY(log->text().contains(QStringLiteral("[ERROR] 打开通信端口失败")));
        QVERIFY(log->text().contains(QStringLiteral("openPort failed port=%1 baud=9600 reason=%2").arg(missing, r.message)));
    }

    void secondOpenReleasesTheFirstDevice()
    {
        SimulatedSensor second;
        QVERIFY(second.isValid());
        const int simulatorOwn = descriptorsOn(sim->portPath()); // the simulator may hold one
        DeviceProtocolClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        QCOMPARE(descriptorsOn(sim->portPath()), simulatorOwn + 2); // the port and its lock
        QVERIFY(client.openPort(second.portPath(), 115200).ok);
        QCOMPARE(descriptorsOn(sim->portPath()), simulatorOwn);
        // (A retry on a busy machine sends the same request again: requests are looked for, not counted.)
        QVERIFY(client.readParameter(param("hyst"), 1000, 2).ok);
        QVERIFY(!second.requests().isEmpty());
        QVERIFY(sim->waitForInputHandled());
        QVERIFY(sim->requests().isEmpty());
        QVERIFY(second.waitForInputHandled());
        const int onSecond = second.requests().size();

        // Another client now has the first device to itself.
        DeviceProtocolClient other;
        QVERIFY(other.openPort(sim->portPath(), 115200).ok);
        QVERIFY(other.readParameter(param("hyst"), 1000, 2).ok);
        QVERIFY(!sim->requests().isEmpty());
        QVERIFY(second.waitForInputHandled());
        QCOMPARE(second.requests().size(), onSecond);
    }

    void reopenAfterReset()
    {
        DeviceProtocolClient client;
        const QString link = tmp.filePath(QStringLiteral("reopen-link"));
        QFile::remove(link);
        QVERIFY(QFile::link(sim->portPath(), link));
        QVERIFY(client.openPort(link, 57600).ok);

        BoolResult r = client.reopenAfterReset(0.05, 3, 0.05);
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(client.isOpen());
        QCOMPARE(sim->hostBaud(), 57600);
        QVERIFY(client.readMeasureValue(1000, 2).ok);

        // The device is gone: every attempt fails with the port's own text.
        QVERIFY(QFile::remove(link));
        QElapsedTimer t;
        t.start();
        r = client.reopenAfterReset(0.05, 3, 0.05);
        QVERIFY(!r.ok);
        QVERIFY(!r.message.isEmpty());
        QVERIFY(r.message != QStringLiteral("重新打开串口失败"));
        QVERIFY(t.elapsed() >= 190); // 0.05 s + 3 x 0.05 s of pauses
        QVERIFY(!client.isOpen());
        QCOMPARE(log->count(QStringLiteral("[ERROR] 打开通信端口失败")), 3);

        // It comes back.
        QVERIFY(QFile::link(sim->portPath(), link));
        QVERIFY(client.reopenAfterReset(0, 1, 0).ok);
        QVERIFY(client.isOpen());
    }

    void baudRateChanges()
    {
        DeviceProtocolClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        QCOMPARE(client.setBaudRate(0).message, QStringLiteral("波特率非法"));
        QCOMPARE(client.setBaudRate(-9600).message, QStringLiteral("波特率非法"));
        QVERIFY(client.setBaudRate(115200).ok);
        QVERIFY(client.setBaudRate(9600).ok);
        QCOMPARE(sim->hostBaud(), 9600);
        QVERIFY(client.setBaudRate(1250000).ok);
        QCOMPARE(sim->hostBaud(), 1250000);

        // Reopening uses the last rate set.
        QVERIFY(client.reopenAfterReset(0, 1, 0).ok);
        QCOMPARE(sim->hostBaud(), 1250000);
        QVERIFY(client.readParameter(param("hyst"), 1000, 2).ok);
    }

    void baudChangeDropsWhatArrivedBefore()
    {
        ProbeClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        // A late reply at the old rate: left on the line, then the rate changes.
        sim->setHandler(SimMatch::user(0x03), [](const SimRequest &, SimState &) {
            return SimReply::of(simWithCrc16(simHex("01 03 02 00 07")));
        });
        QString error;
        QVERIFY(client.sendFrameOn(DeviceProtocolClient::buildReadRequest(param("hyst")), &error));
        QVERIFY(sim->waitForOutputIdle(2000));
        QThread::msleep(20);
        QVERIFY(client.setBaudRate(57600).ok);
        QVERIFY(client.readFrameOn(0x03, 100, 7, true).isEmpty());
    }

    void concurrentCallersNeverOverlapOnTheWire()
    {
        DeviceProtocolClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        const QStringList keys{QStringLiteral("near_thr"), QStringLiteral("far_thr"), QStringLiteral("hyst"),
                               QStringLiteral("noise_k_idx"), QStringLiteral("display_on"), QStringLiteral("zero_display")};
        const int rounds = 10;
        QAtomicInt wrong(0);
        std::vector<std::unique_ptr<QThread>> workers;
        for (const QString &key : keys) {
            workers.emplace_back(QThread::create([&, key] {
                const ParamDef &def = *findParamDef(key);
                // Limits no loaded machine reaches: a reply later than the limit is no overlap.
                for (int i = 0; i < rounds; ++i) {
                    const ParamReadResult r = client.readParameter(def, 3000, 2);
                    if (!r.ok || r.raw != def.defaultValue)
                        wrong.ref();
                    if (!client.readMeasureValue(3000, 2).ok)
                        wrong.ref();
                }
            }));
        }
        for (auto &w : workers)
            w->start();
        for (auto &w : workers)
            QVERIFY(w->wait(60000));
        QCOMPARE(wrong.loadAcquire(), 0);
        // Every request arrived whole and alone: none was garbled by another.
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(sim->rejectedFrames(), 0);
        // Each read answered, each by a request of its own (a retry, on a busy machine, is one more).
        QVERIFY(sim->requests().size() >= int(keys.size()) * rounds * 2);
    }

    void chatteringLineHoldsNoCallerBeyondTheBound()
    {
        ProbeClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        sim->startChatter(0);
        QVERIFY(sim->isChattering());

        // The frame hunter may still find the replies between the noise; either way each
        // operation ends within its own limits.
        QElapsedTimer t;
        t.start();
        client.readParameter(param("near_thr"), 100, 2);
        client.drain(10, 100);
        client.writeParameter(param("near_thr"), 1);
        QVERIFY2(t.elapsed() < kNoHangMs, "operations must end on a chattering line");

        // The idle-terminated read returns what it got once its bound is reached.
        const qint64 limit = client.idleLimitOn(300, 34);
        QVERIFY(limit >= 2300 && limit < 5000);
        t.restart();
        const QByteArray got = client.readUntilIdleOn(0.3, 34);
        QVERIFY2(t.elapsed() < kNoHangMs, "the idle read must end on a chattering line");
        QVERIFY(!got.isEmpty());
        QVERIFY(got.size() <= 34 + 4096 + 4096); // the byte cap, plus at most one read's worth
        QVERIFY(log->text().contains(QStringLiteral("readUntilIdleBytes bound reached")));

        // Other callers are served afterwards, and the line recovers once it is quiet.
        QVERIFY(client.isOpen());
        sim->stopChatter();
        QVERIFY(sim->waitForOutputIdle(5000));
        QVERIFY(client.readParameter(param("near_thr"), 1000, 3).ok);
    }

    void idleReadWaitsForQuiet()
    {
        ProbeClient client;
        QVERIFY(client.openPort(sim->portPath(), 115200).ok);
        // The idle limit is at least 50 ms, even when 10 ms are asked for.
        QElapsedTimer t;
        t.start();
        QVERIFY(client.readUntilIdleOn(0.01, 0).isEmpty());
        QVERIFY(t.elapsed() >= 50);
        QVERIFY(log->text().contains(QStringLiteral("readUntilIdleBytes done idleMs=50 ")));
        // A reply is collected whole once the line falls quiet.
        QString error;
        QVERIFY(client.sendFrameOn(DeviceProtocolClient::buildReadRequest(param("near_thr")), &error));
        QCOMPARE(client.readUntilIdleOn(0.2, 9), simWithCrc16(simHex("01 03 04 00 00 13 88")));
        // A slow line gets more time than a fast one.
        QVERIFY(client.setBaudRate(9600).ok);
        QVERIFY(client.idleLimitOn(500, 0x10002) > 2 * 68000);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLinkPort)
#include "tst_DeviceLinkPort.moc"
