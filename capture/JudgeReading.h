#pragma once

#include <QByteArray>
#include <QtGlobal>

// The display part of a judgement read: the raw judgement word, its two flags and the reply's
// data bytes (carried along, not shown).
struct JudgeReading
{
    quint16 raw = 0;
    bool outputOn = false;
    bool testValid = false;
    QByteArray data;
};
