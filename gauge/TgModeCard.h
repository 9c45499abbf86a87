#pragma once

#include <QFrame>

class QLabel;
class QRadioButton;

// A clickable card standing for one acquisition mode: a radio button with the mode's title
// and a short tag at the right edge. A click anywhere on the card chooses it.
class TgModeCard : public QFrame
{
    Q_OBJECT
public:
    TgModeCard(const QString &title, const QString &tag, QWidget *parent = nullptr);

    bool isChecked() const;
    // Mirrors the radio's state into the "picked" property the style sheet matches.
    void refreshPicked();

    QRadioButton *radio = nullptr;
    QLabel *tagLabel = nullptr;

signals:
    // The card's radio turned checked, whatever checked it.
    void picked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
