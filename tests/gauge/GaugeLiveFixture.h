#pragma once

// What the gauge tests against two simulated thickness sensors on real pseudo-terminals share:
// the sensors, the window with both chosen, and waits bounded for a busy machine.

#include "GaugeTestKit.h"

#include "dialogs/NoWheelComboBox.h"
#include "sim/SimulatedThicknessSensor.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace gaugelive {

constexpr int kWaitMs = 8000; // bound of every wait for the sensors

inline void choosePort(NoWheelComboBox *combo, const QString &path)
{
    combo->addItem(path);
    combo->setCurrentIndex(combo->count() - 1);
}

// Simulated sensors with a slow frame clock, so that a stream fits the line at 115200 baud.
inline void slowClock(SimulatedThicknessSensor &sim, qint32 raw)
{
    sim.update([raw](TgSimState &s) {
        s.samplePeriodCode = 4;
        s.framePeriodUs = 3333;
        s.valueRaw = raw;
    });
}

inline int roleWrites(const SimulatedThicknessSensor &sim, quint16 code)
{
    int n = 0;
    for (const TgSimRequest &r : sim.requests(TgSimMatch{0x06, 0x19}))
        if (r.bytes.size() >= 6 && ((quint8(r.bytes[4]) << 8) | quint8(r.bytes[5])) == code)
            ++n;
    return n;
}

// The members of a live gauge test: its initTestCase, init and cleanup slots call setUpCase,
// startSensors and tearDown.
class Fixture
{
protected:
    QTemporaryDir home;
    std::unique_ptr<SimulatedThicknessSensor> simA;
    std::unique_ptr<SimulatedThicknessSensor> simB;
    std::unique_ptr<ThicknessGaugeDialog> dlg;

    void setUpCase()
    {
        QVERIFY(home.isValid());
        testkit::isolateUserState(home);
        QStandardPaths::setTestModeEnabled(true);
        testkit::applyAppLook();
    }

    // Sensor A reads 5 mm, B 3 mm.
    void startSensors()
    {
        QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
        simA.reset(new SimulatedThicknessSensor);
        simB.reset(new SimulatedThicknessSensor);
        QVERIFY2(simA->isValid(), qPrintable(simA->errorString()));
        QVERIFY(simB->isValid());
        slowClock(*simA, 5000);
        slowClock(*simB, 3000);
    }

    void tearDown()
    {
        dlg.reset();
        simA.reset();
        simB.reset();
    }

    // A window with both sensors chosen (not connected).
    ThicknessGaugeDialog &window()
    {
        dlg.reset(new ThicknessGaugeDialog);
        choosePort(dlg->sensorA.portCombo, simA->portPath());
        choosePort(dlg->sensorB.portCombo, simB->portPath());
        return *dlg;
    }

    ThicknessGaugeDialog &connectedWindow()
    {
        ThicknessGaugeDialog &w = window();
        w.connectBoth();
        [&] { QVERIFY(w.linkA->isConnected() && w.linkB->isConnected()); }();
        return w;
    }

    bool waitThickness(ThicknessGaugeDialog &w, const QString &text)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            if (w.readoutThickness.valueLabel->text() == text)
                return true;
            QTest::qWait(20);
        }
        qWarning() << "thickness" << w.readoutThickness.valueLabel->text() << "status" << w.pairStatusLabel->text();
        return false;
    }
};

} // namespace gaugelive
