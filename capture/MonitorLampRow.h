#pragma once

#include <QFrame>
#include <QString>

#include <optional>

class QLabel;

// One lamp row of the judgement card: a round dot, the row's title and its state text, all in the
// colour of the current state (on, off, or unknown).
class MonitorLampRow : public QFrame
{
    Q_OBJECT

public:
    MonitorLampRow(const QString &title, QWidget *parent, const QString &onColor, const QString &offColor,
                   const QString &unknownColor);
    ~MonitorLampRow() override;

    // No value: "未同步" in the unknown colour; true "ON", false "OFF".
    void setState(std::optional<bool> state);

    QLabel *dot() const { return dotLabel; }
    QLabel *name() const { return nameLabel; }
    QLabel *stateText() const { return stateLabel; }

private:
    QLabel *dotLabel = nullptr;
    QLabel *nameLabel = nullptr;
    QLabel *stateLabel = nullptr;
    QString onColor;
    QString offColor;
    QString unknownColor;
};
