#pragma once

#include <QString>

// Outcome of a bootloader operation: nextNo is the frame number derived from the last reply.
struct LoaderResult
{
    bool ok = false;
    int nextNo = 0;
    QString message;
};

// Which program runs in the sensor: "loader", "user" or "unknown" (empty on failure).
struct BootModeResult
{
    bool ok = false;
    QString mode;
    QString reason;
};
