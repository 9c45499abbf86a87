#pragma once

#include "common/BoolResult.h"

#include <QString>
#include <QStringList>

#include <functional>

// What the monitor window asks of the main window that owns it: the unsaved-parameter check and
// the save to Flash when it closes, and re-reading parameters that its actions changed in the
// sensor's parameter cache. The main window hands its own host to the monitor window it opens
// (monitorHostFor). An empty function stands for "no main window": nothing to save,
// nothing to reload.
struct MonitorHost
{
    std::function<bool()> needsSaveBeforeClose;
    std::function<void()> saveParamsToFlash;
    // (key, refresh the Download marker, reply wait ms, attempts)
    std::function<BoolResult(const QString &, bool, int, int)> readParamByKey;
    // (take as Flash baseline, reply wait ms, attempts) -> labels that failed
    std::function<QStringList(bool, int, int)> readAllParams;
};
