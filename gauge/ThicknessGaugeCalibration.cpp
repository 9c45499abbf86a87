// The thickness formula copy used by the link threads, and calibration of the base value.

#include "gauge/ThicknessGaugeDialog.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"

#include <QMessageBox>
#include <QMutexLocker>

TgFormulaSigns ThicknessGaugeDialog::formulaSigns() const
{
    // Without the combo box, the signs of index 0 are used.
    return formulaSignsForIndex(formulaCombo ? formulaCombo->currentIndex() : 0);
}

void ThicknessGaugeDialog::updateFormula()
{
    if (!baseSpin || !compensationSpin)
        return;
    const TgFormulaSigns signs = formulaSigns();
    // The values are written under dataMutex because onReading computes the thickness from them
    // under that lock.
    QMutexLocker lock(&dataMutex);
    formulaBase = baseSpin->value();
    formulaCompensation = compensationSpin->value();
    formulaSignA = signs.signA;
    formulaSignB = signs.signB;
}

void ThicknessGaugeDialog::calibrateCurrent()
{
    bool haveA = false;
    bool haveB = false;
    TgReading a;
    TgReading b;
    {
        QMutexLocker lock(&dataMutex);
        haveA = hasLatestA;
        haveB = hasLatestB;
        a = latestA;
        b = latestB;
    }
    // Both sensors need a latest reading, and both readings must be valid.
    if (!(haveA && haveB && a.valid && b.valid)) {
        QMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("需要两路有效测量值才能标定。"),
                                 QMessageBox::Ok);
        return;
    }
    if (!baseSpin)
        return;
    // The base comes from calibratedBase with the signs, the known thickness (1.0 without its spin
    // box), both readings, the compensation and the spin box limits.
    const double base =
        calibratedBase(formulaSigns(), knownThicknessSpin ? knownThicknessSpin->value() : 1.0, a.value, b.value,
                       compensationSpin ? compensationSpin->value() : 0.0, baseSpin->minimum(), baseSpin->maximum());
    baseSpin->setValue(base);
    // updateFormula copies the new base into the values used for pairing before the settings are
    // saved.
    updateFormula();
    saveSettings();
}
