#pragma once

#include "device/DeviceProtocolClient.h"

#include <QString>
#include <QStringList>

// What the connect-time check finds in a sensor's LUT_HEALTH record.
struct LutHealthReport
{
    QStringList problems; // empty when the table looks healthy
    QString summary;      // the record's fields, for the chip's tooltip and the warning box
};

// Judges a successfully read health record (h.ok is true).
LutHealthReport checkLutHealth(const LutHealth &h);
