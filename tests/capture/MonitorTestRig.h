#pragma once

// A monitor window on a device client that talks to the simulated sensor over a pseudo-terminal,
// with a recording stand-in for the main window's services and an answering machine for boxes.

#include "capture/JudgeDisplayCard.h"
#include "capture/MeasurementDisplayCard.h"
#include "capture/MonitorLampRow.h"
#include "capture/MonitorWindow.h"
#include "device/DeviceProtocolClient.h"
#include "device/ClientTestUtil.h"
#include "mainwindow/MainWindowTestKit.h"
#include "sim/SimulatedSensor.h"
#include "support/DialogTestUtil.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace monitortest {

// Records what the monitor window asked of its main window.
struct HostRecorder
{
    bool unsaved = false;
    int saves = 0;
    QStringList paramReads; // "key updateUi timeout attempts"
    QStringList reloads;    // "snapshot timeout attempts"

    MonitorHost host()
    {
        MonitorHost h;
        h.needsSaveBeforeClose = [this] { return unsaved; };
        h.saveParamsToFlash = [this] { ++saves; };
        h.readParamByKey = [this](const QString &key, bool updateUi, int timeoutMs, int attempts) {
            paramReads << QStringLiteral("%1 %2 %3 %4").arg(key).arg(updateUi).arg(timeoutMs).arg(attempts);
            return BoolResult::success();
        };
        h.readAllParams = [this](bool snapshot, int timeoutMs, int attempts) {
            reloads << QStringLiteral("%1 %2 %3").arg(snapshot).arg(timeoutMs).arg(attempts);
            return QStringList();
        };
        return h;
    }
};

// The text colour a label's own style sheet gives it.
inline QString textColor(const QLabel *label)
{
    const auto match =
        QRegularExpression(QStringLiteral("(?:^|[ ;])color:\\s*(#[0-9a-fA-F]{6})")).match(label->styleSheet());
    return match.hasMatch() ? match.captured(1) : QString();
}

inline QString digitsOf(const MeasurementDisplayCard *card)
{
    QString out;
    for (int i = 0; i < 6; ++i)
        out += card->digitBox(i)->text();
    return out;
}

// A device action (function 0x42, this sub-command) that fails the given way on every try.
inline SimFault faultOn(int sub, SimFaultKind kind, int code = 0x04)
{
    SimFault f = SimFault::make(kind, SimMatch::user(0x42, sub), -1);
    f.code = code;
    return f;
}

// A calibration start order that is acknowledged and then sets the calibration state by itself.
inline void serveCalibStart(SimulatedSensor &sim, quint8 state, quint16 frames)
{
    sim.setHandler(SimMatch::user(0x42, 0xA200), [state, frames](const SimRequest &r, SimState &s) {
        s.actions.append(0xA200);
        s.calibState = state;
        s.calibFrames = frames;
        return SimReply::of(r.bytes);
    });
}

class Rig
{
public:
    QTemporaryDir home;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    std::unique_ptr<testkit::BoxResponder> boxes;
    HostRecorder recorder;
    QPointer<MonitorWindow> win;

    // Sensor and client with the port open; the window is made by makeWindow.
    void setUp(bool openPort = true)
    {
        testkit::isolateUserState(home);
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
        if (openPort) {
            const BoolResult opened = client->openPort(sim->portPath(), 115200);
            QVERIFY2(opened.ok, qPrintable(opened.message));
        }
        boxes.reset(new testkit::BoxResponder);
        recorder = HostRecorder();
    }

    void tearDown()
    {
        delete win.data();
        boxes.reset();
        client.reset();
        sim.reset();
    }

    // Shows the window and tells it the port state, as the main window does.
    void makeWindow()
    {
        win = new MonitorWindow(client.get(), nullptr);
        win->setHost(recorder.host());
        win->show();
        win->onSerialStateChanged(client->isOpen());
    }

    template <typename T>
    T *child(const QString &name) const
    {
        return win->findChild<T *>(name);
    }
    QLabel *badge() const { return child<QLabel>(QStringLiteral("connectionBadge")); }
    QLabel *statusLine() const { return child<QLabel>(QStringLiteral("monitorStatusLabel")); }
    QLabel *calibLabel() const { return child<QLabel>(QStringLiteral("calibStatusLabel")); }
    QPushButton *laserButton() const { return child<QPushButton>(QStringLiteral("laserButton")); }
    QLabel *laserChip() const { return child<QLabel>(QStringLiteral("laserChip")); }
    QPushButton *keyLockButton() const { return child<QPushButton>(QStringLiteral("keyLockButton")); }
    QLabel *keyLockChip() const { return child<QLabel>(QStringLiteral("keyLockChip")); }
    QPushButton *button(const QString &text) const { return findButton(win.data(), text); }
    MeasurementDisplayCard *measurement() const { return win->findChild<MeasurementDisplayCard *>(); }
    JudgeDisplayCard *judge() const { return win->findChild<JudgeDisplayCard *>(); }

    int count(int sub) const { return sim->requests(SimMatch::user(0x42, sub)).size(); }
    // Runs the event loop (bounded) until `more` further measurement reads have reached the
    // sensor: polling is running. The polls run from this thread's timers, so the wait must not
    // block the event loop.
    bool pollsGoOn(int more = 2) const { return reaches(0xB001, count(0xB001) + more); }
    bool reaches(int sub, int total) const
    {
        QDeadlineTimer deadline(10000);
        while (count(sub) < total && !deadline.hasExpired())
            QTest::qWait(20);
        return count(sub) >= total;
    }
    // Sensor, client and a shown window that has read a first measurement; the requests and
    // actions of getting there are forgotten.
    void openLive()
    {
        setUp();
        if (QTest::currentTestFailed())
            return;
        makeWindow();
        QTRY_VERIFY_WITH_TIMEOUT(statusLine()->text().startsWith("测量值"), 10000);
        sim->clearRequests();
        sim->update([](SimState &s) { s.actions.clear(); });
    }
    // The actions the sensor carried out, an action repeated right after itself counted once: a
    // reply later than the client's reply wait makes it send the same request again, as often as
    // the machine's load decides.
    QVector<quint16> actions() const
    {
        QVector<quint16> out;
        for (quint16 a : sim->state().actions) {
            if (out.isEmpty() || out.last() != a)
                out << a;
        }
        return out;
    }
    // The same, as text for a failure message ("a200 a003").
    QString actionsText() const
    {
        QStringList out;
        for (quint16 a : actions())
            out << QString::number(a, 16);
        return out.isEmpty() ? QStringLiteral("none") : out.join(QLatin1Char(' '));
    }
    // Status reads the sensor has seen, once it has handled every request sent so far.
    int statusReads() const
    {
        sim->waitForInputHandled();
        return count(0xB007);
    }
    // Lets the event loop run for a while and says whether the sensor was asked anything.
    bool quietFor(int ms) const
    {
        const int before = sim->requests().size();
        QTest::qWait(ms);
        return sim->requests().size() == before;
    }
};

} // namespace monitortest
