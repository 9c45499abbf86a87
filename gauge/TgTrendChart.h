#pragma once

#include "gauge/TgTrendPoint.h"

#include <QFont>
#include <QStringList>
#include <QVector>
#include <QWidget>

// The thickness trend: a bounded history of points, of which the last windowMs (measured back
// from the newest point) are drawn with a value grid, time labels, the reference line, a filled
// area, a line that breaks at gaps in time and markers. GUI thread only.
class TgTrendChart : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxPoints = 60000;
    static constexpr int kMarkerLimit = 120;

    explicit TgTrendChart(QWidget *parent = nullptr);

    // Drops history older than max(60 s, 2 x window) before the newest point, then the oldest
    // points beyond kMaxPoints.
    void trim();
    TgTrendStats stats() const;
    void setReference(double thickness);

    // Written by the owning window as well.
    QVector<TgTrendPoint> points;
    double reference = 0;
    int windowMs = 60000;

    // Index of the first point inside the window (0 for an empty history).
    int visibleStart() const;
    // Text of the time label i (0..4) for a window.
    static QString timeLabel(int windowMs, int i);

    // The value range of the visible points (padded by 15 %) and the texts of the five value
    // labels, top to bottom; no labels without a valid point.
    struct ValueScale
    {
        bool anyValid = false;
        double lo = 0;
        double hi = 1;
        double range = 1;
        QStringList labels;
    };
    ValueScale valueScale() const;
    // The font of the labels and the width of the box the value labels are drawn in, right-aligned;
    // the plot starts 8 px to its right.
    QFont labelFont() const;
    int valueLabelWidth(const QStringList &labels) const;

protected:
    void paintEvent(QPaintEvent *event) override;
};
