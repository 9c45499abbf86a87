#pragma once

#include <QColor>
#include <QString>

class QCustomPlot;

// Common look of the plot widget's plots: white backgrounds, grey axes and grids,
// an optional title row, and dragging/zooming as the only interactions.
void configurePlotStyle(QCustomPlot *plot, const QString &title);

// Colour of a selected sample position; depends on the position only, so a point
// keeps its colour in every plot and across selections.
QColor graphColor(int index);
