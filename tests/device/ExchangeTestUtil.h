#pragma once

// Shared by the exchange tests (tst_ModbusExchanges, tst_LateReplyExchanges, tst_OwedReplyWaits):
// a simulated sensor, a client on its port and a log of the test's own, and the steps of a
// scenario.

#include "ClientTestUtil.h"
#include "SerialThreadHold.h"

#include "sim/SimCrc.h"
#include "sim/SimModbus.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"

#include <QtTest>

#include <functional>
#include <memory>

namespace exchange_test {

inline QByteArray framed(const char *hex)
{
    return simWithCrc16(simHex(hex));
}

inline const ParamDef &param(const char *key)
{
    return *findParamDef(QString::fromLatin1(key));
}

constexpr qint32 kMeasureRaw = 0x2A77;

// One step of a scenario: empty unless it reported something as done or read that is not so.
// A step may fail (a loaded machine can make any reply late); it must never report a wrong value
// or a refused exchange as ok.
using Step = std::function<QString(ProbeClient &, SimulatedSensor &)>;
using Steps = QVector<Step>;
using Setup = std::function<void(SimulatedSensor &)>;

// A step the sensor refuses (or never answers): a late reply of an earlier request must not turn
// it into a success.
template <typename R>
QString mustFail(const R &r)
{
    return r.ok ? QStringLiteral("reported ok") : QString();
}

// A parameter read: when ok, with the sensor's own value.
inline Step readsBack(const char *key, qint64 raw, int timeoutMs, int retries)
{
    return [=](ProbeClient &c, SimulatedSensor &) -> QString {
        const ParamReadResult r = c.readParameter(param(key), timeoutMs, retries);
        if (r.ok && r.raw != raw)
            return QStringLiteral("%1 read %2 instead of %3").arg(QLatin1String(key)).arg(r.raw).arg(raw);
        return QString();
    };
}

inline Step writes(const char *key, qint64 raw)
{
    return [=](ProbeClient &c, SimulatedSensor &) -> QString {
        c.writeParameter(param(key), raw); // the sensor takes it, whatever the outcome says
        return QString();
    };
}

// The short version block, which holds 4 data bytes like the measured value.
inline Step readsOwnVersion(int timeoutMs, int retries)
{
    return [=](ProbeClient &c, SimulatedSensor &) -> QString {
        const DeviceVersionInfo v = c.readVersionBlockShort(timeoutMs, retries);
        if (v.ok && (v.modelCode != 0x0301 || v.userVersion != 0x0102))
            return QStringLiteral("version read gave model 0x%1 user 0x%2")
                .arg(v.modelCode, 4, 16, QLatin1Char('0'))
                .arg(v.userVersion, 4, 16, QLatin1Char('0'));
        return QString();
    };
}

inline Step readsOwnMeasure(int timeoutMs, int retries)
{
    return [=](ProbeClient &c, SimulatedSensor &) -> QString {
        const MeasureValue m = c.readMeasureValue(timeoutMs, retries);
        return !m.ok || m.raw == kMeasureRaw ? QString() : QStringLiteral("measure read gave %1").arg(m.raw);
    };
}

// The reply to the first request matching `match` (and every answer behind it) is held until the
// test lets it go (SimulatedSensor::releaseHeld): it is late by the client's state, not by a clock.
inline SimFault heldUntilLetGo(const SimMatch &match)
{
    SimFault held = SimFault::make(SimFaultKind::Held, match, 1);
    held.releaseOn = SimMatch::user(0xFF); // no request of that function comes
    return held;
}

// The sensor, the client on its port and the test's log; each test function starts afresh.
class ExchangeBench
{
public:
    // Call from initTestCase.
    void startLog() { log.reset(new TestLog); }
    // Call from init.
    bool open(QString *error)
    {
        sim.reset(new SimulatedSensor);
        if (!sim->isValid()) {
            *error = sim->errorString();
            return false;
        }
        client.reset(new ProbeClient);
        const BoolResult opened = client->openPort(sim->portPath(), 115200);
        if (!opened.ok) {
            *error = opened.message;
            return false;
        }
        sim->clearRequests();
        log->clear();
        return true;
    }
    // Call from cleanup.
    void close()
    {
        client.reset();
        sim.reset();
    }
    // Exactly `count` requests came (the client's exchange is over).
    bool exactly(int count) const
    {
        if (count > 0 && !sim->waitForRequests(count, 5000))
            return false;
        return !sim->waitForRequests(count + 1, 150);
    }

    std::unique_ptr<TestLog> log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<ProbeClient> client;
};

} // namespace exchange_test

Q_DECLARE_METATYPE(exchange_test::Step)
Q_DECLARE_METATYPE(exchange_test::Steps)
Q_DECLARE_METATYPE(exchange_test::Setup)
Q_DECLARE_METATYPE(SimDelaySchedule)
