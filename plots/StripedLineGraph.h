#pragma once

#include <qcustomplot.h>

// A QCPGraph whose line is stroked in vertical strips side by side: each strip's
// segments are rasterised into an image of their own, on helper threads and this one,
// and the images are then laid onto the plot in order, so a long antialiased line costs
// the GUI thread a fraction of stroking it alone. Segments at the plot's edge, which the
// plain path clips, are stroked on the plot itself. The pixels are those of the plain graph
// up to blending rounding and to what the rasteriser changes at single steep-fringe pixels
// when a line lies elsewhere on the device; exports, dashed or textured pens, 1 px pens,
// scaled painters, lines with gaps or running far off the plot take the plain path, and
// so does every line on a single processor.
class StripedLineGraph : public QCPGraph
{
    Q_OBJECT
public:
    StripedLineGraph(QCPAxis *keyAxis, QCPAxis *valueAxis);

    // Strips used for lines of this many points; 0 or 1 draws the plain way.
    static int stripCountFor(int points);
    // Lines drawn in strips since the program started (to tell which way a line went).
    static quint64 stripedLineCount();

protected:
    void drawLinePlot(QCPPainter *painter, const QVector<QPointF> &lines) const override;

private:
    bool canStripe(QCPPainter *painter, const QVector<QPointF> &lines) const;
};
