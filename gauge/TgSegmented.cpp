/*
 * Implements the segmented selector: one flat button per value, each click passing its value to
 * setValue. setValue moves currentIndex, restyles every button through the "picked" property and
 * emits valueChanged only on a real change. Re-polishing can reapply a style sheet minimum height,
 * so keepButtonHeight restores the fixed 28 px. It is called from refreshButtons, from the event
 * filter on each button's StyleChange and after the frame's ChildPolished event.
 */
#include "gauge/TgSegmented.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QVariant>

TgSegmented::TgSegmented(const QVector<int> &valueList, QWidget *parent)
    : QFrame(parent), values(valueList)
{
    setObjectName(QStringLiteral("tgSegmented"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(1);
    for (int i = 0; i < values.size(); ++i) {
        const QString text = segmentLabel(values.at(i));
        auto *button = new QPushButton(text, this);
        button->setObjectName(QStringLiteral("tgSegmentButton"));
        button->setCursor(Qt::PointingHandCursor);
        button->setFlat(true);
        // Width is the label's bounding width plus 24 px of padding, fixed so the buttons never
        // stretch with the row.
        button->setFixedWidth(QFontMetrics(button->font()).boundingRect(text).width() + 24);
        button->setFixedHeight(28);
        button->installEventFilter(this);
        const int v = values.at(i);
        // The lambda captures the value, not the index; if the list holds a value twice, setValue
        // resolves it to the first matching index.
        connect(button, &QPushButton::clicked, this, [this, v] { setValue(v); });
        buttons.append(button);
        layout->addWidget(button);
    }
    // currentIndex starts at 0, so the first button shows as picked without valueChanged being
    // emitted.
    refreshButtons();
}

void TgSegmented::setValue(int value)
{
    const int index = values.indexOf(value);
    // An unknown value (index -1) or the current one emits nothing, but the buttons are still
    // restyled below.
    if (index >= 0 && index != currentIndex) {
        currentIndex = index;
        refreshButtons();
        emit valueChanged(this->value());
        return;
    }
    refreshButtons();
}

int TgSegmented::value() const
{
    if (values.isEmpty())
        return 0;
    // qBound keeps a currentIndex changed from outside within range; an empty list yields 0.
    return values.at(qBound(0, currentIndex, values.size() - 1));
}

QString TgSegmented::segmentLabel(int ms)
{
    // Below one second the value is shown in milliseconds; whole seconds drop the decimal;
    // anything else gets one decimal, as 2400 gives "2.4s".
    if (ms < 1000)
        return QStringLiteral("%1ms").arg(ms);
    if (ms % 1000 == 0)
        return QStringLiteral("%1s").arg(ms / 1000);
    return QStringLiteral("%1s").arg(ms / 1000.0, 0, 'f', 1);
}

void TgSegmented::refreshButtons()
{
    for (int i = 0; i < buttons.size(); ++i) {
        QPushButton *button = buttons.at(i);
        button->setProperty("picked", i == currentIndex);
        button->style()->unpolish(button);
        button->style()->polish(button);
        keepButtonHeight(button);
    }
}

// A style sheet's minimum height (the application's) is applied whenever a button is polished;
// the buttons keep their fixed 28 pixels regardless.
void TgSegmented::keepButtonHeight(QObject *object)
{
    auto *button = qobject_cast<QPushButton *>(object);
    // The contains test limits this to the segment buttons, since ChildPolished reaches here for
    // any child; the height is reset only when the limits drifted, which avoids needless
    // relayouts.
    if (button && buttons.contains(button) && (button->minimumHeight() != 28 || button->maximumHeight() != 28))
        button->setFixedHeight(28);
}

bool TgSegmented::eventFilter(QObject *watched, QEvent *event)
{
    // StyleChange on a watched button means its style, and possibly its minimum height, was just
    // reapplied.
    if (event->type() == QEvent::StyleChange)
        keepButtonHeight(watched);
    return QFrame::eventFilter(watched, event);
}

bool TgSegmented::event(QEvent *event)
{
    // The base handler runs first so the check sees the child after it has been polished.
    const bool result = QFrame::event(event);
    if (event->type() == QEvent::ChildPolished)
        keepButtonHeight(static_cast<QChildEvent *>(event)->child());
    return result;
}
