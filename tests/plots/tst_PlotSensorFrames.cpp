// A debug frame from the simulated sensor, polled by the main window over a pseudo-terminal, as
// the realtime plot shows it: every value in the row named after it.
#include "mainwindow/DeviceWindowRig.h"

#include "plots/DebugInfoPanel.h"
#include "plots/RealtimePlotWidget.h"
#include "support/DialogTestUtil.h"

#include <qcustomplot.h>

using namespace testkit;

class TestPlotSensorFrames : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    // Row key -> value text, read from the panel's rows as laid out.
    static QMap<QString, QString> panelRows(DebugInfoPanel *panel)
    {
        QMap<QString, QString> rows;
        for (QLabel *key : panel->findChildren<QLabel *>(QStringLiteral("debugInfoKey"))) {
            const QList<QLabel *> values =
                key->parentWidget()->findChildren<QLabel *>(QStringLiteral("debugInfoVal"));
            rows.insert(key->text(), values.size() == 1 ? values.first()->text() : QStringLiteral("?"));
        }
        return rows;
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void frameValuesReachTheirRows()
    {
        // Every value differs from the others, so a value shown in a neighbour's row is seen.
        sim->update([](SimState &st) {
            st.frameSource = [](quint32) {
                SimDebugFrameData f;
                f.xc = 123.25f;
                f.yFitXc = 456.5f;
                f.posLut = 78901;
                f.sens = -12;
                f.aese = 345;
                f.waveform = QVector<quint16>(512, 200);
                f.waveform[300] = 3021;
                f.waveform[511] = 4000; // the last sample counts toward y_max, not the drawing
                return f;
            };
        });
        OPEN_WINDOW();
        QVERIFY(waitForPolls(2));

        auto *panel = win->findChild<DebugInfoPanel *>();
        QVERIFY(panel);
        const QMap<QString, QString> expected{{"y_max", "4000.000"}, {"y_fit_xc", "456.500"},
                                              {"xc", "123.250"},     {"pos_lut", "78901"},
                                              {"sens", "-12"},       {"aese", "345"}};
        QTRY_COMPARE_WITH_TIMEOUT(panelRows(panel), expected, 10000);

        // The waveform went to the raw plot as well.
        auto *plot = win->findChild<RealtimePlotWidget *>();
        QVERIFY(plot);
        QCustomPlot *raw = plot->findChildren<QCustomPlot *>().value(0);
        QTRY_COMPARE_WITH_TIMEOUT(raw->graph(0)->data()->at(300)->value, 3021.0, 10000);
        saveScreenshot(win.data(), QStringLiteral("plot_sensor_frame"));
    }
};

QTEST_MAIN(TestPlotSensorFrames)
#include "tst_PlotSensorFrames.moc"
