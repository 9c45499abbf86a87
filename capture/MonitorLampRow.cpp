/*
 * Builds a lamp row as a horizontal strip: an 18-pixel dot, a title and right-aligned state text.
 * All three are recoloured together from a three-way value. The on, off and unknown colours are
 * fixed at construction. setState picks one of them and rewrites each label's style sheet with it.
 */
#include "capture/MonitorLampRow.h"

#include <QHBoxLayout>
#include <QLabel>

MonitorLampRow::MonitorLampRow(const QString &title, QWidget *parent, const QString &onColor,
                               const QString &offColor, const QString &unknownColor)
    : QFrame(parent), onColor(onColor), offColor(offColor), unknownColor(unknownColor)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(10);

    dotLabel = new QLabel(this);
    dotLabel->setFixedSize(18, 18);
    nameLabel = new QLabel(title, this);
    stateLabel = new QLabel(QStringLiteral("--"), this);
    stateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    layout->addWidget(dotLabel);
    layout->addWidget(nameLabel);
    layout->addStretch();
    layout->addWidget(stateLabel);

    // Starting in the unknown state gives the row its colour and "未同步" text before any reading
    // arrives.
    setState(std::nullopt);
}

MonitorLampRow::~MonitorLampRow() = default;

void MonitorLampRow::setState(std::optional<bool> state)
{
    QString color = unknownColor;
    QString text = QStringLiteral("未同步");
    if (state.has_value()) {
        color = *state ? onColor : offColor;
        text = *state ? QStringLiteral("ON") : QStringLiteral("OFF");
    }
    // A border-radius of 9px is half the 18-pixel dot size, which makes the square label draw as a
    // circle.
    dotLabel->setStyleSheet(QStringLiteral("background:%1; border: 1px solid #232831; border-radius: 9px;").arg(color));
    nameLabel->setStyleSheet(QStringLiteral("color:%1; font-size: 13px; font-weight: 600;").arg(color));
    stateLabel->setStyleSheet(QStringLiteral("color:%1; font-size: 12px;").arg(color));
    stateLabel->setText(text);
}
