/*
 * configurePlotStyle colours the backgrounds and both primary axes through styleAxis. It can put a
 * title element in a new top layout row, and it limits interactions to dragging and zooming.
 * graphColor maps a position index to a colour, taken first from a fixed table and beyond it from
 * a golden-ratio hue sequence, so the colour depends on the index alone.
 */
#include "plots/PlotStyle.h"

#include <qcustomplot.h>

#include <cmath>

namespace {

void styleAxis(QCPAxis *axis)
{
    axis->setBasePen(QPen(QColor(QStringLiteral("#6b6b6b"))));
    axis->setTickPen(QPen(QColor(QStringLiteral("#6b6b6b"))));
    axis->setSubTickPen(QPen(QColor(QStringLiteral("#9aa0a6"))));
    axis->setTickLabelColor(QColor(QStringLiteral("#1c1c1c")));
    axis->setLabelColor(QColor(QStringLiteral("#5c5c5c")));

    QCPGrid *grid = axis->grid();
    grid->setPen(QPen(QColor(QStringLiteral("#c8c8c8")), 1, Qt::SolidLine));
    grid->setSubGridVisible(true);
    grid->setSubGridPen(QPen(QColor(214, 214, 214), 1, Qt::DotLine));
    grid->setZeroLinePen(QPen(QColor(QStringLiteral("#a0a0a0"))));
}

} // namespace

void configurePlotStyle(QCustomPlot *plot, const QString &title)
{
    if (!plot)
        return;
    plot->setBackground(QBrush(QColor(QStringLiteral("#ffffff"))));
    plot->axisRect()->setBackground(QBrush(QColor(QStringLiteral("#ffffff"))));
    styleAxis(plot->xAxis);
    styleAxis(plot->yAxis);

    if (!title.isEmpty()) {
        // Inserting row 0 moves the axis rect down to row 1, so the title sits above it; each call
        // with a title adds another row.
        plot->plotLayout()->insertRow(0);
        QFont font(QStringLiteral("Microsoft YaHei UI"), 11);
        font.setWeight(63);
        auto *titleElement = new QCPTextElement(plot, title, font);
        titleElement->setTextColor(QColor(QStringLiteral("#1c1c1c")));
        plot->plotLayout()->addElement(0, 0, titleElement);
    }

    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
}

QColor graphColor(int index)
{
    static const char *const table[] = {
        "#e6194b", "#3cb44b", "#4363d8", "#f58231", "#911eb4", "#46f0f0",
        "#f032e6", "#bcf60c", "#008080", "#e6beff", "#9a6324", "#800000",
        "#000075", "#808000", "#1f77b4", "#d62728", "#2ca02c", "#9467bd",
        "#8c564b", "#17becf", "#ff7f0e", "#7f7f7f", "#00a651", "#ff1493",
    };
    constexpr int tableSize = int(sizeof(table) / sizeof(table[0]));
    if (index >= 0 && index < tableSize)
        return QColor(QLatin1String(table[index]));

    // Beyond the table the golden-ratio step spreads hues evenly. Negative
    // positions are never selected; they fall back to the same rule.
    const double hue = std::fmod((index - tableSize) * 0.618033988749895 + 0.07, 1.0);
    // fmod keeps the sign of its argument, hence the wrap. Index 24 gives hue 0.07, while index -1
    // gives fmod(-15.38085, 1) = -0.38085, which wraps to 0.61915.
    return QColor::fromHsvF(hue < 0 ? hue + 1.0 : hue, 0.82, 0.82, 1.0);
}
