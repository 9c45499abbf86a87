// Soak: mixed exchanges against the simulated sensor over a real serial port while every reply is
// held back by a seeded random time, mostly inside the exchange's reply limit and now and then past
// it, and replies leave in order (a late reply holds back those behind it); in some rows replies
// are also lost. No exchange may report a value as ok that is not the sensor's own, and no LUT
// read-back may save a table that is not the sensor's: not while late replies stay inside the
// client's late-reply window (3 reply limits), nor when they come 6 to 10 limits late, past the
// window and past the time a reply counts as owed for the waits, nor 20 to 40 limits late, up to
// the bound the client keeps its requests for (every register holds a value of its own, so a
// reply taken for another request's shows; every debug frame carries its number). In two rows a
// third of the late replies come damaged.
//
// Debug frames are held back by multiples of their own reply limit; LUT segments, which wait
// for a quiet line of 0.5 s, by multiples of 100 ms, so that a row stays short.
//
// ZOR_SOAK_SEED (first seed), ZOR_SOAK_SEEDS (seeds per row) and ZOR_SOAK_EXCHANGES (per seed)
// choose a longer run.
#include "ClientTestUtil.h"

#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"

#include <QTemporaryDir>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <iterator>
#include <memory>

namespace {

constexpr int kReadLimitMs = 200;  // reply limit of the parameter and sub-command reads and actions
constexpr int kWriteLimitMs = 250; // writeParameter's own limit for the write and its check reads
// Share of the replies that come late, 1 to `latest` reply limits after their request; the others
// come within 0.8 limits.
constexpr double kLateShare = 0.15;
constexpr double kWindowLimits = 3.0; // the client's late-reply window
constexpr quint32 kDefaultSeed = 27;
constexpr int kDefaultExchanges = 65;
// Replies 6 to 10 limits late cost their waits: these rows run fewer exchanges.
constexpr int kDefaultFarExchanges = 30;
// Replies 20 to 40 limits late hold the line for seconds each (every exchange behind one fails
// meanwhile): fewer of them, and fewer exchanges.
constexpr int kDefaultFarthestExchanges = 30;
constexpr double kFarthestLateShare = 0.07;
// Replies 45 to 55 limits late, past the 41 limits the client keeps a request for: each holds
// the line for over ten seconds.
constexpr int kDefaultPastBoundExchanges = 24;
constexpr double kPastBoundLateShare = 0.15;
constexpr double kDamagedShare = 0.33;
constexpr int kDebugLimitMs = 250;   // a debug frame's reply limit at 115200 baud
constexpr int kSegmentStepMs = 100;  // what a LUT segment is held back by, per "limit"
constexpr qint32 kMeasureRaw = 0x2A77;

int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Writable parameters, each with a value range of its own that no other register holds.
struct Writable
{
    const char *key;
    qint64 base;
    qint64 step;
};
const Writable kWritables[] = {{"hold_cycles", 1000, 1},
                               {"hyst", 20000, 1},
                               {"near_thr", 100000, 1},
                               {"far_thr", 200000, 1},
                               {"zero_display", -10000, -1}};

// What the read-back file holds of a segment: trailing 0xFF bytes are left out.
QByteArray storedSegment(QByteArray segment)
{
    while (segment.endsWith(char(0xFF)))
        segment.chop(1);
    return segment;
}

} // namespace

class tst_LateReplySoak : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestLog> log;

private slots:
    void initTestCase() { log.reset(new TestLog); }

    void mixedExchangesReportNoWrongValue_data()
    {
        QTest::addColumn<double>("earliest"); // earliest late reply, in reply limits
        QTest::addColumn<double>("latest");   // latest late reply
        QTest::addColumn<double>("lostShare");
        QTest::addColumn<int>("defaultExchanges");
        QTest::addColumn<double>("lateShare");
        QTest::addColumn<bool>("pastBound"); // replies come after the client let their requests go
        QTest::addColumn<double>("damagedShare"); // share of the late replies that come damaged
        // Inside the window with a margin for a loaded machine.
        QTest::newRow("late replies inside the window") << 1.0 << 2.6 << 0.0 << kDefaultExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies inside the window, replies lost") << 1.0 << 2.6 << 0.08 << kDefaultExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies up to five limits") << 1.0 << 5.0 << 0.0 << kDefaultExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies up to five limits, replies lost") << 1.0 << 5.0 << 0.08 << kDefaultExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies 6 to 10 limits") << 6.0 << 10.0 << 0.0 << kDefaultFarExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies 6 to 10 limits, replies lost") << 6.0 << 10.0 << 0.08 << kDefaultFarExchanges << kLateShare << false << 0.0;
        QTest::newRow("late replies 20 to 40 limits") << 20.0 << 40.0 << 0.0 << kDefaultFarthestExchanges << kFarthestLateShare << false << 0.0;
        QTest::newRow("late replies 20 to 40 limits, replies lost") << 20.0 << 40.0 << 0.05 << kDefaultFarthestExchanges << kFarthestLateShare << false << 0.0;
        // Late replies that come damaged: each is counted where it came among the frames around
        // it, never for a request whose answer came after it.
        QTest::newRow("late replies up to five limits, a third of them damaged")
            << 1.0 << 5.0 << 0.0 << kDefaultExchanges << kLateShare << false << kDamagedShare;
        QTest::newRow("late replies 20 to 40 limits, a third of them damaged")
            << 20.0 << 40.0 << 0.0 << kDefaultFarthestExchanges << kLateShare << false << kDamagedShare;
        // Past the bound a reply may be counted for a later request of its shape, and the count of
        // the replies behind it shifts: a read may then report another register's value or a poll
        // an older frame (such values are counted and reported, not failed). A write or an action
        // is still never reported done that the sensor did not do.
        QTest::newRow("late replies 45 to 55 limits, past the bound")
            << 45.0 << 55.0 << 0.0 << kDefaultPastBoundExchanges << kPastBoundLateShare << true << 0.0;
    }
    void mixedExchangesReportNoWrongValue()
    {
        QFETCH(double, earliest);
        QFETCH(double, latest);
        QFETCH(double, lostShare);
        QFETCH(int, defaultExchanges);
        QFETCH(double, lateShare);
        QFETCH(bool, pastBound);
        QFETCH(double, damagedShare);
        const int firstSeed = envNumber("ZOR_SOAK_SEED", int(kDefaultSeed));
        const int seeds = envNumber("ZOR_SOAK_SEEDS", 1);
        const int exchanges = envNumber("ZOR_SOAK_EXCHANGES", defaultExchanges);
        int wrongTotal = 0;
        for (int k = 0; k < seeds; ++k) {
            const quint32 seed = quint32(firstSeed + k) * 7919u + quint32(latest * 10) + quint32(lostShare * 100)
                                 + quint32(damagedShare * 1000);
            QStringList wrong;
            runSeed(seed, exchanges, earliest, latest, lostShare, lateShare, pastBound, damagedShare, &wrong);
            wrongTotal += wrong.size();
            if (!wrong.isEmpty())
                qWarning("%s", qPrintable(wrong.mid(0, 10).join(QLatin1Char('\n'))));
        }
        qInfo("%d wrong values or tables reported ok in %d exchanges", wrongTotal, seeds * exchanges);
        QCOMPARE(wrongTotal, 0);
    }

private:
    void runSeed(quint32 seed, int exchanges, double earliest, double latest, double lostShare, double lateShare,
                 bool pastBound, double damagedShare, QStringList *wrongOut)
    {
        SimulatedSensor sim;
        QVERIFY2(sim.isValid(), qPrintable(sim.errorString()));

        // Every register its own value: a reply that answers another request shows.
        auto counts = std::make_shared<SimRandomLineCounts>();
        counts->farLimits = kWindowLimits;
        SimRandomLine line;
        line.seed = seed;
        line.lateShare = lateShare;
        line.earliestLate = earliest;
        line.latestLate = latest;
        line.lostShare = lostShare;
        line.damagedShare = damagedShare;
        line.replyLimitMs = [](const SimRequest &r) {
            if (r.code == 0x41)
                return kDebugLimitMs;
            if (r.code == 0x52)
                return kSegmentStepMs;
            return (r.code == 0x06 || r.code == 0x10) ? kWriteLimitMs : kReadLimitMs;
        };
        sim.update([&](SimState &s) {
            const QVector<ParamDef> &defs = paramDefinitions();
            for (int i = 0; i < defs.size(); ++i)
                s.setParamRaw(defs.at(i).key, defs.at(i).byteWidth() == 2 ? 300 + i : 300001 + 100000 * i);
            for (const Writable &w : kWritables)
                s.setParamRaw(QLatin1String(w.key), w.base - w.step);
            s.measureRaw = kMeasureRaw;
            simInstallRandomLine(s, line, counts);
        });

        ProbeClient client;
        QVERIFY(client.openPort(sim.portPath(), 115200).ok);
        QRandomGenerator pick(seed ^ 0x9E3779B9u);
        const QVector<ParamDef> &defs = paramDefinitions();
        QStringList wrong;
        QStringList shifted; // past the bound: values of another request reported ok
        int ok = 0;
        int writes = 0;
        int tables = 0;
        int frames = 0;
        QTemporaryDir out;
        int kind = 0;
        QElapsedTimer timer;
        timer.start();
        for (int n = 0; n < exchanges; ++n) {
            const SimState before = sim.state();
            // Runs of one kind of exchange now and then: a late reply is most easily taken for the
            // answer of an exchange of its own kind.
            if (n == 0 || pick.bounded(2) == 0)
                kind = pick.bounded(100);
            QString verdict; // what went wrong, when the exchange reported ok
            bool reportedOk = false;
            bool readsOnly = true; // the exchange only reads (no write, no action)
            if (kind < 45) {
                const ParamDef &def = defs.at(pick.bounded(defs.size()));
                const ParamReadResult r = client.readParameter(def, kReadLimitMs, 3);
                reportedOk = r.ok;
                if (r.ok && r.raw != sim.state().paramRaw(def.key))
                    verdict = QStringLiteral("%1 read %2").arg(def.key).arg(r.raw);
            } else if (kind < 57) {
                const MeasureValue m = client.readMeasureValue(kReadLimitMs, 3);
                reportedOk = m.ok;
                if (m.ok && m.raw != kMeasureRaw)
                    verdict = QStringLiteral("measure read %1").arg(m.raw);
            } else if (kind < 65) {
                const DeviceVersionInfo v = pick.bounded(2) ? client.readVersionBlockShort(kReadLimitMs, 3)
                                                            : client.readVersionBlock(kReadLimitMs, 3);
                reportedOk = v.ok;
                if (v.ok && (v.modelCode != before.modelCode || v.userVersion != before.userVersion))
                    verdict = QStringLiteral("version read gave model 0x%1 user 0x%2")
                                  .arg(v.modelCode, 4, 16, QLatin1Char('0'))
                                  .arg(v.userVersion, 4, 16, QLatin1Char('0'));
            } else if (kind < 69) {
                const JudgeValue j = client.readJudgeValue(kReadLimitMs, 3);
                reportedOk = j.ok;
                if (j.ok && j.raw != before.judgeRaw)
                    verdict = QStringLiteral("judge read 0x%1").arg(j.raw, 4, 16, QLatin1Char('0'));
            } else if (kind < 78) {
                DebugFrameInfo frame;
                QString error;
                reportedOk = client.requestDebugFrame(&frame, &error);
                frames += reportedOk ? 1 : 0;
                const quint32 index = quint32(frame.waveform.value(0)) | (quint32(frame.waveform.value(1)) << 16);
                if (reportedOk && index != sim.state().framesSent - 1)
                    verdict = QStringLiteral("debug frame %1 shown for request %2").arg(index).arg(sim.state().framesSent - 1);
            } else if (kind < 82) {
                const QString path = out.filePath(QStringLiteral("lut_%1.hex").arg(n));
                const BoolResult r = client.readLutToHex(path, nullptr, nullptr);
                reportedOk = r.ok;
                tables += r.ok ? 1 : 0;
                const HexImage image = r.ok ? readHexFile(path) : HexImage();
                if (r.ok && (extractHexWindow(image, 0x0800E800u, 0x10000) != storedSegment(before.lut[0])
                             || extractHexWindow(image, 0x0801E800u, 0x10000) != storedSegment(before.lut[1])))
                    verdict = QStringLiteral("LUT read-back saved a table that is not the sensor's");
            } else if (kind < 86) {
                readsOnly = false;
                const bool on = pick.bounded(2) == 1;
                const BoolResult a = client.setKeyLockEnabled(on, kReadLimitMs);
                reportedOk = a.ok;
                if (a.ok && sim.state().keyLockOn != on)
                    verdict = QStringLiteral("key lock %1 reported done").arg(on);
            } else {
                readsOnly = false;
                const Writable &w = kWritables[pick.bounded(int(std::size(kWritables)))];
                const qint64 value = w.base + w.step * writes++;
                // Now and then every echo of the write is lost, so that it is judged by its check reads.
                const int code = findParamDef(QLatin1String(w.key))->registerCount() == 1 ? 0x06 : 0x10;
                if (pick.bounded(10) == 0)
                    sim.addFault(SimFault::make(SimFaultKind::LostReply, SimMatch::user(code), 4));
                const BoolResult r = client.writeParameter(*findParamDef(QLatin1String(w.key)), value);
                sim.clearFaults();
                reportedOk = r.ok;
                if (r.ok && sim.state().paramRaw(QLatin1String(w.key)) != value)
                    verdict = QStringLiteral("write of %1 = %2 reported done").arg(QLatin1String(w.key)).arg(value);
            }
            ok += reportedOk ? 1 : 0;
            if (!verdict.isEmpty())
                (pastBound && readsOnly ? shifted : wrong) << QStringLiteral("exchange %1: %2").arg(n).arg(verdict);
        }
        QElapsedTimer end;
        end.start();
        const qint64 heldMs = counts->heldBefore(end.msecsSinceReference());
        qInfo("seed %u: %d exchanges in %lld ms, %d ok (%d debug frames, %d LUT tables); %d replies, %d late "
              "(%d beyond %.0f limits, %d damaged), %d lost, the line held %lld ms; %d wrong values or tables reported ok",
              seed, exchanges, timer.elapsed(), ok, frames, tables, counts->answers.load(), counts->late.load(), counts->farLate.load(),
              kWindowLimits, counts->damaged.load(), counts->lost.load(), heldMs, int(wrong.size()));
        if (!shifted.isEmpty())
            qInfo("past the bound, %d reads or polls reported another request's answer:\n%s", int(shifted.size()),
                  qPrintable(shifted.join(QLatin1Char('\n'))));
        *wrongOut = wrong;
        // The run must have met late replies and still done its work (a loaded machine may make
        // a few more replies late than planned).
        QVERIFY2(counts->late.load() >= qMax(1, exchanges / 20), qPrintable(QString::number(counts->late.load())));
        if (damagedShare > 0)
            QVERIFY(counts->damaged.load() > 0);
        // A reply 20 to 40 limits late holds back every reply behind it for seconds.
        const int least = leastDone(exchanges / (latest > 10 ? 6 : 3), timer.elapsed(), heldMs);
        QVERIFY2(ok >= least, qPrintable(QStringLiteral("%1 ok, at least %2 (line held %3 of %4 ms)")
                                             .arg(ok)
                                             .arg(least)
                                             .arg(heldMs)
                                             .arg(timer.elapsed())));
    }

    // The exchanges a run must get done. Replies leave in order, so while a late reply is on its
    // way every exchange behind it fails, and their retries draw more late replies: a seed may
    // hold the line most of the run. The planned share is owed for the time the line was free;
    // at least one exchange is done in any run.
    static int leastDone(int planned, qint64 runMs, qint64 heldMs)
    {
        const double free = runMs > 0 ? qBound(0.0, 1.0 - double(heldMs) / double(runMs), 1.0) : 1.0;
        return qMax(1, int(planned * free));
    }
};

QTEST_GUILESS_MAIN(tst_LateReplySoak)
#include "tst_LateReplySoak.moc"
