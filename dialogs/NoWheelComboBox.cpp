/*
 * Implements the combo box: wheel events are ignored so they reach the parent, the arrow is
 * painted over the styled box after the base paint, and showPopup runs the optional beforePopup
 * hook first.
 */
#include "dialogs/NoWheelComboBox.h"

#include <QPainter>
#include <QPolygon>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QWheelEvent>

NoWheelComboBox::NoWheelComboBox(QWidget *parent)
    : QComboBox(parent)
{
}

void NoWheelComboBox::wheelEvent(QWheelEvent *event)
{
    // Ignored events travel on to the parent, where a scroll area scrolls.
    event->ignore();
}

void NoWheelComboBox::paintEvent(QPaintEvent *event)
{
    QComboBox::paintEvent(event);

    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // A style without an arrow sub-control gives an invalid rectangle, and then nothing is drawn.
    const QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this);
    if (!arrow.isValid())
        return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(isEnabled() ? QStringLiteral("#677380") : QStringLiteral("#a3acb6")));
    // Example: an arrow rectangle from x 100 to 119 gives cx 109; the triangle then spans 105..113
    // and points down to cy + 4.
    const int cx = (arrow.left() + arrow.right()) / 2;
    const int cy = (arrow.top() + arrow.bottom()) / 2;
    QPolygon triangle;
    triangle << QPoint(cx - 4, cy - 1) << QPoint(cx + 4, cy - 1) << QPoint(cx, cy + 4);
    painter.drawPolygon(triangle);
}

void NoWheelComboBox::showPopup()
{
    // An unset hook is skipped. It runs before the base call, so the list opens with the refilled
    // items.
    if (beforePopup)
        beforePopup();
    QComboBox::showPopup();
}
