#include "plots/PointSeries.h"

#include <QtTest>

#include <cmath>

namespace {

// Population variance of the last `window` values up to and including index i.
double windowVariance(const QVector<double> &values, int i, int window)
{
    const int from = std::max(0, i - window + 1);
    const int n = i - from + 1;
    double mean = 0;
    for (int k = from; k <= i; ++k)
        mean += values.at(k);
    mean /= n;
    double acc = 0;
    for (int k = from; k <= i; ++k)
        acc += (values.at(k) - mean) * (values.at(k) - mean);
    return acc / n;
}

bool closeTo(double a, double b)
{
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

} // namespace

class TestPointSeries : public QObject
{
    Q_OBJECT
private slots:
    void slidingVariance_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<QVector<double>>("values");
        QTest::addColumn<QVector<double>>("variances");
        QTest::newRow("window 1 is always 0") << 1 << QVector<double>{3, 7, -2, 4095}
                                              << QVector<double>{0, 0, 0, 0};
        QTest::newRow("window 2: 0 then 1") << 2 << QVector<double>{0, 1}
                                            << QVector<double>{0, 0.25};
        // 1; 1,2; 1,2,3; 2,3,4; 3,4,10 -> 0, 1/4, 2/3, 2/3, (125/3 - (17/3)^2) = 86/9
        QTest::newRow("window 3 slides") << 3 << QVector<double>{1, 2, 3, 4, 10}
                                         << QVector<double>{0, 0.25, 2.0 / 3, 2.0 / 3, 86.0 / 9};
        QTest::newRow("window longer than the data") << 100 << QVector<double>{10, 20, 30, 40}
                                                     << QVector<double>{0, 25, 200.0 / 3, 125};
        QTest::newRow("constant signal") << 4 << QVector<double>(9, 3000)
                                         << QVector<double>(9, 0);
        // Window 2 over a step: the jump shows for one value, then falls back to 0.
        QTest::newRow("step") << 2 << QVector<double>{100, 100, 300, 300, 300}
                              << QVector<double>{0, 0, 10000, 0, 0};
    }

    void slidingVariance()
    {
        QFETCH(int, window);
        QFETCH(QVector<double>, values);
        QFETCH(QVector<double>, variances);
        PointSeries s;
        s.window = window;
        for (double v : values)
            s.append(v);
        QCOMPARE(s.values, values);
        QCOMPARE(s.variances.size(), variances.size());
        for (int i = 0; i < variances.size(); ++i)
            QVERIFY2(closeTo(s.variances.at(i), variances.at(i)),
                     qPrintable(QStringLiteral("variance %1: %2, expected %3")
                                    .arg(i)
                                    .arg(s.variances.at(i), 0, 'g', 17)
                                    .arg(variances.at(i), 0, 'g', 17)));
        QVERIFY(s.windowValues.size() <= window);
    }

    // The running sums of a constant, non-integer signal round below zero by far more
    // than 1e-12; the variance shown must still never be negative.
    void neverNegative_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<int>("window");
        QTest::newRow("1234.567, window 3") << 1234.567 << 3;
        QTest::newRow("2871.123, window 7") << 2871.123 << 7;
        QTest::newRow("0.1, window 10") << 0.1 << 10;
        QTest::newRow("4095.3, window 100") << 4095.3 << 100;
    }

    void neverNegative()
    {
        QFETCH(double, level);
        QFETCH(int, window);
        PointSeries s;
        s.window = window;
        // Each variance as it comes: the rounding goes below zero within the first few hundred
        // values, which a long run would push out of the kept history.
        for (int i = 0; i < 400; ++i) {
            s.append(level);
            const double v = s.variances.last();
            QVERIFY2(v >= 0.0, qPrintable(QStringLiteral("value %1: %2").arg(i).arg(v, 0, 'g', 17)));
            QVERIFY(v < 1e-6);
        }
    }

    void capacityDropsOldest()
    {
        PointSeries s;
        s.window = 3;
        for (int i = 0; i < 1601; ++i)
            s.append(i % 5);
        QCOMPARE(s.values.size(), 1600);
        QCOMPARE(s.variances.size(), 1600);
        QCOMPARE(s.values.first(), 1.0);      // value 0 is gone
        QCOMPARE(s.values.last(), 0.0);       // 1600 % 5
        // The variance that went with value 1 (window 0, 1) leads now.
        QCOMPARE(s.variances.first(), 0.25);
        QCOMPARE(s.variances.last(), windowVariance({3, 4, 0}, 2, 3));
    }

    void rebuildStartsAfresh()
    {
        QVector<double> history;
        for (int i = 0; i < 2000; ++i)
            history << std::fmod(i * 37.0, 101.0);

        PointSeries s;
        s.window = 5;
        for (int i = 0; i < 50; ++i)
            s.append(1e6); // stale values and sums that must not leak into the rebuild
        s.rebuild(history, 10);
        QCOMPARE(s.window, 10);
        QCOMPARE(s.capacity, 1600);
        QCOMPARE(s.values, history.mid(400));
        QCOMPARE(s.windowValues.size(), 10);
        // Each variance covers the last 10 values of the kept ones (fewer for the first 9).
        const QVector<double> kept = history.mid(400);
        for (int i : {0, 1, 8, 9, 10, 777, 1599})
            QVERIFY2(closeTo(s.variances.at(i), windowVariance(kept, i, 10)), qPrintable(QString::number(i)));
    }

    void rebuildWindowAtLeastOne_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("window");
        QTest::newRow("zero") << 0 << 1;
        QTest::newRow("negative") << -7 << 1;
        QTest::newRow("one") << 1 << 1;
    }

    void rebuildWindowAtLeastOne()
    {
        QFETCH(int, requested);
        QFETCH(int, window);
        PointSeries s;
        s.rebuild({1, 5, 9}, requested);
        QCOMPARE(s.window, window);
        QCOMPARE(s.variances, (QVector<double>{0, 0, 0}));
        s.rebuild({}, 4);
        QVERIFY(s.values.isEmpty());
        QVERIFY(s.variances.isEmpty());
        QVERIFY(s.windowValues.isEmpty());
        QCOMPARE(s.sum, 0.0);
        QCOMPARE(s.sumSq, 0.0);
    }
};

QTEST_APPLESS_MAIN(TestPointSeries)
#include "tst_PointSeries.moc"
