/*
 * Checks the plot styling helpers. graphColor must return fixed table colours for indices 0 to 23,
 * and beyond that hues stepped by the golden-ratio fraction from 0.07, wrapped into 0..1, at
 * saturation and value 0.82, giving the same colour on every call. configurePlotStyle must add a
 * title row holding the text above the plot only for a non-empty title, and must turn on range
 * drag and zoom.
 */
#include "plots/PlotStyle.h"

#include <qcustomplot.h>

#include <QtTest>

class TestPlotStyle : public QObject
{
    Q_OBJECT
private slots:
    void graphColorPerPosition_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("first of table") << 0 << QColor("#e6194b");
        QTest::newRow("last of table") << 23 << QColor("#ff1493");
        QTest::newRow("first beyond table") << 24 << QColor::fromHsvF(0.07, 0.82, 0.82, 1.0);
        QTest::newRow("golden step") << 25
                                     << QColor::fromHsvF(0.618033988749895 + 0.07, 0.82, 0.82, 1.0);
        // Two golden steps give 1.236 + 0.07 = 1.306, which wraps down to a hue of 0.306.
        QTest::newRow("hue wraps") << 26
                                   << QColor::fromHsvF(2 * 0.618033988749895 + 0.07 - 1.0, 0.82,
                                                       0.82, 1.0);
    }

    void graphColorPerPosition()
    {
        QFETCH(int, index);
        QFETCH(QColor, colour);
        QCOMPARE(graphColor(index), colour);
        QCOMPARE(graphColor(index), graphColor(index));
    }

    void titleRowOnlyWithTitle()
    {
        QCustomPlot untitled;
        configurePlotStyle(&untitled, QString());
        QCOMPARE(untitled.plotLayout()->rowCount(), 1);

        QCustomPlot titled;
        configurePlotStyle(&titled, QStringLiteral("y点变化"));
        QCOMPARE(titled.plotLayout()->rowCount(), 2);
        auto *title = qobject_cast<QCPTextElement *>(titled.plotLayout()->element(0, 0));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("y点变化"));
        QVERIFY(titled.interactions() == (QCP::iRangeDrag | QCP::iRangeZoom));
    }
};

QTEST_MAIN(TestPlotStyle)
#include "tst_PlotStyle.moc"
