#pragma once

class QFrame;
class QLabel;

// The widgets of one readout card (sensor A, sensor B or the thickness).
struct TgReadoutWidgets
{
    QFrame *card = nullptr;
    QLabel *chip = nullptr;        // null on the thickness card
    QLabel *valueLabel = nullptr;
    QLabel *unitLabel = nullptr;
    QLabel *detailLabel = nullptr;
    int nominalPx = 40; // type size of the figure when the card has room for it
    int figurePx = 40;  // type size in use: smaller when the card is too narrow for the figure
};
