#pragma once

#include <QFrame>
#include <QString>
#include <QVector>

#include <optional>

class QLabel;

// The measurement card of the monitor window: the distance as a sign box and six boxed digits
// (three before and three after the decimal point, 000.000 to 999.999 mm) and the raw value.
class MeasurementDisplayCard : public QFrame
{
    Q_OBJECT

public:
    explicit MeasurementDisplayCard(QWidget *parent);
    ~MeasurementDisplayCard() override;

    // mm: the distance in millimetres; raw: the sensor's value in thousandths of a millimetre
    // (shown as it is; without it the raw line shows mm x 1000 rounded). No mm: the blank card.
    // Only labels whose text changes are touched.
    void setMeasurement(std::optional<double> mm, std::optional<int> raw);

    QLabel *signBox() const { return signLabel; }
    QLabel *digitBox(int i) const { return digitLabels.value(i); }
    QLabel *rawLine() const { return rawLabel; }

private:
    QLabel *signLabel = nullptr;
    QVector<QLabel *> digitLabels;
    QLabel *rawLabel = nullptr;
    QString shownSign;
    QString shownDigits;
    QString shownRaw;
};
