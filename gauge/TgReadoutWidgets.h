#pragma once

class QFrame;
class QLabel;

// The widgets of one readout card (sensor A, sensor B or the thickness).
struct TgReadoutWidgets
{
    QFrame *card = nullptr;
    QLabel *chip = nullptr;        // null on the thickness card
    QLabel *valueLabel = nullptr;
    QLabel *detailLabel = nullptr;
};
