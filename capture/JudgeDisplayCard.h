#pragma once

#include "capture/JudgeReading.h"

#include <QFrame>

#include <optional>

class MonitorLampRow;
class QLabel;

// The judgement card of the monitor window: output and valid lamps and the raw judgement word.
class JudgeDisplayCard : public QFrame
{
    Q_OBJECT

public:
    explicit JudgeDisplayCard(QWidget *parent);
    ~JudgeDisplayCard() override;

    // No value: both lamps unknown and "Raw：--".
    void setJudge(const std::optional<JudgeReading> &reading);

    MonitorLampRow *outputRow() const { return outputLamp; }
    MonitorLampRow *validRow() const { return validLamp; }
    QLabel *rawLine() const { return rawLabel; }

private:
    MonitorLampRow *outputLamp = nullptr;
    MonitorLampRow *validLamp = nullptr;
    QLabel *rawLabel = nullptr;
};
