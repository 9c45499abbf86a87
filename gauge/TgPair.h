#pragma once

#include "gauge/TgReading.h"

// One pair of readings of the two sensors with the thickness computed from them.
struct TgPair
{
    TgReading a;
    TgReading b;
    bool thicknessValid = false;
    double thickness = 0; // mm; 0 when not valid
};

Q_DECLARE_METATYPE(TgPair)
