#pragma once

#include "gauge/TgTrendPoint.h"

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

protected:
    void paintEvent(QPaintEvent *event) override;
};
