#pragma once

#include <QLabel>

// A one-line label that never forces its layout wider: its minimum width is that of an ellipsis
// and, when it gets less than its text needs, it draws the text cut with an ellipsis and shows the
// whole text as its tool tip. text() is always the whole text.
class TgElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TgElidedLabel(const QString &text, QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    // True when the whole text fits the label's current width.
    bool textFits() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
