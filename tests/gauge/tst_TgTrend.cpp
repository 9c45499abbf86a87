// Thickness trend: bucketing of stream pairs, the pending list, the chart's history, statistics,
// labels and painting.
#include "gauge/TgTrendBucket.h"
#include "gauge/TgTrendChart.h"
#include "gauge/TgTrendFeed.h"

#include <QDir>
#include <QImage>
#include <QtTest>
#include <QTemporaryDir>

#include <cmath>

namespace {
TgPair pairAt(qint64 tA, qint64 tB, bool valid, double thickness)
{
    TgPair p;
    p.a.timestampUs = tA;
    p.b.timestampUs = tB;
    p.thicknessValid = valid;
    p.thickness = valid ? thickness : 0;
    return p;
}

TgPair pairAt(qint64 t, bool valid, double thickness = 0)
{
    return pairAt(t, t - 7, valid, thickness);
}

TgTrendPoint point(qint64 t, double v, bool valid = true, int count = 1)
{
    return TgTrendPoint {t, v, valid, valid ? count : 0, valid ? v * count : 0, valid ? v * v * count : 0};
}

// Counts paint events, so a test can tell whether a change asked for a repaint.
class CountingChart : public TgTrendChart
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *e) override
    {
        ++paints;
        TgTrendChart::paintEvent(e);
    }
};

bool isAccent(QRgb c)
{
    return qBlue(c) > qRed(c) + 50 && qBlue(c) > 90;
}
bool isBad(QRgb c)
{
    return qRed(c) > qBlue(c) + 50 && qRed(c) > 110;
}
// Whether any pixel of the column x between y0 and y1 satisfies the test.
template <typename F>
bool anyInColumn(const QImage &img, int x, int y0, int y1, F test)
{
    for (int y = qMax(0, y0); y <= qMin(img.height() - 1, y1); ++y)
        if (test(img.pixel(x, y)))
            return true;
    return false;
}

QString artefactPath(const QString &name)
{
    // Without an artefact folder, the test's own temporary folder.
    static const QTemporaryDir own;
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR", own.path());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}
} // namespace

class tst_TgTrend : public QObject
{
    Q_OBJECT

private slots:
    void windowSettings_data();
    void windowSettings();
    void risingBucketsYieldMinThenMax();
    void fallingBucketPutsStatisticsOnMaxFirst();
    void gapsAndMixedBuckets();
    void equalExtremesKeepFirstTime();
    void pendingListIsCapped();
    void feedFlushAndReset();
    void trimKeepsTwoWindowsOfHistory_data();
    void trimKeepsTwoWindowsOfHistory();
    void statsOverWindowFromNewestPoint();
    void timeLabels_data();
    void timeLabels();
    void setReferenceRepaintsOnlyOnChange();
    void paintsEmptyAndGapOnlyCharts();
    void joinsPointsOnlyWithinGapThreshold();
    void valueLabelsKeepEveryDigit();
    void screenshot();
};

void tst_TgTrend::windowSettings_data()
{
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<qint64>("bucketUs");
    QTest::addColumn<int>("tickMs");
    QTest::newRow("200 ms") << 200 << qint64(1000) << 25;
    QTest::newRow("500 ms") << 500 << qint64(1000) << 25;
    QTest::newRow("2 s") << 2000 << qint64(3333) << 25;
    QTest::newRow("5 s") << 5000 << qint64(8333) << 50;
    QTest::newRow("60 s") << 60000 << qint64(100000) << 50;
    QTest::newRow("300 s") << 300000 << qint64(500000) << 50;
}

void tst_TgTrend::windowSettings()
{
    QFETCH(int, windowMs);
    QFETCH(qint64, bucketUs);
    QFETCH(int, tickMs);
    QCOMPARE(tgTrendBucketUs(windowMs), bucketUs);
    QCOMPARE(tgTrendRenderIntervalMs(windowMs), tickMs);
}

void tst_TgTrend::risingBucketsYieldMinThenMax()
{
    TgTrendFeed feed;
    feed.setBucketUs(tgTrendBucketUs(60000));
    const qint64 t0 = 5000000000LL;
    // A pair every millisecond, value rising by 0.001 mm each time, for 250 ms.
    for (int i = 0; i <= 250; ++i)
        feed.addTrendSample(pairAt(t0 + i * 1000, true, 1.0 + i * 0.001));
    const QVector<TgTrendPoint> pts = feed.takePending();
    QCOMPARE(pts.size(), 4); // two closed buckets, the third still open

    // The pair at which 100 ms have passed belongs to the closing bucket: 101 pairs.
    double sum = 0, sumSq = 0;
    for (int i = 0; i <= 100; ++i) {
        sum += 1.0 + i * 0.001;
        sumSq += (1.0 + i * 0.001) * (1.0 + i * 0.001);
    }
    QCOMPARE(pts[0].timeUs, t0);
    QCOMPARE(pts[0].value, 1.0);
    QVERIFY(pts[0].valid);
    QCOMPARE(pts[0].count, 101);
    QVERIFY(std::fabs(pts[0].sum - sum) < 1e-9);
    QVERIFY(std::fabs(pts[0].sumSq - sumSq) < 1e-9);
    QCOMPARE(pts[1].timeUs, t0 + 100000);
    QCOMPARE(pts[1].value, 1.1);
    QCOMPARE(pts[1].count, 0);
    QCOMPARE(pts[1].sum, 0.0);
    // The next bucket starts empty at the closing pair's time: pairs 101..200.
    QCOMPARE(pts[2].timeUs, t0 + 101000);
    QCOMPARE(pts[2].count, 100);
    QCOMPARE(pts[3].timeUs, t0 + 200000);

    // The stop flushes the open bucket (pairs 201..250).
    feed.flushToPending();
    const QVector<TgTrendPoint> rest = feed.takePending();
    QCOMPARE(rest.size(), 2);
    QCOMPARE(rest[0].timeUs, t0 + 201000);
    QCOMPARE(rest[0].count, 50);
    QCOMPARE(rest[1].timeUs, t0 + 250000);
}

void tst_TgTrend::fallingBucketPutsStatisticsOnMaxFirst()
{
    TgTrendBucket bucket;
    QVector<TgTrendPoint> out;
    // Time of a pair is the later of its two stamps.
    bucket.add(pairAt(1000, 1500, true, 3.0), 100000, out);
    bucket.add(pairAt(2000, 2000, true, 2.0), 100000, out);
    bucket.add(pairAt(3000, 2500, true, 1.0), 100000, out);
    QVERIFY(out.isEmpty());
    bucket.flush(out);
    QCOMPARE(out.size(), 2);
    QCOMPARE(out[0].timeUs, qint64(1500));
    QCOMPARE(out[0].value, 3.0);
    QCOMPARE(out[0].count, 3);
    QCOMPARE(out[0].sum, 6.0);
    QCOMPARE(out[0].sumSq, 14.0);
    QCOMPARE(out[1].timeUs, qint64(3000));
    QCOMPARE(out[1].value, 1.0);
    QCOMPARE(out[1].count, 0);
    QCOMPARE(out[1].sumSq, 0.0);
    // A flushed bucket is empty: flushing again yields nothing.
    out.clear();
    bucket.flush(out);
    QVERIFY(out.isEmpty());
}

void tst_TgTrend::gapsAndMixedBuckets()
{
    TgTrendBucket bucket;
    QVector<TgTrendPoint> out;
    bucket.add(pairAt(100, false), 100000, out);
    bucket.add(pairAt(200, false), 100000, out);
    bucket.flush(out);
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].timeUs, qint64(100));
    QVERIFY(!out[0].valid);
    QCOMPARE(out[0].value, 0.0);
    QCOMPARE(out[0].count, 0);

    out.clear();
    bucket.add(pairAt(300, false), 100000, out);
    bucket.add(pairAt(400, true, 2.5), 100000, out);
    bucket.add(pairAt(500, false), 100000, out);
    bucket.flush(out);
    QCOMPARE(out.size(), 1); // only the valid extreme; no gap point
    QVERIFY(out[0].valid);
    QCOMPARE(out[0].timeUs, qint64(400));
    QCOMPARE(out[0].count, 1);
    QCOMPARE(out[0].sum, 2.5);
}

void tst_TgTrend::equalExtremesKeepFirstTime()
{
    TgTrendBucket bucket;
    QVector<TgTrendPoint> out;
    bucket.add(pairAt(10, true, 1.0), 1000, out);
    bucket.add(pairAt(20, true, 2.0), 1000, out);
    bucket.add(pairAt(30, true, 1.0), 1000, out);
    bucket.add(pairAt(40, true, 2.0), 1000, out);
    bucket.flush(out);
    QCOMPARE(out.size(), 2);
    QCOMPARE(out[0].timeUs, qint64(10));
    QCOMPARE(out[1].timeUs, qint64(20));
}

void tst_TgTrend::pendingListIsCapped()
{
    TgTrendFeed feed;
    feed.setBucketUs(1);
    // With 1 µs buckets every invalid pair after the first closes a bucket of one gap point.
    const int pairs = TgTrendFeed::kMaxPendingPoints + 2;
    for (int i = 1; i <= pairs; ++i)
        feed.addTrendSample(pairAt(i * 10, false));
    const QVector<TgTrendPoint> pts = feed.takePending();
    QCOMPARE(pts.size(), TgTrendFeed::kMaxPendingPoints);
    // Gap points at 10 (pairs 1 and 2), then one per pair from pair 3 on: 40001 in all, of which
    // the oldest is gone.
    QCOMPARE(pts.first().timeUs, qint64(30));
    QCOMPARE(pts.last().timeUs, qint64(pairs * 10));
}

void tst_TgTrend::feedFlushAndReset()
{
    TgTrendFeed feed;
    feed.addTrendSample(pairAt(1000, true, 1.0));
    QVector<TgTrendPoint> out;
    {
        QMutexLocker lock(&feed.trendMutex);
        feed.flushTrendBucket(out);
    }
    QCOMPARE(out.size(), 1);
    feed.addTrendSample(pairAt(2000, true, 1.0));
    feed.reset();
    feed.flushToPending();
    QVERIFY(feed.takePending().isEmpty());
    QCOMPARE(feed.bucket.bucketStartUs, qint64(0));
}

void tst_TgTrend::trimKeepsTwoWindowsOfHistory_data()
{
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<int>("spanS");
    QTest::addColumn<int>("keptS"); // seconds of history kept
    QTest::newRow("30 s window keeps 60 s") << 30000 << 200 << 60;
    QTest::newRow("10 s window keeps 60 s") << 10000 << 200 << 60;
    QTest::newRow("60 s window keeps 120 s") << 60000 << 200 << 120;
    QTest::newRow("300 s window keeps all 200 s") << 300000 << 200 << 200;
}

void tst_TgTrend::trimKeepsTwoWindowsOfHistory()
{
    QFETCH(int, windowMs);
    QFETCH(int, spanS);
    QFETCH(int, keptS);
    TgTrendChart chart;
    chart.windowMs = windowMs;
    const qint64 t0 = 1000000000;
    for (int i = 0; i <= spanS * 10; ++i) // one point every 100 ms
        chart.points.append(point(t0 + qint64(i) * 100000, 1.0));
    chart.trim();
    const qint64 last = t0 + qint64(spanS) * 1000000;
    QCOMPARE(chart.points.last().timeUs, last);
    QCOMPARE(chart.points.first().timeUs, qMax(t0, last - qint64(keptS) * 1000000));
}

void tst_TgTrend::statsOverWindowFromNewestPoint()
{
    TgTrendChart chart;
    chart.windowMs = 1000;
    QVERIFY(!chart.stats().hasValues);
    const qint64 t = 7000000;
    chart.points = {
        point(t - 5000000, 100.0, true, 4), // long before the window
        TgTrendPoint {t - 900000, 1.0, true, 2, 1.0 + 3.0, 1.0 + 9.0}, // samples 1 and 3
        TgTrendPoint {t - 800000, 3.0, true, 0, 0, 0},                 // second point of that bucket
        point(t - 500000, 0.0, false),                                  // a gap
        TgTrendPoint {t, 2.0, true, 2, 4.0, 8.0},                      // samples 2 and 2
    };
    TgTrendStats s = chart.stats();
    QVERIFY(s.hasValues);
    QCOMPARE(s.count, 3);
    QCOMPARE(s.min, 1.0);
    QCOMPARE(s.max, 3.0);
    // Samples 1, 3, 2, 2: mean 2, population variance 0.5.
    QVERIFY(std::fabs(s.sigma - std::sqrt(0.5)) < 1e-12);

    // The window is measured back from the newest point, whatever the clock.
    chart.windowMs = 850;
    s = chart.stats();
    QCOMPARE(s.count, 2);
    QCOMPARE(s.min, 2.0);
    QCOMPARE(s.sigma, 0.0);

    // Only gaps: nothing to report.
    chart.points = {point(t, 0, false), point(t + 1000, 0, false)};
    s = chart.stats();
    QVERIFY(!s.hasValues);
    QCOMPARE(s.count, 0);
}

void tst_TgTrend::timeLabels_data()
{
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<QStringList>("labels");
    const QString m = QString(QChar(0x2212));
    QTest::newRow("60 s") << 60000 << QStringList {m + "60s", m + "45s", m + "30s", m + "15s", "now"};
    QTest::newRow("10 s") << 10000 << QStringList {m + "10s", m + "7.5s", m + "5s", m + "2.5s", "now"};
    QTest::newRow("1000 ms") << 1000 << QStringList {m + "1000ms", m + "750ms", m + "500ms", m + "250ms", "now"};
    QTest::newRow("200 ms") << 200 << QStringList {m + "200ms", m + "150ms", m + "100ms", m + "50ms", "now"};
    QTest::newRow("2 s") << 2000 << QStringList {m + "2s", m + "1.5s", m + "1s", m + "0.5s", "now"};
}

void tst_TgTrend::timeLabels()
{
    QFETCH(int, windowMs);
    QFETCH(QStringList, labels);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(TgTrendChart::timeLabel(windowMs, i), labels.at(i));
}

void tst_TgTrend::setReferenceRepaintsOnlyOnChange()
{
    CountingChart chart;
    chart.resize(400, 200);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    chart.setReference(1.25);
    QTRY_VERIFY(chart.paints > 0);
    QCOMPARE(chart.reference, 1.25);
    QTest::qWait(50);
    chart.paints = 0;
    chart.setReference(1.25);
    chart.setReference(1.25 + 1e-15);
    QTest::qWait(100);
    QCOMPARE(chart.paints, 0);
    QCOMPARE(chart.reference, 1.25);
    chart.setReference(1.2501);
    QTRY_VERIFY(chart.paints > 0);
    QCOMPARE(chart.reference, 1.2501);
}

void tst_TgTrend::paintsEmptyAndGapOnlyCharts()
{
    TgTrendChart chart;
    chart.resize(500, 224); // plot 438 x 200 at (58, 2)
    const int bottom = 2 + 200 - 1;
    // Empty: no value labels left of the plot.
    QImage img = chart.grab().toImage();
    // The area left of the plot is not painted: anything there but the background is a label.
    auto hasLabelPixels = [](const QImage &im) {
        const QRgb bg = im.pixel(0, 0);
        for (int x = 0; x < 50; ++x)
            for (int y = 0; y < 200; ++y)
                if (im.pixel(x, y) != bg)
                    return true;
        return false;
    };
    const QRgb background = img.pixel(5, 100);
    QVERIFY(!hasLabelPixels(img));

    // Only gap points: still no value labels; red points 2 px above the bottom edge, joined in red.
    chart.windowMs = 1000;
    const qint64 t = 1000000000;
    for (int i = 0; i < 10; ++i)
        chart.points.append(point(t + i * 20000, 0, false));
    img = chart.grab().toImage();
    QVERIFY(!hasLabelPixels(img));
    const int right = 58 + 438 - 1;
    QVERIFY(anyInColumn(img, right - 40, bottom - 4, bottom - 1, isBad));
    QVERIFY(!anyInColumn(img, right - 40, 2, bottom - 8, isBad));

    // A valid point brings the value labels.
    chart.points.append(point(t + 10 * 20000, 1.0));
    img = chart.grab().toImage();
    QVERIFY(hasLabelPixels(img));
    QCOMPARE(img.pixel(5, 100), background);
}

void tst_TgTrend::joinsPointsOnlyWithinGapThreshold()
{
    TgTrendChart chart;
    chart.resize(500, 224);
    const qint64 t = 1000000000;
    // Two valid points of the same value 4 s apart: the line is horizontal in the middle.
    chart.points = {point(t, 2.0), point(t + 4000000, 2.0)};
    const int left = 58, right = 58 + 438 - 1, top = 2, height = 200;
    const int midY = top + height / 2;

    auto midX = [&](int windowMs) {
        const qint64 t0 = t + 4000000 - qint64(windowMs) * 1000;
        const double x1 = left + (right - left) * double(t - t0) / (windowMs * 1000.0);
        return int((x1 + right) / 2);
    };
    chart.windowMs = 60000; // gap threshold 3 s: not joined
    QImage img = chart.grab().toImage();
    QVERIFY(!anyInColumn(img, midX(60000), midY - 3, midY + 3, isAccent));
    chart.windowMs = 300000; // threshold 15 s: joined
    img = chart.grab().toImage();
    QVERIFY(anyInColumn(img, midX(300000), midY - 3, midY + 3, isAccent));
}

void tst_TgTrend::screenshot()
{
    TgTrendChart chart;
    chart.resize(900, 260);
    chart.windowMs = 10000;
    chart.setReference(1.0);
    // A stream thickness around 1 mm through the feed, with a dropout of invalid pairs.
    TgTrendFeed feed;
    feed.setBucketUs(tgTrendBucketUs(chart.windowMs));
    const qint64 t0 = 2000000000;
    for (int i = 0; i < 12000; ++i) { // 12 s at 1000 pairs per second
        const qint64 t = t0 + qint64(i) * 1000;
        const bool dropout = i >= 7000 && i < 7600;
        const double v = 1.0 + 0.004 * std::sin(i / 900.0) + 0.0008 * std::sin(i * 1.7);
        feed.addTrendSample(pairAt(t, t - 50, !dropout, v));
    }
    feed.flushToPending();
    chart.points += feed.takePending();
    chart.trim();
    const TgTrendStats s = chart.stats();
    QVERIFY(s.hasValues);
    QVERIFY(s.min > 0.994 && s.max < 1.006);
    QVERIFY(s.sigma > 0.001 && s.sigma < 0.005);
    // At most two points per bucket, whatever the pair rate.
    QVERIFY(chart.points.size() <= 2 * int(12000000 / tgTrendBucketUs(chart.windowMs) + 2));
    const QImage img = chart.grab().toImage();
    QVERIFY(img.save(artefactPath(QStringLiteral("tg_trend_chart.png"))));

    TgTrendChart empty;
    empty.resize(900, 260);
    QVERIFY(empty.grab().toImage().save(artefactPath(QStringLiteral("tg_trend_chart_empty.png"))));
}

// Eight- and nine-character labels ("135.8033", "-176.5444") are wider than the nominal 50 px
// box in this platform's fallback font: the box grows instead of cutting the first digit.
void tst_TgTrend::valueLabelsKeepEveryDigit()
{
    TgTrendChart chart;
    chart.resize(500, 224);
    const qint64 t = 1000000000;
    chart.points = {point(t, 135.8033), point(t + 1000, 135.8033 + 0.5), point(t + 2000, -135.8033)};
    const TgTrendChart::ValueScale scale = chart.valueScale();
    QCOMPARE(scale.labels.size(), 5);
    const QFontMetrics metrics(chart.labelFont());
    const int box = chart.valueLabelWidth(scale.labels);
    for (const QString &label : scale.labels)
        QVERIFY2(metrics.horizontalAdvance(label) <= box, qPrintable(label));
    // Short labels keep the nominal box and the plot its place at x = 58.
    chart.points = {point(t, 1.5)};
    QCOMPARE(chart.valueLabelWidth(chart.valueScale().labels), 50);
    chart.points = {point(t, 135.8033), point(t + 2000, -135.8033)};
    chart.grab().save(artefactPath(QStringLiteral("gauge_trend_wide_labels.png")));
}

QTEST_MAIN(tst_TgTrend)
#include "tst_TgTrend.moc"
