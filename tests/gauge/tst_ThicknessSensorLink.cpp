// The thickness link thread against simulated thickness sensors over real serial ports.
#include "LinkTestUtil.h"

#include "device/PortLock.h"
#include "gauge/TgLinkFrames.h"
#include "gauge/ThicknessSensorLink.h"
#include "sim/SimulatedThicknessSensor.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QThread>
#include <QStandardPaths>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>

namespace {
const QString kA = QStringLiteral("传感器A");

TgSimMatch match(int function, int sub = -1)
{
    return TgSimMatch {function, sub};
}
} // namespace

class tst_ThicknessSensorLink : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tempDir;

private slots:
    void initTestCase();
    void connectTakesThePortLock();
    void connectRefusals();
    void operationsNeedAnOpenPort();
    void stoppedLinkAndEmptyHandle();
    void snapshotPollsAreCapped();
    void tasksQueuedAtStopStillAnswer();
    void setSyncRole();
    void readSamplePeriod_data();
    void readSamplePeriod();
    void pollingDeliversReadings();
    void pollingTimesOutAndRecoversAfterReset();
    void syncSnapshotStartReadStop();
    void syncSnapshotStartFails();
    void activeUploadPairsTwoSensors();
    void activeUploadSurvivesLineFaults();
    void backlogOfFramesIsNoted();
    void stopActiveUploadNotConfirmed();
    void queryConfig();
    void lostPortClosesLink();
};

void tst_ThicknessSensorLink::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // Lock files in a folder of this run's own: pseudo-terminal numbers are reused at once by
    // other test processes.
    QVERIFY(tempDir.isValid());
    qputenv("TMPDIR", QFile::encodeName(tempDir.path()));
    QCOMPARE(QDir::tempPath(), QDir(tempDir.path()).canonicalPath());
}

void tst_ThicknessSensorLink::connectTakesThePortLock()
{
    SimulatedThicknessSensor sim;
    SimulatedThicknessSensor other;
    QVERIFY2(sim.isValid() && other.isValid(), qPrintable(sim.errorString()));
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    const BoolResult r = link.connectPort(sim.portPath(), 115200, 1);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.message.isEmpty());
    QVERIFY(link.isConnected());
    QCOMPARE(link.portName(), sim.portPath());
    QCOMPARE(link.baudRate(), 115200);
    QCOMPARE(link.mode(), ThicknessSensorLink::Idle);
    QVERIFY(QFileInfo::exists(lockFilePath(sim.portPath())));
    QVERIFY(rec.waitForStatus(QStringLiteral("已连接 %1 @ 115200").arg(sim.portPath()), 10000));

    // Connecting again elsewhere first gives up the old port and its lock file.
    QVERIFY(link.connectPort(other.portPath(), 57600, 1).ok);
    QVERIFY(!QFileInfo::exists(lockFilePath(sim.portPath())));
    QVERIFY(QFileInfo::exists(lockFilePath(other.portPath())));
    QCOMPARE(link.baudRate(), 57600);

    link.disconnectPort();
    QVERIFY(!link.isConnected());
    QVERIFY(link.portName().isEmpty());
    QVERIFY(!QFileInfo::exists(lockFilePath(other.portPath())));
    QVERIFY(rec.waitForStatus(QStringLiteral("未连接"), 10000));
}

void tst_ThicknessSensorLink::connectRefusals()
{
    SimulatedThicknessSensor sim;
    QVERIFY(sim.isValid());
    ThicknessSensorLink link(kA);

    // A lock held by another holder: refused with the holder's text; the holder keeps it.
    PortLock held;
    QString holderText;
    QVERIFY(acquirePortLock(held, sim.portPath(), &holderText) && held.isHeld());
    BoolResult r = link.connectPort(sim.portPath(), 115200, 1);
    QVERIFY(!r.ok);
    QVERIFY2(r.message.startsWith(QStringLiteral("串口 %1 已被 ").arg(sim.portPath())), qPrintable(r.message));
    QVERIFY2(r.message.contains(QStringLiteral("(PID %1)").arg(QCoreApplication::applicationPid())),
             qPrintable(r.message));
    QVERIFY(r.message.endsWith(QStringLiteral(" 占用")));
    QVERIFY(!link.isConnected());
    QVERIFY(held.isHeld());
    held.release();

    // A port that cannot be opened: the port's own text, and no lock file left behind.
    const QString missing = QStringLiteral("/dev/zor-no-such-port-%1").arg(QCoreApplication::applicationPid());
    r = link.connectPort(missing, 115200, 1);
    QVERIFY(!r.ok);
    QVERIFY(!r.message.isEmpty());
    QVERIFY(!link.isConnected());
    QVERIFY(!QFileInfo::exists(lockFilePath(missing)));
    PortLock again;
    QVERIFY(acquirePortLock(again, missing, nullptr));
}

void tst_ThicknessSensorLink::operationsNeedAnOpenPort()
{
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    const QString notConnected = QStringLiteral("传感器A未连接");
    QCOMPARE(link.setSyncRole(tglink::kRoleMaster).message, notConnected);
    const ThicknessSensorLink::PeriodResult p = link.readSamplePeriod();
    QVERIFY(!p.ok);
    QCOMPARE(p.message, notConnected);
    QCOMPARE(link.startPolling(100).message, notConnected);
    QCOMPARE(link.startSyncSnapshot(10).message, notConnected);
    QCOMPARE(link.startActiveUpload(1, 0, 0).message, notConnected);
    QCOMPARE(ThicknessSensorLink::waitResult(link.queryConfig()).message, notConnected);
    // A stop on a closed port is no failure.
    const BoolResult stop = ThicknessSensorLink::waitResult(link.stopAcquisition());
    QVERIFY(stop.ok);
    QVERIFY(rec.waitForStatus(QStringLiteral("未连接"), 10000));
    QCOMPARE(link.mode(), ThicknessSensorLink::Idle);
}

void tst_ThicknessSensorLink::stoppedLinkAndEmptyHandle()
{
    const BoolResult empty = ThicknessSensorLink::waitResult(ThicknessSensorLink::OpHandle());
    QVERIFY(!empty.ok);
    QCOMPARE(empty.message, QStringLiteral("内部错误：空任务句柄"));

    LinkProbe link;
    link.stopLoop();
    QVERIFY(link.isFinished());
    const QString stopped = QStringLiteral("串口链路已停止");
    QCOMPARE(link.connectPort(QStringLiteral("/dev/null"), 115200, 1).message, stopped);
    QCOMPARE(ThicknessSensorLink::waitResult(link.stopAcquisition()).message, stopped);
    link.requestSnapshotPoll(); // dropped without a word
    QCOMPARE(link.queuedTasks(), 0);
}

void tst_ThicknessSensorLink::snapshotPollsAreCapped()
{
    LinkProbe link;
    QSemaphore entered;
    QSemaphore release;
    // Hold the link thread in a task while polls are posted.
    auto handle = std::async(std::launch::async, [&] {
        return link.onLinkThread([&] {
            entered.release();
            release.acquire();
            return BoolResult::success();
        });
    });
    QVERIFY(entered.tryAcquire(1, 5000));
    for (int i = 0; i < 20; ++i)
        link.requestSnapshotPoll();
    QCOMPARE(link.queuedTasks(), 17);
    release.release();
    QVERIFY(handle.get().ok);
    QVERIFY(LinkRecorder::waitUntil([&] { return link.queuedTasks() == 0; }, 5000));
}

void tst_ThicknessSensorLink::tasksQueuedAtStopStillAnswer()
{
    LinkProbe link;
    QSemaphore entered;
    QSemaphore release;
    auto blocker = std::async(std::launch::async, [&] {
        return link.onLinkThread([&] {
            entered.release();
            release.acquire();
            return BoolResult::success();
        });
    });
    QVERIFY(entered.tryAcquire(1, 5000));
    auto queued = std::async(std::launch::async, [&] { return link.startPolling(100); });
    QVERIFY(LinkRecorder::waitUntil([&] { return link.queuedTasks() == 1; }, 5000));
    link.requestStop();
    release.release();
    // The loop ends, closes the port and still runs the queued task: its caller is answered.
    QCOMPARE(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    QCOMPARE(queued.get().message, QStringLiteral("传感器A未连接"));
    QVERIFY(blocker.get().ok);
    QVERIFY(link.wait(5000));
}

void tst_ThicknessSensorLink::setSyncRole()
{
    SimulatedThicknessSensor sim;
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);

    BoolResult r = link.setSyncRole(tglink::kRoleMaster);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(sim.state().syncRole, quint16(0xA300));
    QVERIFY(rec.waitForStatus(QStringLiteral("同步角色已确认：主机"), 10000));
    QCOMPARE(sim.requests(match(0x06, 0x19)).last().bytes, tglink::writeSyncRoleRequest(1, tglink::kRoleMaster));

    // An echo that does not come: reported, and the link goes on.
    sim.addFault(TgSimFault::make(TgSimFaultKind::Silent, match(0x06)));
    r = link.setSyncRole(tglink::kRoleSlave);
    QVERIFY(!r.ok);
    QCOMPARE(r.message, QStringLiteral("传感器A未收到回显"));
    QVERIFY(rec.waitForStatus(QStringLiteral("已发送设置从机，未收到回显，继续建链"), 10000));
    QVERIFY(link.isConnected());

    // An echo with a bad CRC does not count either.
    sim.addFault(TgSimFault::make(TgSimFaultKind::CorruptCrc, match(0x06)));
    QVERIFY(!link.setSyncRole(tglink::kRoleOff).ok);
    QVERIFY(link.setSyncRole(tglink::kRoleOff).ok);
    QCOMPARE(sim.state().syncRole, quint16(0xA302));
}

void tst_ThicknessSensorLink::readSamplePeriod_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("silentReads");
    QTest::addColumn<bool>("ok");
    QTest::newRow("code 2") << 2 << 0 << true;
    QTest::newRow("code 4 after two lost replies") << 4 << 2 << true;
    QTest::newRow("three lost replies") << 1 << 3 << false;
    QTest::newRow("code 5 is no period") << 5 << 0 << false;
}

void tst_ThicknessSensorLink::readSamplePeriod()
{
    QFETCH(int, code);
    QFETCH(int, silentReads);
    QFETCH(bool, ok);
    SimulatedThicknessSensor sim;
    sim.update([&](TgSimState &s) { s.samplePeriodCode = quint16(code); });
    if (silentReads > 0)
        sim.addFault(TgSimFault::make(TgSimFaultKind::Silent, match(0x03, 8), silentReads));
    ThicknessSensorLink link(kA);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    const ThicknessSensorLink::PeriodResult r = link.readSamplePeriod();
    QCOMPARE(r.ok, ok);
    QCOMPARE(int(r.code), ok ? code : 0);
    if (!ok)
        QCOMPARE(r.message, QStringLiteral("传感器A读取采样周期reg8失败。请检查串口线、COM口、站号和波特率。"));
    QCOMPARE(sim.requests(match(0x03, 8)).size(), qMin(3, silentReads + 1));
}

void tst_ThicknessSensorLink::pollingDeliversReadings()
{
    SimulatedThicknessSensor sim;
    sim.update([](TgSimState &s) { s.valueRaw = 1234; });
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    sim.clearRequests();
    const qint64 startUs = ThicknessSensorLink::nowUs();
    const qint64 simStartMs = sim.elapsedMs();
    const BoolResult r = link.startPolling(5); // raised to 20 ms
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(link.mode(), ThicknessSensorLink::Polling);
    QVERIFY(rec.waitForStatus(QStringLiteral("轮询采集中"), 10000));
    QVERIFY(rec.waitForReadings(5, 5000));
    const qint64 endUs = ThicknessSensorLink::nowUs();

    // One stop request first, without the burst; then polls, the first one 120 ms after the start.
    const QVector<TgSimRequest> reqs = sim.requests();
    QVERIFY(reqs.size() >= 6);
    QCOMPARE(reqs[0].bytes, tglink::stopUploadRequest(1));
    QCOMPARE(reqs[1].bytes, tglink::pollRequest(1));
    QVERIFY(!sim.received().contains(QByteArray(4, char(0xAA))));
    // The first poll is sent 120 ms after the stop, which is sent after the call: however late the
    // stop's bytes arrive on a busy machine, the poll's cannot arrive sooner than 120 ms after it.
    QVERIFY2(reqs[1].timeMs - simStartMs >= 120,
             qPrintable(QStringLiteral("first poll %1 ms after the start").arg(reqs[1].timeMs - simStartMs)));
    const QVector<TgReading> got = rec.readings();
    qint64 last = startUs;
    for (const TgReading &reading : got) {
        QVERIFY(reading.valid);
        QCOMPARE(reading.value, 1.234);
        QVERIFY(!reading.hasFrameNo && !reading.hasSync);
        QVERIFY(reading.timestampUs >= last);
        last = reading.timestampUs;
    }
    QVERIFY(last <= endUs);
    QVERIFY(last - got.first().timestampUs >= 3 * 20000 - 5000); // polls at least 20 ms apart

    // Invalid values arrive as invalid readings with the device's text.
    sim.update([](TgSimState &s) { s.valueValid = false; });
    const int seen = rec.readings().size();
    QVERIFY(LinkRecorder::waitUntil([&] { return !rec.readings().last().valid; }, 3000));
    QCOMPARE(rec.readings().last().error, QStringLiteral("设备未给出有效测量值"));
    QVERIFY(rec.readings().size() > seen);

    // Stop in polling mode sends nothing.
    sim.clearRequests();
    QVERIFY(ThicknessSensorLink::waitResult(link.stopAcquisition()).ok);
    QVERIFY(rec.waitForStatus(QStringLiteral("已停止（设备已确认）"), 10000));
    QCOMPARE(link.mode(), ThicknessSensorLink::Idle);
    QTest::qWait(200);
    QVERIFY(sim.requests(match(0x42, 0xB011)).isEmpty());
    QVERIFY(sim.requests(match(0x42, 0xB001)).size() <= 1); // at most one poll already on its way
}

void tst_ThicknessSensorLink::pollingTimesOutAndRecoversAfterReset()
{
    SimulatedThicknessSensor sim;
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    QVERIFY(link.startPolling(20).ok);
    QVERIFY(rec.waitForReadings(2, 5000));

    // A sensor reset: no answer for 1.5 s. Polls due within 700 ms of the last send do nothing,
    // so the link asks only every 700 ms or so instead of every 20 ms, and says so.
    sim.simulateReset(1500);
    sim.clearRequests();
    QVERIFY(rec.waitForStatus(QStringLiteral("轮询超时，正在重试"), 5000));
    QVERIFY(LinkRecorder::waitUntil([&] { return !sim.isResetting(); }, 5000));
    int pollsDuringSilence = 0;
    for (const TgSimRequest &r : sim.requests(match(0x42, 0xB001)))
        pollsDuringSilence += r.ignored ? 1 : 0;
    QVERIFY2(pollsDuringSilence >= 2 && pollsDuringSilence <= 4, qPrintable(QString::number(pollsDuringSilence)));

    // After the reset, readings flow again.
    const int before = rec.readings().size();
    QVERIFY(rec.waitForReadings(before + 3, 8000));
    QVERIFY(rec.readings().last().valid);
    QVERIFY(link.isConnected());
}

void tst_ThicknessSensorLink::syncSnapshotStartReadStop()
{
    SimulatedThicknessSensor sim;
    sim.update([](TgSimState &s) {
        s.framePeriodUs = 1000;
        s.valueSource = [](quint32 frame) { return qint32(frame % 1000); };
    });
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    QVERIFY(link.setSyncRole(tglink::kRoleMaster).ok);
    BoolResult r = link.startSyncSnapshot(10);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(link.mode(), ThicknessSensorLink::SyncSnapshot);
    QCOMPARE(int(sim.state().latchDivider), 10);
    QVERIFY(rec.hasStatus(QStringLiteral("同步锁存分频已确认：10")));
    QVERIFY(rec.waitForStatus(QStringLiteral("同步快照已就绪（每10帧锁存，等待双路统一读取）"), 10000));

    // Snapshots are read only on request.
    QTest::qWait(150);
    QCOMPARE(rec.readings().size(), 0);
    const qint64 before = ThicknessSensorLink::nowUs();
    link.requestSnapshotPoll();
    QVERIFY(rec.waitForReadings(1, 3000));
    const TgReading s = rec.readings().first();
    QVERIFY(s.hasSync && s.hasFrameNo && s.valid && s.aligned && !s.syncLost && s.deviceValid);
    QCOMPARE(int(s.syncRole), 1);
    QCOMPARE(int(s.latchDivider), 10);
    QCOMPARE(s.frameNo % 10, quint32(0));
    QCOMPARE(s.value, (s.frameNo % 1000) / 1000.0);
    QVERIFY(s.timestampUs >= before);
    QVERIFY(s.error.isEmpty());

    // Stop: the divider goes back to 0, confirmed by a read-back.
    r = ThicknessSensorLink::waitResult(link.stopAcquisition());
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(int(sim.state().latchDivider), 0);
    QCOMPARE(link.mode(), ThicknessSensorLink::Idle);
    // A snapshot request after the stop is dropped when it runs.
    sim.clearRequests();
    link.requestSnapshotPoll();
    QTest::qWait(100);
    QVERIFY(sim.requests(match(0x03, 0x26)).isEmpty());
}

void tst_ThicknessSensorLink::syncSnapshotStartFails()
{
    SimulatedThicknessSensor sim;
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    // The write is echoed but never takes effect: the read-back shows the old divider.
    sim.setHandler(0x06, 0x26, [](const TgSimRequest &req, TgSimState &) { return req.bytes; });
    const BoolResult r = link.startSyncSnapshot(20);
    QVERIFY(!r.ok);
    QCOMPARE(r.message, QStringLiteral("传感器A同步锁存分频设置失败：reg38未确认写入20"));
    QCOMPARE(link.mode(), ThicknessSensorLink::Idle);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(rec.hasStatus(QStringLiteral("同步锁存分频确认重试 %1/3").arg(i)));
    QCOMPARE(sim.requests(match(0x06, 0x26)).size(), 3);
    QCOMPARE(sim.requests(match(0x03, 0x26)).size(), 3);
}

void tst_ThicknessSensorLink::activeUploadPairsTwoSensors()
{
    SimulatedThicknessSensor simA;
    SimulatedThicknessSensor simB;
    for (SimulatedThicknessSensor *s : {&simA, &simB})
        s->update([](TgSimState &st) { st.framePeriodUs = 2000; });
    simA.update([](TgSimState &st) { st.valueRaw = 1500; });
    simB.update([](TgSimState &st) { st.valueRaw = -2500; });
    ThicknessSensorLink linkA(kA);
    ThicknessSensorLink linkB(QStringLiteral("传感器B"));
    LinkRecorder recA(&linkA);
    LinkRecorder recB(&linkB);
    QVERIFY(linkA.connectPort(simA.portPath(), 115200, 1).ok);
    QVERIFY(linkB.connectPort(simB.portPath(), 115200, 1).ok);
    const qint64 before = ThicknessSensorLink::nowUs();
    BoolResult r = linkA.startActiveUpload(3, 4, 6);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(linkB.startActiveUpload(3, 4, 6).ok);
    QCOMPARE(linkA.mode(), ThicknessSensorLink::ActiveUpload);
    QVERIFY(recA.waitForStatus(QStringLiteral("主动上发采集中"), 10000));
    QVERIFY(simA.waitForRequests(match(0x42, 0xB010), 1, 10000));
    QCOMPARE(simA.requests(match(0x42, 0xB010)).first().bytes, tglink::startUploadRequest(1, 3, 4, 6));
    QVERIFY(recA.waitForReadings(100, 5000));
    QVERIFY(recB.waitForReadings(100, 5000));

    // Every push frame is a reading with frame number and device time; numbers run on by one.
    const QVector<TgReading> a = recA.readings();
    for (int i = 0; i < a.size(); ++i) {
        QVERIFY(a[i].valid && a[i].hasFrameNo && a[i].hasDeviceTime);
        QCOMPARE(a[i].value, 1.5);
        QVERIFY(a[i].timestampUs >= before);
        if (i > 0) {
            QCOMPARE(a[i].frameNo, (a[i - 1].frameNo + 1) & 0xFFFF);
            QVERIFY(a[i].timestampUs >= a[i - 1].timestampUs);
        }
    }
    // The two sensors count the same frames, so their readings pair by frame number.
    QSet<quint32> framesA;
    for (const TgReading &x : a)
        framesA.insert(x.frameNo);
    int paired = 0;
    for (const TgReading &y : recB.readings()) {
        QCOMPARE(y.value, -2.5);
        paired += framesA.contains(y.frameNo) ? 1 : 0;
    }
    QVERIFY2(paired >= 50, qPrintable(QString::number(paired)));

    // Stop: the one-second 0xAA burst, then the stop request, acknowledged.
    auto stopA = linkA.stopAcquisition();
    auto stopB = linkB.stopAcquisition();
    r = ThicknessSensorLink::waitResult(stopA);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(ThicknessSensorLink::waitResult(stopB).ok);
    QVERIFY(recA.hasStatus(QStringLiteral("连续发送1秒AA停止序列")));
    QVERIFY(recA.waitForStatus(QStringLiteral("已停止（设备已确认）"), 10000));
    QCOMPARE(linkA.mode(), ThicknessSensorLink::Idle);
    QVERIFY(!simA.state().pushing);
    QVERIFY(simA.received().count(char(0xAA)) >= 11520);
    QVERIFY(simA.received().contains(QByteArray(11520, char(0xAA)) + tglink::stopUploadRequest(1)));
}

// The link's thread is held inside its reading callback while the sensor streams on: the frames
// that queued meanwhile come in one read, each telling how many whole frames were queued behind
// it (down to 0 for the newest), as a live frame says 0.
void tst_ThicknessSensorLink::backlogOfFramesIsNoted()
{
    SimulatedThicknessSensor sim;
    sim.update([](TgSimState &st) { st.framePeriodUs = 2000; });
    QMutex mutex;
    QVector<TgReading> seen;
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    ThicknessSensorLink link(kA);
    link.setReadingCallback([&](ThicknessSensorLink *, const TgReading &r) {
        if (!r.hasFrameNo)
            return;
        {
            QMutexLocker lock(&mutex);
            seen.append(r);
        }
        if (hold.exchange(false)) {
            holding = true;
            while (holding)
                QThread::msleep(1);
        }
    });
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    QVERIFY(link.startActiveUpload(3, 4, 6).ok);
    const auto count = [&] {
        QMutexLocker lock(&mutex);
        return seen.size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(count() >= 20, 10000);
    hold = true;
    QTRY_VERIFY_WITH_TIMEOUT(holding.load(), 10000);
    const int heldAt = count();
    const qint64 from = sim.state().lastPushTick;
    QVERIFY(sim.waitForState([from](const TgSimState &st) { return st.lastPushTick >= from + 40; }, 10000));
    holding = false;
    QTRY_VERIFY_WITH_TIMEOUT(count() >= heldAt + 60, 10000);
    QVERIFY(ThicknessSensorLink::waitResult(link.stopAcquisition()).ok);
    QMutexLocker lock(&mutex);
    // The backlog: a frame with at least 30 behind it, then one less each, down to 0.
    int i = heldAt;
    while (i < seen.size() && seen.at(i).framesQueuedAfter < 30)
        ++i;
    QVERIFY2(i < seen.size(), "no frame told of the backlog behind it");
    for (int k = seen.at(i).framesQueuedAfter; k >= 0; --k, ++i) {
        QVERIFY(i < seen.size());
        QCOMPARE(seen.at(i).framesQueuedAfter, k);
    }
    // Live again: the newest frame of each read had nothing behind it.
    int live = 0;
    for (; i < seen.size(); ++i)
        live += seen.at(i).framesQueuedAfter == 0 ? 1 : 0;
    QVERIFY(live > 0);
}

void tst_ThicknessSensorLink::activeUploadSurvivesLineFaults()
{
    SimulatedThicknessSensor sim;
    sim.update([](TgSimState &s) {
        s.framePeriodUs = 1000;
        s.dropEveryNth = 7;
        s.corruptEveryNth = 11;
        s.noiseAfterPush = QByteArray::fromHex("01420001");
    });
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    QVERIFY(link.startActiveUpload(1, 0, 0).ok);
    QVERIFY(rec.waitForReadings(300, 8000));
    // Lost and broken frames are missing; every other frame still comes through, whatever the
    // noise between frames.
    const QVector<TgReading> got = rec.readings();
    QSet<quint32> frames;
    for (const TgReading &r : got) {
        QVERIFY(r.valid && r.hasFrameNo && !r.hasDeviceTime);
        QVERIFY(r.frameNo % 7 != 0);
        QVERIFY(r.frameNo % 11 != 0);
        frames.insert(r.frameNo);
    }
    QCOMPARE(frames.size(), got.size());
    const quint32 first = got.first().frameNo;
    const quint32 last = got.last().frameNo;
    int expected = 0;
    for (quint32 n = first; n != ((last + 1) & 0xFFFF); n = (n + 1) & 0xFFFF)
        expected += (n % 7 != 0 && n % 11 != 0) ? 1 : 0;
    QCOMPARE(got.size(), expected);
    QVERIFY(ThicknessSensorLink::waitResult(link.stopAcquisition()).ok);
}

void tst_ThicknessSensorLink::stopActiveUploadNotConfirmed()
{
    SimulatedThicknessSensor sim;
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim.portPath(), 115200, 1).ok);
    QVERIFY(link.startActiveUpload(1, 0, 0).ok);
    QVERIFY(rec.waitForReadings(5, 5000));
    sim.addFault(TgSimFault::make(TgSimFaultKind::Silent, match(0x42, 0xB011), 3));
    BoolResult r = ThicknessSensorLink::waitResult(link.stopAcquisition());
    QVERIFY(!r.ok);
    QCOMPARE(r.message, QStringLiteral("传感器A停止确认通信失败"));
    for (int i = 1; i <= 3; ++i)
        QVERIFY(rec.hasStatus(QStringLiteral("等待停止确认重试 %1/3").arg(i)));
    QVERIFY(rec.waitForStatus(QStringLiteral("停止确认通信失败，请检查串口线/站号/波特率后重试"), 10000));
    QCOMPARE(link.mode(), ThicknessSensorLink::ActiveUpload);

    // A snapshot start from active upload needs the same stop; with the stop answered it works.
    r = link.startSyncSnapshot(5);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(link.mode(), ThicknessSensorLink::SyncSnapshot);
    QVERIFY(!sim.state().pushing);
}

void tst_ThicknessSensorLink::queryConfig()
{
    SimulatedThicknessSensor simA;
    SimulatedThicknessSensor simB;
    ThicknessSensorLink linkA(kA);
    ThicknessSensorLink linkB(QStringLiteral("传感器B"));
    LinkRecorder recA(&linkA);
    LinkRecorder recB(&linkB);
    QVERIFY(linkA.connectPort(simA.portPath(), 115200, 1).ok);
    QVERIFY(linkB.connectPort(simB.portPath(), 115200, 1).ok);

    // A answers at once; B still streams from an earlier run and hears nothing but a stop.
    simB.update([](TgSimState &s) {
        s.pushing = true;
        s.pushFormat = 1;
    });
    auto a = linkA.queryConfig();
    auto b = linkB.queryConfig();
    QVERIFY(ThicknessSensorLink::waitResult(a).ok);
    const BoolResult rb = ThicknessSensorLink::waitResult(b);
    QVERIFY2(rb.ok, qPrintable(rb.message));
    QVERIFY(recA.hasStatus(QStringLiteral("设备已处于配置通信状态")));
    QVERIFY(!simB.state().pushing);
    QCOMPARE(simB.state().stopUploads, 1);
    QCOMPARE(linkB.mode(), ThicknessSensorLink::Idle);

    // A sensor that answers nothing at all.
    simA.addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch::any(), -1));
    const BoolResult ra = ThicknessSensorLink::waitResult(linkA.queryConfig());
    QVERIFY(!ra.ok);
    QCOMPARE(ra.message, QStringLiteral("传感器A配置查询失败"));
    QVERIFY(recA.waitForStatus(QStringLiteral("配置查询失败：请检查串口线、COM口、站号和波特率"), 10000));
    QVERIFY(linkA.isConnected());
}

void tst_ThicknessSensorLink::lostPortClosesLink()
{
    auto sim = std::make_unique<SimulatedThicknessSensor>();
    ThicknessSensorLink link(kA);
    LinkRecorder rec(&link);
    QVERIFY(link.connectPort(sim->portPath(), 115200, 1).ok);
    const QString lockPath = lockFilePath(sim->portPath());
    QVERIFY(QFileInfo::exists(lockPath));
    sim.reset(); // the line goes away under the open port
    QVERIFY(rec.waitForStatus(QStringLiteral("串口接收已停止，请重新连接"), 10000));
    QVERIFY(LinkRecorder::waitUntil([&] { return !link.isConnected(); }, 10000));
    QVERIFY(!rec.statuses().filter(QRegularExpression(QStringLiteral("^串口读取异常，自动恢复 1/5："))).isEmpty());
    QVERIFY(!rec.statuses().filter(QRegularExpression(QStringLiteral("^串口读取异常，自动恢复 5/5："))).isEmpty());
    // The connected flag drops first; the lock file goes with the port right after.
    QVERIFY(LinkRecorder::waitUntil([&] { return !QFileInfo::exists(lockPath); }, 10000));
    QCOMPARE(link.startPolling(100).message, QStringLiteral("传感器A未连接"));
}

QTEST_GUILESS_MAIN(tst_ThicknessSensorLink)
#include "tst_ThicknessSensorLink.moc"
