#include "plots/StripedLineGraph.h"

#include <QImage>
#include <QPainter>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Below this many segments a strip costs more to set up and lay down than it saves.
constexpr int kSegmentsPerStrip = 200;
constexpr int kMaxStrips = 12;
// Helpers woken for one line: each wake-up and each return to sleep costs processor time
// of its own, and beyond two helpers the line is not drawn sooner.
constexpr int kMaxHelpers = 2;

std::atomic<quint64> stripedLines{0};

// The segments from..to-1 of one strip (segment i joins points i-1 and i), stroked into
// the top-left corner of an image of their own; `rect` is where that corner lies in device
// pixels.
struct Strip {
    int from = 0;
    int to = 0;
    QRect rect;
    QImage *image = nullptr;
};

// One image per strip, kept from line to line: a painter's engine lives with its image, and
// setting one up anew for every strip of every line costs more than stroking the strip.
// Lines are drawn one at a time on the GUI thread, so each image has one user at a time.
QImage &stripImage(int k, const QSize &needed)
{
    static QImage images[kMaxStrips];
    QImage &image = images[k];
    if (image.width() < needed.width() || image.height() < needed.height()) {
        image = QImage(needed.expandedTo(image.size()), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    return image;
}

// The strips of one line. Whoever is free takes the next strip, so a helper that wakes
// late or is held up by the system only ever delays the line by the one strip it holds.
struct StripBatch {
    std::vector<Strip> strips;
    const QPointF *points = nullptr;
    // Segments left to the plain path (see clippedSegments); not stroked into any strip.
    const std::vector<bool> *plain = nullptr;
    QPen pen;
    bool antialiased = true;
    std::atomic<int> next{0};

    void stroke(Strip &strip) const
    {
        QImage &image = *strip.image;
        const int width = strip.rect.width();
        for (int y = 0; y < strip.rect.height(); ++y)
            std::fill_n(reinterpret_cast<QRgb *>(image.scanLine(y)), width, QRgb(0));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, antialiased);
        painter.setPen(pen);
        // The points are in device pixels; shifting them by whole pixels keeps every
        // segment on the same sub-pixel position as on the plot itself.
        const QPointF offset(strip.rect.topLeft());
        QVector<QLineF> segments;
        segments.reserve(strip.to - strip.from);
        for (int i = strip.from; i < strip.to; ++i) {
            if (!(*plain)[i])
                segments.append(QLineF(points[i - 1] - offset, points[i] - offset));
        }
        painter.drawLines(segments);
    }

    void work()
    {
        for (int k = next.fetch_add(1); k < int(strips.size()); k = next.fetch_add(1))
            stroke(strips[k]);
    }
};

class StripHelper : public QRunnable
{
public:
    StripHelper(StripBatch &batch, QSemaphore &done) : batch(batch), done(done)
    {
        setAutoDelete(false);
    }
    void run() override
    {
        batch.work();
        done.release();
    }

private:
    StripBatch &batch;
    QSemaphore &done;
};

// The device pixels the segments of one strip can touch: their bounding box grown by the
// pen's half width (with its square cap) and the antialiasing fringe.
QRect stripRect(const QPointF *points, int from, int to, double penWidth)
{
    double left = points[from - 1].x(), right = left;
    double top = points[from - 1].y(), bottom = top;
    for (int i = from; i < to; ++i) {
        left = std::min(left, points[i].x());
        right = std::max(right, points[i].x());
        top = std::min(top, points[i].y());
        bottom = std::max(bottom, points[i].y());
    }
    const double pad = std::ceil(penWidth) + 2.0;
    return QRect(QPoint(int(std::floor(left - pad)), int(std::floor(top - pad))),
                 QPoint(int(std::ceil(right + pad)), int(std::ceil(bottom + pad))));
}

// The strips must hold every segment whole: a segment cut at an image's edge would be
// clipped as a shape and shaded a little differently. So striping is for lines that stay
// on the plot (give or take a margin), as the analysis plots' lines do; a zoomed plot that
// throws points far outside, or a gap (a NaN), is left to the plain path.
bool staysOnPlot(const QVector<QPointF> &device, const QRect &clip)
{
    constexpr int kMargin = 64;
    const QRectF reach = QRectF(clip.adjusted(-kMargin, -kMargin, kMargin, kMargin));
    return std::all_of(device.cbegin(), device.cend(), [&reach](const QPointF &p) {
        return p.x() >= reach.left() && p.x() <= reach.right() && p.y() >= reach.top()
               && p.y() <= reach.bottom();
    });
}

// The segments (segment i joins points i-1 and i) whose stroke, square cap included, comes
// near the edge of the plot's clip. The rasteriser cuts such a segment at the clip before
// stroking it, and a cut segment is shaded differently (by tens of levels at single pixels)
// from the whole one stroked into a strip: these are drawn on the plot itself, as the plain
// graph draws them. Lines usually start and end at the plot's left and right edges, so only a
// few segments per line go this way.
std::vector<bool> clippedSegments(const QVector<QPointF> &device, const QRect &clip, double penWidth)
{
    const double reach = penWidth + 1.0;
    const QRectF inner = QRectF(clip).adjusted(reach, reach, -reach, -reach);
    std::vector<bool> out(device.size(), false);
    for (int i = 1; i < device.size(); ++i) {
        const QPointF &a = device[i - 1];
        const QPointF &b = device[i];
        out[i] = std::min(a.x(), b.x()) < inner.left() || std::max(a.x(), b.x()) > inner.right()
                 || std::min(a.y(), b.y()) < inner.top() || std::max(a.y(), b.y()) > inner.bottom();
    }
    return out;
}

// Processors this process may run on: the system's count, narrowed by an affinity mask
// (taskset, a container) where the system has one.
int usableProcessors()
{
    static const int count = [] {
#ifdef Q_OS_LINUX
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
            return std::min(CPU_COUNT(&set), QThread::idealThreadCount());
#endif
        return QThread::idealThreadCount();
    }();
    return count;
}

} // namespace

StripedLineGraph::StripedLineGraph(QCPAxis *keyAxis, QCPAxis *valueAxis)
    : QCPGraph(keyAxis, valueAxis)
{
}

int StripedLineGraph::stripCountFor(int points)
{
    if (usableProcessors() < 2)
        return 0;
    return std::clamp((points - 1) / kSegmentsPerStrip, 0, kMaxStrips);
}

quint64 StripedLineGraph::stripedLineCount()
{
    return stripedLines.load();
}

bool StripedLineGraph::canStripe(QCPPainter *painter, const QVector<QPointF> &lines) const
{
    const QPen pen = painter->pen();
    // The plain path strokes a 1 px pen as a cosmetic one and draws polylines unless
    // fast polylines are on: keep both as they are.
    return mParentPlot && mParentPlot->plottingHints().testFlag(QCP::phFastPolylines)
           && !painter->modes().testFlag(QCPPainter::pmVectorized)
           && !painter->modes().testFlag(QCPPainter::pmNoCaching)
           && pen.style() == Qt::SolidLine && pen.brush().style() == Qt::SolidPattern
           && !qFuzzyCompare(pen.widthF(), 1.0) && !pen.isCosmetic()
           && painter->deviceTransform().type() <= QTransform::TxTranslate
           && painter->hasClipping() && painter->opacity() == 1.0
           && painter->compositionMode() == QPainter::CompositionMode_SourceOver
           && stripCountFor(lines.size()) >= 2;
}

void StripedLineGraph::drawLinePlot(QCPPainter *painter, const QVector<QPointF> &lines) const
{
    if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0)
        return;
    applyDefaultAntialiasingHint(painter);
    if (!canStripe(painter, lines)) {
        drawPolyline(painter, lines);
        return;
    }

    // Work in device pixels: the plot shifts its painter by half a pixel for antialiasing.
    const QTransform toDevice = painter->deviceTransform();
    QVector<QPointF> device(lines.size());
    std::transform(lines.cbegin(), lines.cend(), device.begin(),
                   [&toDevice](const QPointF &p) { return toDevice.map(p); });
    const QRect clip = toDevice.mapRect(painter->clipBoundingRect()).toAlignedRect();
    if (!staysOnPlot(device, clip)) {
        drawPolyline(painter, lines);
        return;
    }

    const std::vector<bool> plain = clippedSegments(device, clip, painter->pen().widthF());

    StripBatch batch;
    batch.points = device.constData();
    batch.plain = &plain;
    batch.pen = painter->pen();
    batch.antialiased = painter->testRenderHint(QPainter::Antialiasing);
    const int segments = lines.size() - 1;
    const int count = stripCountFor(lines.size());
    batch.strips.resize(count);
    for (int k = 0; k < count; ++k) {
        Strip &strip = batch.strips[k];
        strip.from = 1 + int(qint64(segments) * k / count);
        strip.to = 1 + int(qint64(segments) * (k + 1) / count);
        strip.rect = stripRect(batch.points, strip.from, strip.to, batch.pen.widthF());
        strip.image = &stripImage(k, strip.rect.size());
    }

    // This thread strokes strips too; a helper the pool has not started by the time the
    // strips are all taken is taken back unrun, so a busy pool only costs time.
    QSemaphore done;
    const int helperCount = std::min({usableProcessors() - 1, kMaxHelpers, count - 1});
    std::vector<std::unique_ptr<StripHelper>> helpers;
    QThreadPool *pool = QThreadPool::globalInstance();
    for (int h = 0; h < helperCount; ++h) {
        helpers.push_back(std::make_unique<StripHelper>(batch, done));
        pool->start(helpers.back().get());
    }
    batch.work();
    int running = 0;
    for (const auto &helper : helpers)
        running += pool->tryTake(helper.get()) ? 0 : 1;
    done.acquire(running);

    ++stripedLines;
    const QTransform toLogical = toDevice.inverted();
    for (const Strip &strip : batch.strips)
        painter->drawImage(toLogical.map(QPointF(strip.rect.topLeft())), *strip.image,
                           QRect(QPoint(0, 0), strip.rect.size()));
    // One colour throughout: laying these over the strips blends as drawing them in order
    // would, up to rounding.
    for (int i = 1; i < lines.size(); ++i) {
        if (plain[i])
            painter->drawLine(lines[i - 1], lines[i]);
    }
}
