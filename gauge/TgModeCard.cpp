/*
 * Implements the clickable mode card, whose frame, tag and radio all carry a "picked" property
 * that the style sheet matches. The radio's toggled signal drives refreshPicked in both directions
 * and emits picked only when it turns checked. A press anywhere on the frame checks an enabled
 * radio, so mouse and keyboard choices share that one path.
 */
#include "gauge/TgModeCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QStyle>
#include <QVariant>

namespace {

void repolish(QWidget *widget, bool flag)
{
    if (!widget)
        return;
    // Style sheets do not re-evaluate property selectors on their own, so unpolish followed by
    // polish is what makes the new "picked" value show.
    widget->setProperty("picked", flag);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

TgModeCard::TgModeCard(const QString &title, const QString &tag, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("tgModeCard"));
    setCursor(Qt::PointingHandCursor);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(13, 9, 13, 9);
    layout->setSpacing(10);
    radio = new QRadioButton(title, this);
    tagLabel = new QLabel(tag, this);
    tagLabel->setObjectName(QStringLiteral("tgModeTag"));
    layout->addWidget(radio);
    layout->addStretch();
    layout->addWidget(tagLabel);
    // Refreshing on uncheck as well lets a card that something else unchecked drop its highlight;
    // only the checked direction emits picked.
    connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
        refreshPicked();
        if (checked)
            emit picked();
    });
    // Gives the card its unpicked look before any toggle has happened.
    refreshPicked();
}

bool TgModeCard::isChecked() const
{
    return radio && radio->isChecked();
}

void TgModeCard::refreshPicked()
{
    const bool flag = isChecked();
    repolish(this, flag);
    repolish(tagLabel, flag);
    repolish(radio, flag);
}

void TgModeCard::mousePressEvent(QMouseEvent *event)
{
    QFrame::mousePressEvent(event);
    // Checking an already checked radio emits no toggled signal, so pressing a card that is
    // already picked does not emit picked again.
    if (radio && radio->isEnabled())
        radio->setChecked(true);
}
