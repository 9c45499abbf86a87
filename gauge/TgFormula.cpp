/*
 * Maps a formula combo index to signs for readings A and B, computes thickness from them, and
 * solves the same sum backwards for the base during calibration.
 */
#include "gauge/TgFormula.h"

QStringList formulaItemTexts()
{
    return {QStringLiteral("基准值 − A − B + 补偿"), QStringLiteral("基准值 + A + B + 补偿"),
            QStringLiteral("基准值 + A − B + 补偿"), QStringLiteral("基准值 − A + B + 补偿")};
}

TgFormulaSigns formulaSignsForIndex(int index)
{
    switch (index) {
    case 1: return {1.0, 1.0};
    case 2: return {1.0, -1.0};
    case 3: return {-1.0, 1.0};
    // Index 0 and any out-of-range index share the minus-minus pair.
    default: return {-1.0, -1.0};
    }
}

double formulaThickness(const TgFormulaSigns &signs, double a, double base, double b, double compensation)
{
    return signs.signA * a + base + b * signs.signB + compensation;
}

double calibratedBase(const TgFormulaSigns &signs, double known, double a, double b, double compensation,
                      double minBase, double maxBase)
{
    // Inverts formulaThickness: signs {-1,-1}, known 10, a 2, b 3, compensation 0.5 give base
    // 14.5.
    double base = known - signs.signA * a - signs.signB * b - compensation;
    if (base > maxBase)
        base = maxBase;
    else if (base < minBase)
        base = minBase;
    return base;
}
