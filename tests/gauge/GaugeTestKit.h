#pragma once

// Helpers shared by the gauge window tests: readings made to measure and a way to hand them
// to the window as if a link had delivered them.

#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/ThicknessSensorLink.h"
#include "mainwindow/MainWindowTestKit.h"

#include <QMutexLocker>

namespace gaugekit {

// The moment a test's window clock stands still at (freezeClock), and that the readings made
// here are stamped against: what a render tick takes for old or fresh is then the age a test
// gave, however long a busy machine takes between making a reading and the tick.
inline qint64 testNowUs()
{
    static const qint64 now = ThicknessSensorLink::nowUs();
    return now;
}

inline void freezeClock(ThicknessGaugeDialog &dlg)
{
    dlg.clockUs = [] { return testNowUs(); };
}

// The window with its clock standing still at testNowUs.
struct FrozenClockDialog : ThicknessGaugeDialog
{
    FrozenClockDialog() { freezeClock(*this); }
};

// A reading taken ageMs before testNowUs.
inline TgReading reading(double value, bool valid = true, int ageMs = 0)
{
    TgReading r;
    r.timestampUs = testNowUs() - qint64(ageMs) * 1000;
    r.value = valid ? value : 0.0;
    r.valid = valid;
    if (!valid)
        r.error = QStringLiteral("设备未给出有效测量值");
    return r;
}

inline TgReading snapshot(double value, quint32 frame, int ageMs = 0)
{
    TgReading r = reading(value, true, ageMs);
    r.hasFrameNo = true;
    r.frameNo = frame;
    r.hasSync = true;
    r.syncRole = 1;
    r.aligned = true;
    r.deviceValid = true;
    r.latchDivider = 20;
    return r;
}

// Puts the readings in as the latest of A and B (a null pointer leaves that side empty).
inline void setLatest(ThicknessGaugeDialog &dlg, const TgReading *a, const TgReading *b)
{
    QMutexLocker lock(&dlg.dataMutex);
    dlg.hasLatestA = a != nullptr;
    dlg.hasLatestB = b != nullptr;
    if (a)
        dlg.latestA = *a;
    if (b)
        dlg.latestB = *b;
}

} // namespace gaugekit
