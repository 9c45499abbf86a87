/*
 * Draws the thickness trend from points, a list kept in time order of which the last windowMs are
 * shown. The plot is scaled to the visible valid values. It carries a grid, axis labels, a dashed
 * reference line, a filled area, line segments coloured by validity and markers. trim bounds the
 * stored history. visibleStart finds the window's first point by binary search, and stats,
 * valueScale and paintEvent all start from it. stats combines the bucket sums that points carry
 * into a standard deviation.
 */
#include "gauge/TgTrendChart.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
// Colours of the gauge's palette used by the chart.
const QColor kInputBg(QStringLiteral("#0f1216"));
const QColor kBorder(QStringLiteral("#23272d"));
const QColor kTextMuted(QStringLiteral("#7d8792"));
const QColor kTextFaint(QStringLiteral("#6c757f"));
const QColor kAccent(QStringLiteral("#57a9f0"));
const QColor kBad(QStringLiteral("#f2666e"));
const QColor kGridH(QStringLiteral("#1d2126"));
const QColor kGridV(QStringLiteral("#1a1e23"));
const QColor kReference(QStringLiteral("#6b7480"));
// Sixty seconds in microseconds: the least history trim keeps.
constexpr qint64 kMinKeepUs = 60000000;
// U+2212, the typographic minus sign used in time labels.
const QChar kMinus(0x2212);
} // namespace

TgTrendChart::TgTrendChart(QWidget *parent) : QWidget(parent) {}

void TgTrendChart::trim()
{
    if (points.isEmpty())
        return;
    // Windows under 30 s keep 60 s; longer ones keep twice the window (windowMs x 2000 us), as
    // 60000 ms keeps 120 s.
    const qint64 keep = windowMs < 30000 ? kMinKeepUs : qint64(windowMs) * 2000;
    const qint64 oldest = points.last().timeUs - keep;
    int drop = 0;
    // Points are in time order, so the ones too old form a prefix.
    while (drop < points.size() && points.at(drop).timeUs < oldest)
        ++drop;
    // Whichever removes more wins: the age cut or the cut that leaves at most kMaxPoints.
    drop = qMax(drop, points.size() - kMaxPoints);
    if (drop > 0)
        points.remove(0, drop);
}

int TgTrendChart::visibleStart() const
{
    if (points.isEmpty())
        return 0;
    const qint64 from = points.last().timeUs - qint64(windowMs) * 1000;
    // lower_bound relies on points being sorted by timeUs and finds the first point at or after
    // the window start.
    const auto it = std::lower_bound(points.cbegin(), points.cend(), from,
                                     [](const TgTrendPoint &p, qint64 t) { return p.timeUs < t; });
    return int(it - points.cbegin());
}

TgTrendStats TgTrendChart::stats() const
{
    TgTrendStats s;
    qint64 n = 0;
    double s1 = 0;
    double s2 = 0;
    // s.min, s.max and s.count cover every valid visible point, including a bucket's second point
    // that carries no sums.
    for (int i = visibleStart(); i < points.size(); ++i) {
        const TgTrendPoint &p = points.at(i);
        if (!p.valid)
            continue;
        if (!s.hasValues) {
            s.min = s.max = p.value;
        } else {
            s.min = qMin(s.min, p.value);
            s.max = qMax(s.max, p.value);
        }
        s.hasValues = true;
        ++s.count;
        // Only points carrying bucket sums feed sigma, so each bucket's samples are counted once.
        if (p.count > 0) {
            n += p.count;
            s1 += p.sum;
            s2 += p.sumSq;
        }
    }
    if (n > 0) {
        const double mean = s1 / double(n);
        // Population variance as mean of squares minus squared mean; rounding can push it slightly
        // below zero, hence the clamp before sqrt.
        const double variance = qMax(0.0, s2 / double(n) - mean * mean);
        s.sigma = std::sqrt(variance);
    }
    return s;
}

void TgTrendChart::setReference(double x)
{
    const double a = x + 1;
    const double b = reference + 1;
    // Compares x + 1 and reference + 1 with a relative tolerance of 1e-12; the shift keeps the
    // test meaningful near zero, and a match skips the repaint.
    if (std::fabs(a - b) * 1e12 <= qMin(std::fabs(a), std::fabs(b)))
        return;
    reference = x;
    update();
}

QString TgTrendChart::timeLabel(int window, int i)
{
    // i runs 0..4 from left to right: window 5000 with i = 2 gives 2500, shown as "−2.5s"; window
    // 1000 with i = 1 gives "−750ms".
    const int ms = window - (window * i) / 4;
    if (ms == 0)
        return QStringLiteral("now");
    if (window < 2000)
        return QStringLiteral("%1%2ms").arg(kMinus).arg(ms);
    if (ms % 1000 == 0)
        return QStringLiteral("%1%2s").arg(kMinus).arg(ms / 1000);
    return QStringLiteral("%1%2s").arg(kMinus).arg(ms / 1000.0, 0, 'f', 1);
}

TgTrendChart::ValueScale TgTrendChart::valueScale() const
{
    ValueScale scale;
    for (int i = visibleStart(); i < points.size(); ++i) {
        const TgTrendPoint &pt = points.at(i);
        if (!pt.valid)
            continue;
        if (!scale.anyValid) {
            scale.lo = scale.hi = pt.value;
            scale.anyValid = true;
        } else {
            scale.lo = qMin(scale.lo, pt.value);
            scale.hi = qMax(scale.hi, pt.value);
        }
    }
    if (scale.anyValid) {
        // Pads each side by 15% of the span, at least 0.001, so a flat trace does not sit on the
        // plot edge.
        const double pad = qMax((scale.hi - scale.lo) * 0.15, 0.001);
        scale.lo -= pad;
        scale.hi += pad;
    }
    // range stays positive so the divisions by it in paintEvent are always defined.
    scale.range = qMax(scale.hi - scale.lo, 1e-9);
    if (scale.anyValid)
        for (int i = 0; i <= 4; ++i)
            scale.labels << QString::number(scale.hi - i * scale.range / 4, 'f', 4);
    return scale;
}

QFont TgTrendChart::labelFont() const
{
    QFont f = font();
    f.setFamily(QStringLiteral("Consolas"));
    f.setPixelSize(11);
    return f;
}

int TgTrendChart::valueLabelWidth(const QStringList &labels) const
{
    // At least the nominal 50 px; wider when this platform's font needs more, so that no label
    // loses a digit at the widget's left edge.
    const QFontMetrics metrics(labelFont());
    int widest = 50;
    for (const QString &label : labels)
        widest = qMax(widest, metrics.horizontalAdvance(label) + 2);
    return widest;
}

void TgTrendChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const ValueScale scale = valueScale();
    const bool anyValid = scale.anyValid;
    const double lo = scale.lo;
    const double hi = scale.hi;
    const double range = scale.range;
    const int labelWidth = valueLabelWidth(scale.labels);
    const int w = width();
    const int h = height();
    const int left = labelWidth + 8;
    const int top = 2;
    const int pw = qMax(w - left - 4, 1);
    // The 24 px below the plot hold the time labels.
    const int ph = qMax(h - 24, 1);
    const int right = left + pw - 1;
    const int bottom = top + ph - 1;
    const QRect plot(left, top, pw, ph);

    p.fillRect(plot, kInputBg);
    p.setPen(QPen(kBorder, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot.adjusted(0, 0, -1, -1));
    p.setFont(labelFont());

    const int s = visibleStart();
    for (int i = 0; i <= 4; ++i) {
        const int y = top + (ph * i) / 4;
        p.setPen(QPen(kGridH, 1));
        p.drawLine(left, y, right, y);
        if (anyValid) {
            p.setPen(kTextFaint);
            QRect box(0, y - 8, labelWidth, 16);
            if (box.top() < 0) // the top label would be cut by the widget's edge
                box.moveTop(0);
            p.drawText(box, Qt::AlignRight | Qt::AlignVCenter, scale.labels.at(i));
        }
    }
    p.setPen(QPen(kGridV, 1));
    for (int i = 1; i <= 4; ++i) {
        // The vertical grid divides the plot into fifths, while the time labels sit at quarters.
        const int x = left + (pw * i) / 5;
        p.drawLine(x, top + 1, x, bottom - 1);
    }
    p.setPen(kTextFaint);
    for (int i = 0; i <= 4; ++i) {
        const int x = left + (pw * i) / 4;
        // The last label would stick out past the 4 px right margin: keep it inside the widget.
        QRect box(x - 30, bottom + 3, 60, 16);
        if (box.right() > width() - 1)
            box.moveRight(width() - 1);
        p.drawText(box, i == 4 ? (Qt::AlignRight | Qt::AlignVCenter) : Qt::AlignCenter, timeLabel(windowMs, i));
    }

    if (points.isEmpty()) {
        p.setPen(kTextMuted);
        p.drawText(plot, Qt::AlignCenter, QStringLiteral("等待厚度数据"));
        return;
    }

    if (anyValid && reference >= lo && reference <= hi) {
        QPen dash(kReference, 1);
        dash.setDashPattern({5, 5});
        p.setPen(dash);
        // y grows downward, so lo maps to bottom and hi to about bottom - ph.
        const int y = int(std::lround(bottom - (reference - lo) / range * ph));
        p.drawLine(left + 1, y, right - 1, y);
    }

    // Starting one point before the window lets the line enter from the left edge; the clip rect
    // hides what lies left of the plot.
    const int d = s > 0 ? s - 1 : s;
    const int n = points.size() - d;
    const qint64 windowUs = qint64(windowMs) * 1000;
    const qint64 t0 = points.last().timeUs - windowUs;
    QVector<QPointF> xy;
    xy.reserve(n);
    for (int i = d; i < points.size(); ++i) {
        const TgTrendPoint &pt = points.at(i);
        // t0 maps to the left edge and the newest point to the right edge; a zero window puts
        // every point at the right.
        const double factor = windowUs == 0 ? 1.0 : double(pt.timeUs - t0) / double(windowUs);
        const double x = left + (right - left) * factor;
        // Invalid points sit 2 px above the bottom edge.
        const double y = pt.valid ? bottom - (pt.value - lo) / range * ph : bottom - 2;
        xy.append(QPointF(x, y));
    }

    p.save();
    p.setClipRect(QRect(QPoint(left + 1, top + 1), QPoint(right - 1, bottom - 1)));
    // The filled area needs at least two points to enclose anything.
    if (n > 1) {
        QPainterPath area;
        area.moveTo(xy.first().x(), bottom);
        for (const QPointF &pt : xy)
            area.lineTo(pt);
        area.lineTo(xy.last().x(), bottom);
        area.closeSubpath();
        QLinearGradient gradient(0, top, 0, bottom);
        QColor topColor = kAccent;
        topColor.setAlphaF(0.28);
        QColor bottomColor = kAccent;
        bottomColor.setAlphaF(0);
        gradient.setColorAt(0, topColor);
        gradient.setColorAt(1, bottomColor);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawPath(area);
    }
    QPen good(kAccent, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QPen bad(kBad, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // A segment spanning more than a twentieth of the window or 50 ms, whichever is larger, is
    // skipped and leaves a visible break; a 10 s window breaks at 0.5 s.
    const qint64 gapUs = qMax<qint64>(windowUs / 20, 50000);
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i < n; ++i) {
        const TgTrendPoint &a = points.at(d + i - 1);
        const TgTrendPoint &b = points.at(d + i);
        if (b.timeUs - a.timeUs > gapUs)
            continue;
        // An invalid point at either end draws the segment in the bad colour.
        p.setPen(a.valid && b.valid ? good : bad);
        p.drawLine(xy.at(i - 1), xy.at(i));
    }
    p.setPen(Qt::NoPen);
    for (int i = 0; i < n; ++i) {
        const TgTrendPoint &pt = points.at(d + i);
        // Valid markers appear only when few points are drawn, while invalid points are always
        // marked, with a larger dot.
        if (pt.valid && n <= kMarkerLimit) {
            p.setBrush(kAccent);
            p.drawEllipse(xy.at(i), 2.0, 2.0);
        } else if (!pt.valid) {
            p.setBrush(kBad);
            p.drawEllipse(xy.at(i), 3.0, 3.0);
        }
    }
    p.restore();
}
