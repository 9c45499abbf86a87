/*
 * A label that draws its text cut with an ellipsis when it gets less room than the text needs.
 * textFits() compares the text's width with the contents rectangle; paintEvent and the tool-tip
 * handling both rely on it.
 */
#include "gauge/TgElidedLabel.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

TgElidedLabel::TgElidedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize TgElidedLabel::minimumSizeHint() const
{
    const QSize hint = QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    // The width of the ellipsis alone plus the margins, so a layout may shrink the label to that
    // width.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) + m.left() + m.right(), hint.height());
}

bool TgElidedLabel::textFits() const
{
    return fontMetrics().horizontalAdvance(text()) <= contentsRect().width();
}

bool TgElidedLabel::event(QEvent *event)
{
    // Only when no tool tip was set explicitly: the whole text shows only while it is cut, and the
    // event is taken in both cases so QLabel adds nothing.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (textFits())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

void TgElidedLabel::paintEvent(QPaintEvent *event)
{
    if (textFits()) {
        QLabel::paintEvent(event);
        return;
    }
    // The frame and the style sheet's background first, then the cut text in the label's colour.
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}
