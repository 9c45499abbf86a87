#include "dialogs/NoWheelDoubleSpinBox.h"

#include <QTimer>
#include <QWheelEvent>

NoWheelDoubleSpinBox::NoWheelDoubleSpinBox(QWidget *parent)
    : QDoubleSpinBox(parent)
{
}

void NoWheelDoubleSpinBox::mousePressEvent(QMouseEvent *event)
{
    QDoubleSpinBox::mousePressEvent(event);
    // Posted, so it wins over the cursor placement of the press; dropped with the widget.
    QTimer::singleShot(0, this, &NoWheelDoubleSpinBox::selectAll);
}

void NoWheelDoubleSpinBox::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}

void NoWheelDoubleSpinBox::focusInEvent(QFocusEvent *event)
{
    QDoubleSpinBox::focusInEvent(event);
    QTimer::singleShot(0, this, &NoWheelDoubleSpinBox::selectAll);
}
