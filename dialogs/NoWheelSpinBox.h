#pragma once

#include <QSpinBox>

// A spin box that leaves the mouse wheel to the panel around it and selects its
// number on focus and on click, so that typed digits replace the value.
class NoWheelSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit NoWheelSpinBox(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
};
