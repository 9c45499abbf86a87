#include "dialogs/NoWheelSpinBox.h"

#include <QTimer>
#include <QWheelEvent>

NoWheelSpinBox::NoWheelSpinBox(QWidget *parent)
    : QSpinBox(parent)
{
}

void NoWheelSpinBox::mousePressEvent(QMouseEvent *event)
{
    QSpinBox::mousePressEvent(event);
    // Posted, so it wins over the cursor placement of the press; dropped with the widget.
    QTimer::singleShot(0, this, &NoWheelSpinBox::selectAll);
}

void NoWheelSpinBox::wheelEvent(QWheelEvent *event)
{
    event->ignore();
}

void NoWheelSpinBox::focusInEvent(QFocusEvent *event)
{
    QSpinBox::focusInEvent(event);
    QTimer::singleShot(0, this, &NoWheelSpinBox::selectAll);
}
