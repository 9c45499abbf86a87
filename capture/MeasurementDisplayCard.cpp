/*
 * Shows a distance in millimetres on boxed labels: a sign box, then six digit boxes with a fixed
 * point after the third, then a raw-value line. setMeasurement turns the optional distance into a
 * sign text, a six-digit text and a raw text. It compares each with the text last shown and writes
 * only the labels that differ. The shown* strings start empty, so the constructor's first call
 * with no values writes every label.
 */
#include "capture/MeasurementDisplayCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace {

const char *const kDigitBoxStyle =
    "background:#120f10; border:1px solid #5a2426; border-radius:8px; color:#ff6262; font: 700 34px 'Consolas';";

// round(|mm| x 1000) with halves away from zero, held to the six digits of the display. The bound
// is applied before the conversion, so a distance beyond the integer range (or not a number)
// cannot overflow it.
int displayCount(double mm)
{
    // Example: 12.3456 mm scales to 12345.6 and rounds to 12346, shown as 012.346. A value of
    // -0.0004 mm gives 0, and setMeasurement shows it with a minus sign.
    const double scaled = std::round(std::fabs(mm) * 1000.0);
    if (std::isnan(scaled))
        return 0;
    if (scaled > 999999.0)
        return 999999;
    return qMax(0, int(scaled));
}

// round(mm x 1000) as text, for a reading that came without its raw value.
QString scaledText(double mm)
{
    // The 9e18 bound keeps the value inside the qint64 range before the cast. Infinity and values
    // past the bound give dashes instead.
    const double scaled = std::round(mm * 1000.0);
    if (!std::isfinite(scaled) || std::fabs(scaled) > 9.0e18)
        return QStringLiteral("--");
    return QString::number(qint64(scaled));
}

} // namespace

MeasurementDisplayCard::MeasurementDisplayCard(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("measurementCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    auto *title = new QLabel(QStringLiteral("测量值"), this);
    title->setStyleSheet(QStringLiteral("color:#d7dde6; font-size: 13px; font-weight: 600;"));
    layout->addWidget(title);

    auto *row = new QHBoxLayout();
    signLabel = new QLabel(QStringLiteral("+"), this);
    signLabel->setFixedSize(36, 76);
    signLabel->setAlignment(Qt::AlignCenter);
    signLabel->setStyleSheet(QStringLiteral(
        "background:#120f10; border:1px solid #5a2426; border-radius:8px; color:#ff6262; font: 700 30px 'Consolas';"));
    row->addWidget(signLabel);
    // digitLabels holds only the six digit boxes, left to right. The point label sits after index
    // 2, so boxes 0 to 2 are whole millimetres and boxes 3 to 5 are thousandths.
    for (int i = 0; i < 6; ++i) {
        auto *digit = new QLabel(QStringLiteral("0"), this);
        digit->setFixedSize(42, 76);
        digit->setAlignment(Qt::AlignCenter);
        digit->setStyleSheet(QString::fromLatin1(kDigitBoxStyle));
        row->addWidget(digit);
        digitLabels.append(digit);
        if (i == 2) {
            auto *point = new QLabel(QStringLiteral("."), this);
            point->setFixedWidth(12);
            point->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
            point->setStyleSheet(QStringLiteral("color:#ff6262; font: 700 30px 'Consolas'; padding-bottom: 10px;"));
            row->addWidget(point);
        }
    }
    auto *unit = new QLabel(QStringLiteral("mm"), this);
    unit->setStyleSheet(QStringLiteral("color:#d7dde6; font-size: 18px; font-weight: 700; padding-left: 8px;"));
    row->addWidget(unit);
    row->addStretch();
    layout->addLayout(row);

    rawLabel = new QLabel(this);
    rawLabel->setStyleSheet(QStringLiteral("color:#8f98a3; font-size: 11px;"));
    layout->addWidget(rawLabel);

    setMeasurement(std::nullopt, std::nullopt);
}

MeasurementDisplayCard::~MeasurementDisplayCard() = default;

void MeasurementDisplayCard::setMeasurement(std::optional<double> mm, std::optional<int> raw)
{
    QString sign = QStringLiteral("+");
    QString digits = QStringLiteral("000000");
    QString rawText = QStringLiteral("--");
    if (mm.has_value() && std::isnan(*mm)) {
        // Not a number is no reading: dashes, never a plausible zero.
        sign = QStringLiteral(" ");
        digits = QStringLiteral("------");
        if (raw.has_value())
            rawText = QString::number(*raw);
    } else if (mm.has_value()) {
        sign = *mm < 0 ? QStringLiteral("-") : QStringLiteral("+");
        // The digit text is always six characters, because displayCount caps at 999999 and arg
        // pads with zeros. For example, 1.5 mm gives 001500, read as 001.500.
        digits = QStringLiteral("%1").arg(displayCount(*mm), 6, 10, QLatin1Char('0'));
        rawText = raw.has_value() ? QString::number(*raw) : scaledText(*mm);
    }
    const QString rawLine = QStringLiteral("原始值：%1").arg(rawText);

    if (sign != shownSign) {
        signLabel->setText(sign);
        shownSign = sign;
    }
    if (digits != shownDigits) {
        for (int i = 0; i < digitLabels.size(); ++i) {
            // Digits are compared one by one, so going from 012.346 to 012.351 rewrites only the
            // last two boxes. The size check covers the first call, when shownDigits is still
            // empty.
            if (i >= shownDigits.size() || shownDigits.at(i) != digits.at(i))
                digitLabels[i]->setText(QString(digits.at(i)));
        }
        shownDigits = digits;
    }
    if (rawLine != shownRaw) {
        rawLabel->setText(rawLine);
        shownRaw = rawLine;
    }
}
