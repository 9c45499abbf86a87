/*
 * Keeps one process-wide ConnectTuning, built with defaults on first call;
 * setConnectTuningForTesting overwrites it for every reader of connectTuning.
 */
#include "mainwindow/ConnectTuning.h"

namespace {
ConnectTuning &current()
{
    static ConnectTuning tuning;
    return tuning;
}
} // namespace

const ConnectTuning &connectTuning()
{
    return current();
}

void setConnectTuningForTesting(const ConnectTuning &tuning)
{
    current() = tuning;
}
