#pragma once

#include <QStringList>

// How the two distance readings A and B of the gauge combine into a thickness:
//   thickness = signA x A + base + signB x B + compensation
// The formula combo offers four sign pairs; its item texts are formulaItemTexts().

struct TgFormulaSigns
{
    double signA = -1.0;
    double signB = -1.0;
};

// Item texts of the formula combo, index 0 to 3.
QStringList formulaItemTexts();
// Sign pair of a formula index; any index outside 0..3 gives the pair of index 0.
TgFormulaSigns formulaSignsForIndex(int index);
// The thickness, added in the order signA x A, + base, + B x signB, + compensation.
double formulaThickness(const TgFormulaSigns &signs, double a, double base, double b, double compensation);
// Base value that makes readings a and b give `known`, clamped into [minBase, maxBase].
double calibratedBase(const TgFormulaSigns &signs, double known, double a, double b, double compensation,
                      double minBase, double maxBase);
