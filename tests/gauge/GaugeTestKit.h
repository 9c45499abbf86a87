#pragma once

// Helpers shared by the gauge window tests: readings made to measure and a way to hand them
// to the window as if a link had delivered them.

#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/ThicknessSensorLink.h"
#include "mainwindow/MainWindowTestKit.h"

#include <QMutexLocker>

namespace gaugekit {

// A reading taken ageMs ago.
inline TgReading reading(double value, bool valid = true, int ageMs = 0)
{
    TgReading r;
    r.timestampUs = ThicknessSensorLink::nowUs() - qint64(ageMs) * 1000;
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
