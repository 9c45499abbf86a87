// The gauge window's per-user settings, group "thickness" of the program's settings store.

#include "gauge/ThicknessGaugeDialog.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgSegmented.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSettings>

namespace {

// Selects the entry whose text matches the saved port name exactly, case included. A missing
// combo, an empty name or a port that is no longer listed leaves the combo's current entry
// unchanged.
void selectPort(QComboBox *combo, const QString &port)
{
    if (!combo || port.isEmpty())
        return;
    const int index = combo->findText(port, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

// Matches on item data, not text. A saved baud of 115200 therefore picks whichever entry carries
// 115200 as its data, whatever its label. A value no entry carries leaves the selection as it is.
void selectData(QComboBox *combo, int value)
{
    if (!combo)
        return;
    const int index = combo->findData(value);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

} // namespace

// Reads each key of the group and pushes it into its widget, skipping any widget pointer that is
// null. Integer keys pass through readInt, so an edited or stale store cannot set a widget outside
// the range the code allows. The trend reference is applied after the group is closed, from the
// value the spin ended up with.
void ThicknessGaugeDialog::loadSettings()
{
    QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
    settings.beginGroup(QStringLiteral("thickness"));
    // Clamps each stored integer to lo..hi. For example, addr_a stored as 300 loads as 247 and 0
    // loads as 1. A stored value that is not a number converts to 0 and is then raised to lo.
    const auto readInt = [&settings](const char *key, int fallback, int lo, int hi) {
        return qBound(lo, settings.value(QLatin1String(key), fallback).toInt(), hi);
    };

    selectPort(sensorA.portCombo, settings.value(QStringLiteral("port_a")).toString());
    selectPort(sensorB.portCombo, settings.value(QStringLiteral("port_b")).toString());
    selectData(sensorA.baudCombo, settings.value(QStringLiteral("baud_a"), 115200).toInt());
    selectData(sensorB.baudCombo, settings.value(QStringLiteral("baud_b"), 115200).toInt());
    const int addrA = readInt("addr_a", 1, 1, 247);
    const int addrB = readInt("addr_b", 1, 1, 247);
    if (sensorA.addressSpin)
        sensorA.addressSpin->setValue(addrA);
    if (sensorB.addressSpin)
        sensorB.addressSpin->setValue(addrB);
    // The defaults differ (A 1, B 2), so a store with no saved roles gives the two sensors
    // different roles. The clamped value is used directly as a combo index, so the combo's entry
    // order must match the saved index.
    const int roleA = readInt("role_a", 1, 0, 2);
    const int roleB = readInt("role_b", 2, 0, 2);
    if (sensorA.roleCombo)
        sensorA.roleCombo->setCurrentIndex(roleA);
    if (sensorB.roleCombo)
        sensorB.roleCombo->setCurrentIndex(roleB);
    const int poll = readInt("poll_interval", 100, 20, 5000);
    const int divider = readInt("latch_div", 20, 1, 255);
    const int skipOn = readInt("skip_on", 0, 0, 255);
    const int skipOff = readInt("skip_off", 0, 0, 255);
    if (pollIntervalSpin)
        pollIntervalSpin->setValue(poll);
    if (latchDividerSpin)
        latchDividerSpin->setValue(divider);
    if (skipOnSpin)
        skipOnSpin->setValue(skipOn);
    if (skipOffSpin)
        skipOffSpin->setValue(skipOff);
    const bool includeFrame = settings.value(QStringLiteral("include_frame"), true).toBool();
    const bool includeTimestamp = settings.value(QStringLiteral("include_timestamp"), true).toBool();
    if (includeFrameCheck)
        includeFrameCheck->setChecked(includeFrame);
    if (includeTimestampCheck)
        includeTimestampCheck->setChecked(includeTimestamp);
    const int formula = readInt("formula", 0, 0, 3);
    if (formulaCombo)
        formulaCombo->setCurrentIndex(formula);
    const double base = settings.value(QStringLiteral("base_value"), 100.0).toDouble();
    const double compensation = settings.value(QStringLiteral("compensation"), 0.0).toDouble();
    const double known = settings.value(QStringLiteral("known_thickness"), 1.0).toDouble();
    if (baseSpin)
        baseSpin->setValue(base);
    if (compensationSpin)
        compensationSpin->setValue(compensation);
    if (knownThicknessSpin)
        knownThicknessSpin->setValue(known);
    // trend_ms wins when it is positive. When it is absent or 0 (saveSettings writes 0 if there is
    // no switch), trend_seconds is read instead and scaled; its default of 60 gives 60000 ms.
    int trendMs = settings.value(QStringLiteral("trend_ms"), 0).toInt();
    if (trendMs <= 0)
        trendMs = settings.value(QStringLiteral("trend_seconds"), 60).toInt() * 1000;
    if (trendWindowSwitch)
        trendWindowSwitch->setValue(trendMs);
    const int mode = readInt("mode", 0, 0, 2);
    // Decodes the value saveSettings writes: 1 is the snapshot card, 2 the active card, and 0 the
    // polling card.
    TgModeCard *card = mode == 1 ? modeSnapshotCard : mode == 2 ? modeActiveCard : modePollingCard;
    if (card && card->radio)
        card->radio->setChecked(true);
    settings.endGroup();

    // Takes the spin's value after setValue, which may differ from the stored number if the spin
    // clamped or rounded it. The stored value is used only when there is no spin.
    const double referenceValue = knownThicknessSpin ? knownThicknessSpin->value() : known;
    if (trendChart)
        trendChart->setReference(referenceValue);
    // Shown with four decimals; for example, 1.0 appears as 1.0000.
    if (referenceLabel)
        referenceLabel->setText(QStringLiteral("标准 %1").arg(referenceValue, 0, 'f', 4));
}

// Writes the same keys loadSettings reads. When a widget is missing, its key gets the same default
// loadSettings falls back to, so a save/load round trip keeps the defaults.
void ThicknessGaugeDialog::saveSettings()
{
    QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
    settings.beginGroup(QStringLiteral("thickness"));
    settings.setValue(QStringLiteral("port_a"), sensorA.portCombo ? sensorA.portCombo->currentText() : QString());
    settings.setValue(QStringLiteral("port_b"), sensorB.portCombo ? sensorB.portCombo->currentText() : QString());
    settings.setValue(QStringLiteral("baud_a"), sensorA.baudCombo ? sensorA.baudCombo->currentData().toInt() : 115200);
    settings.setValue(QStringLiteral("baud_b"), sensorB.baudCombo ? sensorB.baudCombo->currentData().toInt() : 115200);
    settings.setValue(QStringLiteral("addr_a"), sensorA.addressSpin ? sensorA.addressSpin->value() : 1);
    settings.setValue(QStringLiteral("addr_b"), sensorB.addressSpin ? sensorB.addressSpin->value() : 1);
    settings.setValue(QStringLiteral("role_a"), sensorA.roleCombo ? sensorA.roleCombo->currentIndex() : 1);
    settings.setValue(QStringLiteral("role_b"), sensorB.roleCombo ? sensorB.roleCombo->currentIndex() : 2);
    settings.setValue(QStringLiteral("poll_interval"), pollIntervalSpin ? pollIntervalSpin->value() : 100);
    settings.setValue(QStringLiteral("latch_div"), latchDividerSpin ? latchDividerSpin->value() : 20);
    settings.setValue(QStringLiteral("skip_on"), skipOnSpin ? skipOnSpin->value() : 0);
    settings.setValue(QStringLiteral("skip_off"), skipOffSpin ? skipOffSpin->value() : 0);
    settings.setValue(QStringLiteral("include_frame"), includeFrameCheck ? includeFrameCheck->isChecked() : true);
    settings.setValue(QStringLiteral("include_timestamp"),
                      includeTimestampCheck ? includeTimestampCheck->isChecked() : true);
    settings.setValue(QStringLiteral("formula"), formulaCombo ? formulaCombo->currentIndex() : 0);
    settings.setValue(QStringLiteral("base_value"), baseSpin ? baseSpin->value() : 100.0);
    settings.setValue(QStringLiteral("compensation"), compensationSpin ? compensationSpin->value() : 0.0);
    settings.setValue(QStringLiteral("known_thickness"), knownThicknessSpin ? knownThicknessSpin->value() : 1.0);
    settings.setValue(QStringLiteral("trend_ms"), trendWindowSwitch ? trendWindowSwitch->value() : 0);
    // A checked snapshot card gives 1; otherwise a checked active card gives 2. Anything else,
    // including a checked polling card or no checked card at all, stores 0.
    int mode = 0;
    if (modeSnapshotCard && modeSnapshotCard->isChecked())
        mode = 1;
    else if (modeActiveCard && modeActiveCard->isChecked())
        mode = 2;
    settings.setValue(QStringLiteral("mode"), mode);
    settings.endGroup();
}
