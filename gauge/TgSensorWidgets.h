#pragma once

class NoWheelComboBox;
class NoWheelSpinBox;
class QLabel;

// The widgets of one sensor in the thickness gauge window (all owned by Qt's parent chain).
struct TgSensorWidgets
{
    NoWheelComboBox *portCombo = nullptr;
    NoWheelComboBox *baudCombo = nullptr;    // item data: the rate as int
    NoWheelSpinBox *addressSpin = nullptr;   // station address 1..247
    NoWheelComboBox *roleCombo = nullptr;    // item data: the sync role code
    QLabel *roleChip = nullptr;
    QLabel *connectionChip = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *headerChip = nullptr;
};
