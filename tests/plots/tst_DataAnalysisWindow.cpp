#include "plots/DataAnalysisWindow.h"

#include "common/AppStyle.h"
#include "dialogs/NoWheelSpinBox.h"
#include "plots/RealtimePlotWidget.h"
#include "support/DialogTestUtil.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <cmath>

namespace {

// Sample x of a frame reads 2x + offset.
QVector<double> ramp(double offset, int n = 512)
{
    QVector<double> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = i * 2 + offset;
    return s;
}

} // namespace

class TestDataAnalysisWindow : public QObject
{
    Q_OBJECT

    // The plot and the window as the main window holds them: a parent with both.
    struct Rig
    {
        QWidget host;
        RealtimePlotWidget *plot = new RealtimePlotWidget(&host);
        DataAnalysisWindow *window = new DataAnalysisWindow(plot, &host);

        QListWidget *list() const { return window->pointList; }
        QStringList rows() const
        {
            QStringList texts;
            for (int i = 0; i < list()->count(); ++i)
                texts << list()->item(i)->text();
            return texts;
        }
        void click(const QString &text) const
        {
            QPushButton *button = findButton(window, text);
            QVERIFY2(button, qPrintable(text));
            QTest::mouseClick(button, Qt::LeftButton);
        }
        void addByIndex(int x) const
        {
            window->xSpin->setValue(x);
            click(QStringLiteral("添加"));
        }
        int currentRowPoint() const
        {
            QListWidgetItem *item = list()->currentItem();
            return item ? item->data(Qt::UserRole).toInt() : -1;
        }
    };

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QApplication::setStyle(QStringLiteral("Fusion"));
        qApp->setStyleSheet(appStyleSheet());
    }

    void startsFromThePlotsState()
    {
        Rig rig;
        QCOMPARE(rig.window->windowTitle(), QStringLiteral("数据分析"));
        QVERIFY(!rig.window->isModal());
        QCOMPARE(rig.window->windowSpin->value(), 100);
        QVERIFY(!rig.window->yChangeCheck->isChecked());
        QVERIFY(!rig.window->varianceCheck->isChecked());

        // Before any frame the list is empty and "添加" adds nothing.
        QVERIFY(rig.rows().isEmpty());
        rig.addByIndex(10);
        QVERIFY(rig.plot->selectedPoints.isEmpty());
        QVERIFY(rig.rows().isEmpty());

        // Points selected before the window exists are listed when it is built.
        RealtimePlotWidget plot;
        plot.varianceWindow = 8;
        plot.appendFrame(ramp(0), {});
        plot.addPoint(3);
        DataAnalysisWindow late(&plot);
        QCOMPARE(late.windowSpin->value(), 8);
        QCOMPARE(late.pointList->count(), 1);
    }

    void addByIndexListsPoints()
    {
        Rig rig;
        rig.plot->appendFrame(ramp(0), {});
        rig.addByIndex(4096); // clamped to the highest plotted sample
        QCOMPARE(rig.rows(),
                 QStringList{QStringLiteral("x=510    当前 y=1020.000    方差=0.000000")});
        QCOMPARE(rig.list()->item(0)->data(Qt::UserRole).toInt(), 510);
        QCOMPARE(rig.currentRowPoint(), 510);

        QSignalSpy spy(rig.plot, &RealtimePlotWidget::selectionChanged);
        rig.addByIndex(510);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(rig.list()->count(), 1);

        rig.addByIndex(7);
        QCOMPARE(rig.rows(), (QStringList{QStringLiteral("x=7    当前 y=14.000    方差=0.000000"),
                                          QStringLiteral("x=510    当前 y=1020.000    方差=0.000000")}));
        // The first point added stays current.
        QCOMPARE(rig.currentRowPoint(), 510);
    }

    // Values the plot cannot give read "---".
    void missingValuesReadDashes_data()
    {
        QTest::addColumn<int>("lastFrameLength");
        QTest::addColumn<bool>("withSeries");
        QTest::addColumn<QString>("row");
        QTest::newRow("point beyond a short frame")
            << 100 << true << QStringLiteral("x=300    当前 y=---    方差=0.000000");
        QTest::newRow("empty frame") << 0 << true
                                     << QStringLiteral("x=300    当前 y=---    方差=0.000000");
        QTest::newRow("no series yet") << 512 << false
                                       << QStringLiteral("x=300    当前 y=600.000    方差=---");
    }

    void missingValuesReadDashes()
    {
        QFETCH(int, lastFrameLength);
        QFETCH(bool, withSeries);
        QFETCH(QString, row);
        Rig rig;
        rig.plot->appendFrame(ramp(0), {});
        rig.addByIndex(300);
        rig.plot->appendFrame(ramp(0, lastFrameLength), {});
        if (!withSeries)
            rig.plot->pointSeries.clear();
        rig.window->refreshPointList();
        QCOMPARE(rig.rows(), QStringList{row});
    }

    void listFollowsLiveFrames()
    {
        Rig rig;
        rig.plot->appendFrame(ramp(0), {});
        rig.addByIndex(10);
        rig.plot->varianceWindow = 2;
        rig.plot->recomputeAll();
        // Frames only raise the flag; the throttled signal brings the new values.
        rig.plot->appendFrame(ramp(4), {});
        QCOMPARE(rig.rows().value(0), QStringLiteral("x=10    当前 y=20.000    方差=0.000000"));
        QTRY_COMPARE(rig.rows().value(0),
                     QStringLiteral("x=10    当前 y=24.000    方差=4.000000"));
        QCOMPARE(rig.currentRowPoint(), 10);
    }

    void pickingARowMovesCurrentPoint()
    {
        Rig rig;
        rig.plot->appendFrame(ramp(0), {});
        for (int x : {50, 100, 200})
            rig.addByIndex(x);
        QCOMPARE(rig.plot->currentPoint, std::optional<int>(50));

        rig.plot->flushUpdates();
        rig.list()->setCurrentRow(2);
        QCOMPARE(rig.plot->currentPoint, std::optional<int>(200));
        QVERIFY(rig.plot->redrawPending);
        rig.plot->showYChange = true;
        rig.plot->flushUpdates();
        QCOMPARE(rig.plot->yChangePlot->graph(0)->name(), QStringLiteral("x=200"));

        // A rebuild of the list keeps that row current and changes nothing in the plot.
        rig.window->refreshPointList();
        QCOMPARE(rig.currentRowPoint(), 200);
        QCOMPARE(rig.plot->currentPoint, std::optional<int>(200));

        // No row current: no current point.
        rig.list()->setCurrentItem(nullptr);
        QVERIFY(!rig.plot->currentPoint);
    }

    void removeAndClear()
    {
        Rig rig;
        rig.plot->appendFrame(ramp(0), {});
        for (int x : {50, 100, 200})
            rig.addByIndex(x);
        rig.list()->setCurrentRow(1); // point 100
        rig.click(QStringLiteral("移除选中"));
        QCOMPARE(rig.plot->selectedPoints, (QVector<int>{50, 200}));
        QCOMPARE(rig.plot->currentPoint, std::optional<int>(50));
        QCOMPARE(rig.currentRowPoint(), 50);
        QCOMPARE(rig.list()->count(), 2);

        // Without a current row nothing is removed.
        rig.list()->setCurrentItem(nullptr);
        rig.click(QStringLiteral("移除选中"));
        QCOMPARE(rig.plot->selectedPoints.size(), 2);

        rig.list()->setCurrentRow(0);
        rig.click(QStringLiteral("移除选中"));
        rig.list()->setCurrentRow(0);
        rig.click(QStringLiteral("移除选中"));
        QVERIFY(rig.plot->selectedPoints.isEmpty());
        QVERIFY(!rig.plot->currentPoint);
        QVERIFY(rig.rows().isEmpty());

        // "清空" drops every point but keeps the window length and the switches.
        for (int x : {5, 6})
            rig.addByIndex(x);
        rig.window->windowSpin->setValue(12);
        rig.click(QStringLiteral("应用"));
        rig.window->varianceCheck->setChecked(true);
        QSignalSpy spy(rig.plot, &RealtimePlotWidget::selectionChanged);
        rig.click(QStringLiteral("清空"));
        QCOMPARE(spy.count(), 1);
        QVERIFY(rig.rows().isEmpty());
        QVERIFY(rig.plot->pointSeries.isEmpty());
        QVERIFY(!rig.plot->currentPoint);
        QCOMPARE(rig.plot->varianceWindow, 12);
        QVERIFY(rig.plot->showVariance);
        QVERIFY(rig.window->varianceCheck->isChecked());
    }

    void applyWindowSize()
    {
        Rig rig;
        for (int f = 0; f < 40; ++f)
            rig.plot->appendFrame(ramp(f % 4), {});
        rig.addByIndex(10);
        QCOMPARE(rig.plot->pointSeries.value(10).window, 100);

        // The same length again rebuilds nothing (a marker in the series survives)...
        rig.plot->pointSeries[10].variances.last() = -42;
        rig.plot->flushUpdates();
        rig.click(QStringLiteral("应用"));
        QCOMPARE(rig.plot->pointSeries.value(10).variances.last(), -42.0);
        QVERIFY(rig.plot->redrawPending && rig.plot->selectionPending);
        QVERIFY(rig.rows().value(0).endsWith(QStringLiteral("方差=-42.000000")));

        // ...a new one rebuilds every series before the list is refreshed.
        rig.window->windowSpin->setValue(2);
        emit rig.window->windowSpin->editingFinished();
        QCOMPARE(rig.plot->varianceWindow, 2);
        QCOMPARE(rig.plot->pointSeries.value(10).window, 2);
        // Last two values 22 + 2, 22 + 3 -> variance 0.25.
        QCOMPARE(rig.rows().value(0), QStringLiteral("x=10    当前 y=23.000    方差=0.250000"));
    }

    void displaySwitchesAndClose()
    {
        Rig rig;
        rig.host.resize(1100, 800);
        rig.plot->resize(1100, 800);
        rig.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rig.host));
        rig.plot->appendFrame(ramp(0), {});
        rig.addByIndex(100);
        rig.window->show();

        rig.window->yChangeCheck->setChecked(true);
        QVERIFY(rig.plot->showYChange);
        QVERIFY(!rig.plot->showVariance);
        QVERIFY(rig.plot->yChangePlot->isVisible());
        QVERIFY(!rig.plot->variancePlot->isVisible());
        rig.window->varianceCheck->setChecked(true);
        QVERIFY(rig.plot->variancePlot->isVisible());

        // With a plot shown, a click on the raw plot adds a point to the list.
        QTRY_VERIFY(!rig.plot->redrawPending);
        rig.plot->rawPlot->replot();
        const QPoint at(qRound(rig.plot->rawPlot->xAxis->coordToPixel(250)),
                        rig.plot->rawPlot->height() / 2);
        QTest::mouseClick(rig.plot->rawPlot, Qt::LeftButton, {}, at);
        QCOMPARE(rig.plot->selectedPoints, (QVector<int>{100, 250}));
        QCOMPARE(rig.list()->count(), 2);

        // Closing turns both plots off and unchecks both boxes; the points stay.
        rig.click(QStringLiteral("关闭"));
        QVERIFY(!rig.window->isVisible());
        QVERIFY(!rig.plot->showYChange && !rig.plot->showVariance);
        QVERIFY(!rig.plot->yChangePlot->isVisible());
        QVERIFY(!rig.plot->variancePlot->isVisible());
        QVERIFY(!rig.window->yChangeCheck->isChecked());
        QVERIFY(!rig.window->varianceCheck->isChecked());
        QCOMPARE(rig.plot->selectedPoints, (QVector<int>{100, 250}));

        // Hidden, the list still follows; a click on the raw plot adds nothing now.
        rig.plot->addPoint(300);
        QCOMPARE(rig.list()->count(), 3);
        QTest::mouseClick(rig.plot->rawPlot, Qt::LeftButton, {}, at - QPoint(40, 0));
        QCOMPARE(rig.plot->selectedPoints.size(), 3);

        rig.window->show();
        QCOMPARE(rig.list()->count(), 3);
        QVERIFY(!rig.window->yChangeCheck->isChecked());
    }

    // A window that outlives its plot ignores requests instead of touching freed memory.
    void plotGoneFirst()
    {
        auto *plot = new RealtimePlotWidget;
        DataAnalysisWindow window(plot);
        plot->appendFrame(ramp(0), {});
        plot->addPoint(3);
        delete plot;
        window.addPoint();
        window.clearPoints();
        window.applyWindowSize();
        window.refreshPointList();
        window.varianceCheck->setChecked(true);
        window.close();
        QCOMPARE(window.pointList->count(), 1); // the last list it had
    }

    // Destroying the window while its length box holds focus and an unapplied edit: the box
    // finishes the edit as ~QDialog hides the window, and no slot may run on what is left.
    void teardownWithEditPending()
    {
        Rig rig;
        for (int f = 0; f < 20; ++f)
            rig.plot->appendFrame(ramp(f % 3), {});
        rig.addByIndex(10);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window));
        QApplication::setActiveWindow(rig.window);
        QVERIFY(QTest::qWaitForWindowActive(rig.window));
        NoWheelSpinBox *box = rig.window->windowSpin;
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QTest::keyClick(box, Qt::Key_End);
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClick(box, Qt::Key_7);
        QCOMPARE(box->text(), QStringLiteral("17"));
        int finished = 0;
        connect(box, &QSpinBox::editingFinished, this, [&finished]() { ++finished; });
        rig.plot->flushUpdates();
        QSignalSpy selection(rig.plot, &RealtimePlotWidget::selectionChanged);

        delete rig.window;
        QVERIFY(finished > 0); // the edit did finish during the teardown
        QCOMPARE(rig.plot->varianceWindow, 100);
        QCOMPARE(rig.plot->pointSeries.value(10).window, 100);
        QVERIFY(!rig.plot->redrawPending);
        QCOMPARE(selection.count(), 0);
    }

    void screenshot()
    {
        Rig rig;
        // Noise that grows with the position, so every point has its own variance.
        for (int f = 0; f < 60; ++f) {
            QVector<double> frame = ramp(0);
            for (int i = 0; i < frame.size(); ++i)
                frame[i] += std::sin(f * 0.7 + i) * (1 + i / 50.0);
            rig.plot->appendFrame(frame, {});
        }
        rig.window->windowSpin->setValue(20);
        rig.click(QStringLiteral("应用"));
        for (int x : {40, 128, 300, 510})
            rig.addByIndex(x);
        rig.list()->setCurrentRow(2);
        rig.window->yChangeCheck->setChecked(true);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window));
        QTest::qWait(50);
        QVERIFY(!saveScreenshot(rig.window, QStringLiteral("data_analysis_window")).isEmpty());
    }
};

QTEST_MAIN(TestDataAnalysisWindow)
#include "tst_DataAnalysisWindow.moc"
