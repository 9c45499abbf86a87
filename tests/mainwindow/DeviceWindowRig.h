#pragma once

// A main window connected to the simulated sensor on a pseudo-terminal, for the device tests.

#include "mainwindow/ConnectTuning.h"
#include "mainwindow/MainWindow.h"
#include "mainwindow/MainWindowTestKit.h"

#include "sim/SimCrc.h"
#include "sim/SimulatedSensor.h"

#include <QAbstractSpinBox>
#include <QDataStream>
#include <QLineEdit>
#include <QSet>
#include <QVector>
#include <QtTest>

#include <algorithm>

// Opens the window on the simulator and stops the test when the connect failed.
#define OPEN_WINDOW(...)                                                                                               \
    do {                                                                                                               \
        openWindow(__VA_ARGS__);                                                                                       \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (0)

namespace testkit {

inline bool logged(const SimulatedSensor &sim, const char *hex)
{
    const QByteArray wanted = simHex(hex);
    for (const SimRequest &r : sim.requests()) {
        if (r.bytes == wanted)
            return true;
    }
    return false;
}

inline int countOf(const SimulatedSensor &sim, int code, int sub = -1)
{
    return sim.requests(SimMatch::user(code, sub)).size();
}

// The first registers of the parameter reads the sensor saw, each once. A reply later than the
// client's reply wait is asked for again (the protocol's retry), so the number of reads depends on
// the machine's load; which parameters were read does not.
inline QSet<int> registersRead(const SimulatedSensor &sim)
{
    QSet<int> out;
    for (const SimRequest &r : sim.requests(SimMatch::user(0x03)))
        out.insert((quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3)));
    return out;
}

inline QSet<int> parameterRegisters()
{
    QSet<int> out;
    for (const ParamDef &def : paramDefinitions())
        out.insert(def.addr);
    return out;
}

inline int writeCount(const SimulatedSensor &sim)
{
    return countOf(sim, 0x06) + countOf(sim, 0x10);
}

// The frames (hex, upper case, spaced) of the requests matching `matches`, in order, a frame that
// repeats the request just before it counted once: the attempts of one exchange follow each other
// on the line with nothing between them, and a reply later than the reply wait makes the client
// send the same frame again, as often as the machine's load decides.
inline QStringList distinctRequests(const SimulatedSensor &sim, const QVector<SimMatch> &matches)
{
    QStringList out;
    QByteArray previous;
    for (const SimRequest &r : sim.requests()) {
        const bool wanted = std::any_of(matches.begin(), matches.end(), [&r](const SimMatch &m) { return m.matches(r); });
        if (wanted && r.bytes != previous)
            out << QString::fromLatin1(r.bytes.toHex(' ').toUpper());
        previous = r.bytes;
    }
    return out;
}

inline QStringList distinctRequests(const SimulatedSensor &sim, const SimMatch &match)
{
    return distinctRequests(sim, QVector<SimMatch>{match});
}

// The parameter writes (one register or two), each exchange once.
inline QStringList distinctWrites(const SimulatedSensor &sim)
{
    return distinctRequests(sim, {SimMatch::user(0x06), SimMatch::user(0x10)});
}

// Holds the reply to the next request matching `match` until the program asks again (its reply
// wait ran out, however long that took on this machine): the late reply then leaves just in front
// of the answer to the repeated request.
inline void answerOnlyWhenAskedAgain(SimulatedSensor &sim, const SimMatch &match)
{
    SimFault late = SimFault::make(SimFaultKind::Held, match, 1);
    late.releaseOn = match;
    sim.addFault(late);
}

// Types into a spin box the way a user does: the number selected, new digits, Return.
inline void typeInto(QAbstractSpinBox *box, const QString &text)
{
    box->setFocus();
    box->selectAll();
    QLineEdit *edit = box->findChild<QLineEdit *>();
    edit->del();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Puts text into a spin box past its validator and finishes the edit.
inline void forceText(QAbstractSpinBox *box, const QString &text)
{
    box->findChild<QLineEdit *>()->setText(text);
    QMetaObject::invokeMethod(box, "editingFinished", Qt::DirectConnection);
}

inline QStringList lockFiles(const QTemporaryDir &home)
{
    return QDir(home.path() + "/tmp").entryList({"zor-serial-*"}, QDir::Files | QDir::Hidden);
}

// The 32-byte LUT_HEALTH record as the sensor sends it.
inline QByteArray healthRecord(quint32 key, quint32 size, qint32 xcMax, qint32 xcMin, quint8 status)
{
    QByteArray b;
    QDataStream s(&b, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::BigEndian);
    s << key << size << xcMax << xcMin << qint32(4000) << qint32(10) << quint16(0x1234) << quint16(0x5678) << status
      << quint8(0) << quint8(0) << quint8(0);
    return b;
}

// Serves LUT segment 2 with the given record; other segments stay unanswered.
inline void serveLutHealth(SimulatedSensor &sim, const QByteArray &record)
{
    sim.setHandler(SimMatch::user(0x52), [record](const SimRequest &r, SimState &) {
        return r.bytes.mid(2, 2) == QByteArray::fromHex("0002") ? SimReply::of(simWithCrc16(record))
                                                                : SimReply::none();
    });
}

// Sensor, box answers and window for one test case; the test class calls setUpRig/tearDownRig
// from its init/cleanup slots.
class DeviceWindowRig
{
protected:
    QTemporaryDir home;
    QScopedPointer<SimulatedSensor> sim;
    QScopedPointer<BoxResponder> boxes;
    QScopedPointer<MainWindow> win;
    static constexpr int kRoomyPollLimitMs = 1000;

    // Private settings and folders, the application's look, frame type for queued signals.
    void setUpSuite()
    {
        QVERIFY(home.isValid());
        isolateUserState(home);
        applyAppLook();
        qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
    }

    // The connect's own reads get limits that a loaded machine meets: the tests are not about them.
    static void useRoomyConnectLimits()
    {
        ConnectTuning roomy;
        roomy.identityTimeoutMs = 400;
        roomy.probeIdentityTimeoutMs = 600;
        // A simulator starved of the processor for a second still answers within three tries.
        roomy.paramTimeoutMs = 600;
        roomy.reloadParamTimeoutMs = 600;
        roomy.readBackTimeoutMs = 600;
        roomy.lutHealthIdleSec = 2.0;
        // The background debug poll runs through every row; a poll that times out paints its own
        // status line and counts towards polling's auto-stop. Rows about something else wait for
        // its frame four times the production limit, so that a starved machine does not fail it;
        // a silenced poll still fails, only later.
        roomy.debugPollLeastTimeoutMs = kRoomyPollLimitMs;
        setConnectTuningForTesting(roomy);
    }

    // For a sensor that never answers its identity: nothing to meet, and the program's own limits
    // keep the probe as short as it is for users. The background poll keeps its widened limit
    // unless the row is about it (withPoll).
    static void useProductionConnectLimits(bool withPoll = false)
    {
        ConnectTuning production;
        if (!withPoll)
            production.debugPollLeastTimeoutMs = kRoomyPollLimitMs;
        setConnectTuningForTesting(production);
    }

    void setUpCase()
    {
        useRoomyConnectLimits();
        QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        serveLutHealth(*sim, healthRecord(0x87654321u, 100, 5000, 100, 0x03));
        boxes.reset(new BoxResponder);
    }

    void tearDownCase()
    {
        win.reset();
        boxes.reset();
        sim.reset();
        QVERIFY(lockFiles(home).isEmpty());
    }

    QLabel *chip(int i) { return statusChips(win.data()).at(i); }
    QString status() { return chip(4)->text(); }

    template <typename T>
    T *editor(const QString &key)
    {
        return byAccessibleName<T>(win.data(), key);
    }

    // Opens the window on the simulator's port and waits until the connect workflow has ended.
    void openWindow(const QString &expectedStatus = QString())
    {
        saveLastPort(sim->portPath(), 115200);
        win.reset(new MainWindow);
        win->show();
        const QString wanted =
            expectedStatus.isEmpty() ? QStringLiteral("串口已打开：%1").arg(sim->portPath()) : expectedStatus;
        QTRY_COMPARE_WITH_TIMEOUT(status(), wanted, 30000);
    }

    // True when the program sends no debug poll for a while. The simulator's thread may lag
    // behind on a busy machine: what the program sent before the look is taken in first, so that
    // a poll sent before polling stopped is not counted as one after it.
    bool pollsStayOff()
    {
        if (!sim->waitForInputHandled())
            return false;
        const int before = countOf(*sim, 0x41);
        QTest::qWait(400);
        return sim->waitForInputHandled() && countOf(*sim, 0x41) == before;
    }

    bool waitForPolls(int count)
    {
        const int before = countOf(*sim, 0x41);
        return sim->waitForRequests(SimMatch::user(0x41), before + count, 10000);
    }
};

} // namespace testkit
