#include "plots/StripedLineGraph.h"

#include "plots/PlotStyle.h"

#include <qcustomplot.h>

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>

namespace {

enum class Data { Noise, Crossing, Peak, EdgeSpikes, FarOutside, Gap, Short };

// Series shaped like what the analysis plots carry: a noisy sample history, smooth
// variance curves that cross each other, a raw-like peak, noisy histories whose steep
// last segments end at the plot's edge; and lines the striped way must leave to the
// plain one.
QVector<QVector<double>> seriesFor(Data data)
{
    QRandomGenerator rng(data == Data::EdgeSpikes ? 2 : 11);
    QVector<QVector<double>> all;
    auto make = [&all](int n, const std::function<double(int)> &f) {
        QVector<double> v(n);
        for (int i = 0; i < n; ++i)
            v[i] = f(i);
        all << v;
    };
    switch (data) {
    case Data::EdgeSpikes:
        for (int k = 0; k < 3; ++k)
            make(1600, [&rng](int) { return 150 + rng.bounded(40); });
        break;
    case Data::Noise:
    case Data::FarOutside:
        make(1600, [&rng](int) { return 150 + rng.bounded(40); });
        break;
    case Data::Crossing:
        for (int k = 0; k < 4; ++k)
            make(1600, [&rng, k](int i) { return 50 + 30 * std::sin(i / (40.0 + 9 * k) + k) + rng.bounded(2.0); });
        break;
    case Data::Peak:
        make(600, [&rng](int i) { return 150 + rng.bounded(40) + 2500 * std::exp(-0.5 * std::pow((i - 300) / 6.0, 2)); });
        break;
    case Data::Gap:
        make(1600, [&rng](int i) { return i == 800 ? qQNaN() : 150 + rng.bounded(40); });
        break;
    case Data::Short:
        make(120, [&rng](int) { return 150 + rng.bounded(40); });
        break;
    }
    return all;
}

struct Rendered {
    QImage image;
    QRect lineArea; // the axis rect, where the lines are
};

// One analysis-like plot drawn with striped or with plain graphs, as the screen shows it.
// `shift` moves the axis rect, and with it every line, right and down by whole pixels.
Rendered render(bool striped, Data data, double penWidth, const QSize &size, const QPoint &shift = QPoint())
{
    QCustomPlot plot;
    configurePlotStyle(&plot, QStringLiteral("滑动窗口方差"));
    plot.setPlottingHint(QCP::phFastPolylines, true);
    plot.resize(size);
    const QVector<QVector<double>> all = seriesFor(data);
    for (int k = 0; k < all.size(); ++k) {
        QCPGraph *graph = striped ? new StripedLineGraph(plot.xAxis, plot.yAxis)
                                  : new QCPGraph(plot.xAxis, plot.yAxis);
        graph->setPen(QPen(QBrush(graphColor(120 + 90 * k)), penWidth, Qt::SolidLine,
                           Qt::SquareCap, Qt::BevelJoin));
        QVector<double> keys(all[k].size());
        std::iota(keys.begin(), keys.end(), 0.0);
        graph->setData(keys, all[k], true);
    }
    plot.rescaleAxes();
    if (data == Data::FarOutside)
        plot.yAxis->setRange(165, 165.001); // a zoom that throws the line far off the plot
    plot.show();
    if (!QTest::qWaitForWindowExposed(&plot))
        return {};
    plot.replot(QCustomPlot::rpImmediateRefresh);
    if (!shift.isNull()) {
        // Wider and taller by the shift, which goes into the axis rect's left and top
        // margins: the axis rect keeps its size, so the lines keep their shape.
        const QMargins margins = plot.axisRect()->margins();
        plot.axisRect()->setAutoMargins(QCP::msNone);
        plot.axisRect()->setMargins(margins + QMargins(shift.x(), shift.y(), 0, 0));
        plot.resize(size + QSize(shift.x(), shift.y()));
        plot.replot(QCustomPlot::rpImmediateRefresh);
    }
    return {plot.grab().toImage().convertToFormat(QImage::Format_ARGB32), plot.axisRect()->rect()};
}

// How far two drawings of the same lines differ in `area` of the first, taken at the same
// place relative to `otherArea` in the second.
struct Difference {
    int maxChannel = 0;
    int pixels = 0;    // differing at all
    int beyond8 = 0;   // by more than a few levels of blending rounding
};

Difference compare(const Rendered &a, const Rendered &b)
{
    Difference d;
    const QPoint offset = b.lineArea.topLeft() - a.lineArea.topLeft();
    for (int y = a.lineArea.top(); y <= a.lineArea.bottom(); ++y) {
        for (int x = a.lineArea.left(); x <= a.lineArea.right(); ++x) {
            const QRgb p = a.image.pixel(x, y), q = b.image.pixel(x + offset.x(), y + offset.y());
            const int c = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            d.maxChannel = std::max(d.maxChannel, c);
            d.pixels += c > 0 ? 1 : 0;
            d.beyond8 += c > 8 ? 1 : 0;
        }
    }
    return d;
}

// The tolerance: what the plain drawing itself meets when the same lines lie a whole
// number of pixels further right and down, as a strip's lines do in the strip's image.
// The rasteriser's precision depends on how far from the origin a line lies, so moved
// lines differ at single pixels, on steep fringes, by up to a few tens of levels (one such
// pixel in a few hundred line pixels at most); everywhere else by a few levels of rounding.
// A strip cut short, shifted by half a pixel or missing a segment differs along whole runs
// of pixels, or by a line's full contrast.
bool withinTolerance(const Difference &d, int linePixelCount)
{
    return d.maxChannel <= 96 && d.beyond8 * 200 <= linePixelCount;
}

QString describe(const Difference &d)
{
    return QStringLiteral("a channel differs by up to %1; %2 pixels differ, %3 by more than 8 levels")
        .arg(d.maxChannel).arg(d.pixels).arg(d.beyond8);
}

// Pixels the line itself took: neither white nor a shade of the axes' and grid's grey.
int linePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += (std::abs(qRed(p) - qGreen(p)) > 24 || std::abs(qGreen(p) - qBlue(p)) > 24) ? 1 : 0;
        }
    }
    return n;
}

} // namespace

Q_DECLARE_METATYPE(Data)

class tst_StripedLineGraph : public QObject
{
    Q_OBJECT

private slots:
    void looksLikeThePlainGraph_data();
    void looksLikeThePlainGraph();
};

void tst_StripedLineGraph::looksLikeThePlainGraph_data()
{
    QTest::addColumn<Data>("data");
    QTest::addColumn<double>("penWidth");
    QTest::addColumn<bool>("striped");
    QTest::addColumn<QSize>("size");

    for (const QSize size : {QSize(1300, 260), QSize(1917, 433), QSize(2600, 700)}) {
        const QByteArray at = " at " + QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        QTest::newRow("noisy history" + at) << Data::Noise << 1.2 << true << size;
        QTest::newRow("four crossing curves" + at) << Data::Crossing << 1.2 << true << size;
        QTest::newRow("peak, wide pen" + at) << Data::Peak << 1.7 << true << size;
        QTest::newRow("spikes at the edge" + at) << Data::EdgeSpikes << 1.2 << true << size;
    }
    const QSize size(1300, 260);
    QTest::newRow("zoomed far off the plot") << Data::FarOutside << 1.2 << false << size;
    QTest::newRow("gap in the line") << Data::Gap << 1.2 << false << size;
    QTest::newRow("short line") << Data::Short << 1.2 << false << size;
    QTest::newRow("1 px pen") << Data::Noise << 1.0 << false << size;
}

// The striped graph paints what the plain graph paints: the same pixels, up to what the
// plain drawing itself changes when its lines lie elsewhere (see withinTolerance). Lines it
// cannot take stay exactly plain.
void tst_StripedLineGraph::looksLikeThePlainGraph()
{
    QFETCH(Data, data);
    QFETCH(double, penWidth);
    QFETCH(bool, striped);
    QFETCH(QSize, size);
    if (striped && StripedLineGraph::stripCountFor(1600) < 2)
        QSKIP("one processor: every line is drawn the plain way");

    Rendered plain = render(false, data, penWidth, size);
    const quint64 before = StripedLineGraph::stripedLineCount();
    Rendered strips = render(true, data, penWidth, size);
    const quint64 stripedNow = StripedLineGraph::stripedLineCount() - before;
    QVERIFY(!plain.image.isNull() && plain.image.size() == strips.image.size());
    QCOMPARE(strips.lineArea, plain.lineArea);

    const int seriesCount = seriesFor(data).size();
    QCOMPARE(stripedNow >= quint64(seriesCount), striped);
    const int lineCount = linePixels(plain.image);
    if (data != Data::FarOutside)
        QVERIFY2(lineCount > 2000, "the line must be on the plot");

    // Over the whole plot: nothing may be painted outside the axis rect either.
    plain.lineArea = strips.lineArea = plain.image.rect();
    const Difference d = compare(plain, strips);
    if (!striped) {
        QCOMPARE(d.maxChannel, 0);
        return;
    }
    QVERIFY2(withinTolerance(d, lineCount), qPrintable(describe(d)));

    // The tolerance is one the plain drawing itself meets.
    const Rendered original = render(false, data, penWidth, size);
    const Rendered moved = render(false, data, penWidth, size, QPoint(1031, 517));
    QVERIFY(!moved.image.isNull());
    QCOMPARE(moved.lineArea.size(), original.lineArea.size());
    const Difference self = compare(original, moved);
    QVERIFY2(withinTolerance(self, lineCount), qPrintable(QStringLiteral("plain, moved: ") + describe(self)));
    qInfo("%d line pixels; striped: %s; plain moved: %s", lineCount, qPrintable(describe(d)), qPrintable(describe(self)));
}

QTEST_MAIN(tst_StripedLineGraph)
#include "tst_StripedLineGraph.moc"
