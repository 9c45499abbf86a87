#include "plots/StripedLineGraph.h"

#include "plots/PlotStyle.h"

#include <qcustomplot.h>

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>

namespace {

enum class Data { Noise, Crossing, Peak, FarOutside, Gap, Short };

// Series shaped like what the analysis plots carry: a noisy sample history, smooth
// variance curves that cross each other, a raw-like peak; and lines the striped way
// must leave to the plain one.
QVector<QVector<double>> seriesFor(Data data)
{
    QRandomGenerator rng(11);
    QVector<QVector<double>> all;
    auto make = [&all](int n, const std::function<double(int)> &f) {
        QVector<double> v(n);
        for (int i = 0; i < n; ++i)
            v[i] = f(i);
        all << v;
    };
    switch (data) {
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

// One analysis-like plot drawn with striped or with plain graphs, as the screen shows it.
QImage render(bool striped, Data data, double penWidth)
{
    QCustomPlot plot;
    configurePlotStyle(&plot, QStringLiteral("滑动窗口方差"));
    plot.setPlottingHint(QCP::phFastPolylines, true);
    plot.resize(1300, 260);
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
    return plot.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

struct Difference {
    int maxChannel = 0;
    int pixels = 0;
};

Difference compare(const QImage &a, const QImage &b)
{
    Difference d;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int c = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q))});
            d.maxChannel = std::max(d.maxChannel, c);
            d.pixels += c > 0 ? 1 : 0;
        }
    }
    return d;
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

    QTest::newRow("noisy history") << Data::Noise << 1.2 << true;
    QTest::newRow("four crossing curves") << Data::Crossing << 1.2 << true;
    QTest::newRow("peak, wide pen") << Data::Peak << 1.7 << true;
    QTest::newRow("zoomed far off the plot") << Data::FarOutside << 1.2 << false;
    QTest::newRow("gap in the line") << Data::Gap << 1.2 << false;
    QTest::newRow("short line") << Data::Short << 1.2 << false;
    QTest::newRow("1 px pen") << Data::Noise << 1.0 << false;
}

// The striped graph paints what the plain graph paints: the same pixels, up to the
// rounding of laying an antialiased strip down instead of blending each segment into the
// plot at once. That rounding adds up where many segments cross one pixel, to a few levels
// out of 255; a strip cut short or shifted by half a pixel differs by tens of levels.
// Lines it cannot take stay exactly plain.
void tst_StripedLineGraph::looksLikeThePlainGraph()
{
    QFETCH(Data, data);
    QFETCH(double, penWidth);
    QFETCH(bool, striped);
    if (striped && StripedLineGraph::stripCountFor(1600) < 2)
        QSKIP("one processor: every line is drawn the plain way");

    const QImage plain = render(false, data, penWidth);
    const quint64 before = StripedLineGraph::stripedLineCount();
    const QImage strips = render(true, data, penWidth);
    const quint64 stripedNow = StripedLineGraph::stripedLineCount() - before;
    QVERIFY(!plain.isNull() && plain.size() == strips.size());

    const int seriesCount = seriesFor(data).size();
    QCOMPARE(stripedNow >= quint64(seriesCount), striped);
    if (data != Data::FarOutside)
        QVERIFY2(linePixels(plain) > 2000, "the line must be on the plot");

    const Difference d = compare(plain, strips);
    if (!striped) {
        QCOMPARE(d.maxChannel, 0);
        return;
    }
    QVERIFY2(d.maxChannel <= 8, qPrintable(QStringLiteral("a channel differs by %1 (%2 pixels differ)")
                                               .arg(d.maxChannel).arg(d.pixels)));
}

QTEST_MAIN(tst_StripedLineGraph)
#include "tst_StripedLineGraph.moc"
