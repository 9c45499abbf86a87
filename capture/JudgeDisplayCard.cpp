/*
 * Builds the judgement card as a vertical stack: a title, two lamp rows and a raw-word line, with
 * a stretch at the bottom. It maps an optional JudgeReading onto these widgets. The output lamp is
 * red when on and grey when off. The valid lamp is green when valid and red when not. Both lamps
 * use the same dark colour when the state is unknown.
 */
#include "capture/JudgeDisplayCard.h"

#include "capture/MonitorLampRow.h"

#include <QLabel>
#include <QVBoxLayout>

JudgeDisplayCard::JudgeDisplayCard(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("judgeCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    auto *title = new QLabel(QStringLiteral("判定值"), this);
    title->setStyleSheet(QStringLiteral("color:#d7dde6; font-size: 13px; font-weight: 600;"));
    outputLamp = new MonitorLampRow(QStringLiteral("输出状态"), this, QStringLiteral("#ff5d5d"),
                                    QStringLiteral("#7a8088"), QStringLiteral("#3c4048"));
    validLamp = new MonitorLampRow(QStringLiteral("测试有效"), this, QStringLiteral("#2dd36f"),
                                   QStringLiteral("#ff5d5d"), QStringLiteral("#3c4048"));
    rawLabel = new QLabel(QStringLiteral("Raw：--"), this);
    rawLabel->setStyleSheet(QStringLiteral("color:#8f98a3; font-size: 12px;"));

    layout->addWidget(title);
    layout->addWidget(outputLamp);
    layout->addWidget(validLamp);
    layout->addWidget(rawLabel);
    layout->addStretch();
}

JudgeDisplayCard::~JudgeDisplayCard() = default;

void JudgeDisplayCard::setJudge(const std::optional<JudgeReading> &reading)
{
    if (!reading) {
        outputLamp->setState(std::nullopt);
        validLamp->setState(std::nullopt);
        rawLabel->setText(QStringLiteral("Raw：--"));
        return;
    }
    outputLamp->setState(reading->outputOn);
    validLamp->setState(reading->testValid);
    // The raw word is zero-padded to four hexadecimal digits, so raw 42 shows the digits 002A.
    rawLabel->setText(QStringLiteral("Raw：0x%1").arg(reading->raw, 4, 16, QLatin1Char('0')).toUpper());
}
