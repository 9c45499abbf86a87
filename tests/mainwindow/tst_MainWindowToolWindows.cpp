// The tool windows opened from the main window's Tools menu: created once or anew, who polls the
// serial port while they are open, and their state while the main window is busy.
#include "mainwindow/DeviceWindowRig.h"

#include "capture/CaptureTestRig.h"

#include "capture/DataCaptureDialog.h"
#include "capture/MonitorWindow.h"
#include "dialogs/LutDialog.h"
#include "dialogs/LutReadProgressDialog.h"
#include "plots/DataAnalysisWindow.h"
#include "plots/RecordFilePlotDialog.h"
#include "support/DialogTestUtil.h"

#include <QAction>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSpinBox>
#include <QLabel>
#include <QComboBox>
#include <QMenuBar>
#include <QPainter>

using namespace testkit;

class TestMainWindowToolWindows : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QAction *action(const QString &text)
    {
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    }

    // The main window with a tool window drawn over its right part, as the user sees both.
    void shotWithTool(QWidget *tool, const QString &name)
    {
        QTest::qWait(200);
        QPixmap base = win->grab();
        QPainter painter(&base);
        const QPixmap top = tool->grab();
        painter.drawPixmap(QPoint(qMax(0, base.width() - top.width() - 40), 60), top);
        painter.end();
        const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
        if (!dir.isEmpty() && QDir().mkpath(dir))
            base.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    // Starts a LUT read-back that the sensor never answers; the window stays busy until the
    // worker gives up.
    void startSilentLutRead()
    {
        sim->setHandler(SimMatch::user(0x52), [](const SimRequest &, SimState &) { return SimReply::none(); });
        onNextModal(win.data(), [](QWidget *modal) {
            if (QPushButton *read = findButton(modal, QStringLiteral("读取")))
                read->click();
            else
                modal->close();
        });
        action(QStringLiteral("LUT 参数..."))->trigger();
    }

    int measureReads() { return sim->requests(SimMatch::user(0x42, 0xB001)).size(); }
    int monitorReads() { return measureReads() + sim->requests(SimMatch::user(0x42, 0xB002)).size(); }

    // Opens the capture dialog from the menu, ready to record `frames` frames at 1250000 baud into
    // `folder`.
    DataCaptureDialog *openCaptureDialog(const QString &folder, int frames)
    {
        action(QStringLiteral("数据采集..."))->trigger();
        auto *dialog = win->findChild<DataCaptureDialog *>();
        if (!dialog)
            return nullptr;
        dialog->findChild<QLineEdit *>(QStringLiteral("saveDirEdit"))->setText(folder);
        dialog->findChild<QComboBox *>(QStringLiteral("highBaudCombo"))->setCurrentIndex(12);
        dialog->findChild<QSpinBox *>(QStringLiteral("frameCountSpin"))->setValue(frames);
        return dialog;
    }

    static void closeLutReadWindow()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<LutReadProgressDialog *>(w); d && d->isVisible()) {
                if (QPushButton *close = findButton(d, QStringLiteral("关闭")))
                    close->click();
            }
        }
    }

private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup()
    {
        closeLutReadWindow();
        tearDownCase();
    }

    void analysisWindowIsMadeOnceAndFollowsBusy()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("数据分析..."))->trigger();
        auto *analysis = win->findChild<DataAnalysisWindow *>();
        QVERIFY(analysis);
        QTRY_VERIFY(analysis->isVisible());
        QCOMPARE(analysis->windowTitle(), QString("数据分析"));
        QCOMPARE(analysis->parentWidget(), win.data());
        QVERIFY(waitForPolls(3)); // the window's own polling goes on
        shotWithTool(analysis, "mainwindow_with_analysis");

        analysis->close();
        QVERIFY(!analysis->isVisible());
        action(QStringLiteral("数据分析..."))->trigger();
        QCOMPARE(win->findChildren<DataAnalysisWindow *>().size(), 1);
        QVERIFY(analysis->isVisible());

        startSilentLutRead();
        QVERIFY(!analysis->isEnabled());
        QVERIFY(!win->centralWidget()->isEnabled());
        QVERIFY(win->menuBar()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("LUT 读取失败："), 120000);
        QVERIFY(analysis->isEnabled());
        QVERIFY(win->centralWidget()->isEnabled());
    }

    void recordViewerIsMadeOnceAndLeftAloneWhenBusy()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("记录文件查看..."))->trigger();
        auto *viewer = win->findChild<RecordFilePlotDialog *>();
        QVERIFY(viewer);
        QTRY_VERIFY(viewer->isVisible());
        QCOMPARE(viewer->parentWidget(), win.data());
        QVERIFY(waitForPolls(3)); // it does not use the port
        shotWithTool(viewer, "mainwindow_with_record_viewer");

        viewer->close();
        action(QStringLiteral("记录文件查看..."))->trigger();
        QCOMPARE(win->findChildren<RecordFilePlotDialog *>().size(), 1);
        QVERIFY(viewer->isVisible());

        startSilentLutRead();
        QVERIFY(viewer->isEnabled()); // busy leaves the viewer alone
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("LUT 读取失败："), 120000);
    }

    void captureNeedsAnOpenPort()
    {
        win.reset(new MainWindow);
        win->show();
        action(QStringLiteral("数据采集..."))->trigger();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("数据采集"));
        QCOMPARE(boxes->seen.at(0).text, QString("请先打开串口再启动数据采集."));
        QVERIFY(!win->findChild<DataCaptureDialog *>());
    }

    void captureDialogBorrowsThePortAndIsBuiltAnew()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        QVERIFY(waitForPolls(2));
        action(QStringLiteral("数据采集..."))->trigger();
        QPointer<DataCaptureDialog> first = win->findChild<DataCaptureDialog *>();
        QVERIFY(first);
        QTRY_VERIFY(first->isVisible());
        QVERIFY(pollsStayOff()); // the dialog drives the poll thread
        shotWithTool(first, "mainwindow_with_capture");

        // A running capture makes the gauge's hand-over question warn and default to No.
        emit first->captureStarted();
        boxes->answers << QMessageBox::No;
        QVERIFY(!win->releasePortToThicknessGauge({sim->portPath()}));
        QTRY_COMPARE(boxes->count(), 1);
        QVERIFY(boxes->seen.at(0).text.contains(QStringLiteral("当前有一场数据采集正在进行")));
        emit first->captureFinished();
        boxes->answers << QMessageBox::No;
        win->releasePortToThicknessGauge({sim->portPath()});
        QTRY_COMPARE(boxes->count(), 2);
        QVERIFY(!boxes->seen.at(1).text.contains(QStringLiteral("当前有一场数据采集正在进行")));

        first->close();
        QTRY_VERIFY(first.isNull()); // deleted after it closed
        QVERIFY(waitForPolls(3));    // and the window polls again
        action(QStringLiteral("数据采集..."))->trigger();
        auto *second = win->findChild<DataCaptureDialog *>();
        QVERIFY(second);
        QTRY_VERIFY(second->isVisible());
        second->close();
    }

    // Closing the port from the strip under a running capture ends the capture as interrupted,
    // its file kept and listed; what it did not receive is counted lost.
    void portCloseEndsRunningCapture()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("数据采集..."))->trigger();
        QPointer<DataCaptureDialog> dialog = win->findChild<DataCaptureDialog *>();
        QVERIFY(dialog);
        QTemporaryDir saveDir;
        dialog->findChild<QLineEdit *>(QStringLiteral("saveDirEdit"))->setText(saveDir.path());
        dialog->findChild<QComboBox *>(QStringLiteral("highBaudCombo"))->setCurrentIndex(12);
        dialog->findChild<QSpinBox *>(QStringLiteral("frameCountSpin"))->setValue(500);
        dialog->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->receivedFrameCount() >= 5, 20000);

        byAccessibleName<QPushButton>(win.data(), QStringLiteral("serial_toggle_strip"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->captureState(), int(DataCaptureDialog::Idle), 10000);
        const QString status = dialog->findChild<QLabel *>(QStringLiteral("statusLabel"))->text();
        // Most of the 500 frames asked for never came: the capture failed, and says what ended it.
        QVERIFY2(status.startsWith(QStringLiteral("采集失败: 丢失 ")), qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral(" (结束原因: 通信中断，采集已停止：串口已关闭). 采集 ")), qPrintable(status));
        const QStringList files = dialog->captureFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY(QFileInfo(files.first()).size() > 0);
        QVERIFY(status.contains(files.first() + QStringLiteral("\n(期间丢失 ")));
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
    }

    // Escape closes the dialog in the middle of a capture without asking: the stream is stopped
    // and the window polls again as before.
    void escapeDuringCaptureThenPollsAgain()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        QTemporaryDir saveDir;
        QPointer<DataCaptureDialog> dialog = openCaptureDialog(saveDir.path(), 500);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        dialog->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->receivedFrameCount() >= 5, 20000);
        QTest::keyClick(dialog.data(), Qt::Key_Escape);
        QTRY_VERIFY(dialog.isNull());
        // Stopped at the high rate, then once more at the normal rate.
        QCOMPARE(countOf(*sim, 0x42, 0xB021), 2);
        QVERIFY(waitForPolls(3));
        QTest::qWait(300); // nothing switches it off again
        QVERIFY(waitForPolls(3));
        QCOMPARE(chip(0)->text(), QStringLiteral("● 已连接"));
    }

    // A monitor window left open during a capture pauses its polling while the sensor streams
    // and polls again afterwards; the file holds every frame once, in order.
    void monitorPausesDuringCapture()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("监控窗口..."))->trigger();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QTRY_VERIFY(measureReads() >= 2);
        QTemporaryDir saveDir;
        QPointer<DataCaptureDialog> dialog = openCaptureDialog(saveDir.path(), 1000);
        QVERIFY(dialog);
        int readsAtStart = -1;
        int readsAtEnd = -1;
        connect(dialog.data(), &DataCaptureDialog::captureStarted, this, [&] { readsAtStart = monitorReads(); });
        connect(dialog.data(), &DataCaptureDialog::captureFinished, this, [&] { readsAtEnd = monitorReads(); });
        dialog->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
        QVERIFY(!monitor->isOnline());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->receivedFrameCount() >= 100, 20000);
        QCOMPARE(monitorReads(), readsAtStart);
        shotWithTool(monitor, "monitor_during_capture");
        QTRY_VERIFY_WITH_TIMEOUT(readsAtEnd >= 0, 60000);
        QCOMPARE(readsAtEnd, readsAtStart); // nothing but the stream on the line
        QVERIFY2(dialog->findChild<QLabel *>(QStringLiteral("statusLabel"))->text().startsWith(QStringLiteral("采集完成. 采集 1000 帧")),
                 qPrintable(dialog->findChild<QLabel *>(QStringLiteral("statusLabel"))->text()));
        const CsvFileContent csv = readCaptureCsv(dialog->captureFiles().first());
        QCOMPARE(csv.rows.size(), 1000);
        const quint32 first = rowSimIndex(csv, csv.rows.first()); // after the frames polled before
        for (int i = 0; i < csv.rows.size(); ++i)
            QCOMPARE(rowSimIndex(csv, csv.rows.at(i)), first + quint32(i));

        QVERIFY(monitor->isOnline());
        QTRY_VERIFY_WITH_TIMEOUT(measureReads() >= readsAtEnd + 2, 10000); // polls again
        dialog->close();
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(pollsStayOff()); // the monitor still has the port
        monitor->close();
        QTRY_VERIFY(monitor.isNull());
    }

    // The monitor hears of a port opened while it is shown, and polls again.
    void monitorHearsPortOpen()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("监控窗口..."))->trigger();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QTRY_VERIFY(monitor->isOnline());
        auto *strip = byAccessibleName<QPushButton>(win.data(), QStringLiteral("serial_toggle_strip"));
        strip->click();
        QVERIFY(!monitor->isOnline());
        strip->click();
        QTRY_VERIFY_WITH_TIMEOUT(monitor->isOnline(), 20000);
        const int measures = measureReads();
        QTRY_VERIFY_WITH_TIMEOUT(measureReads() >= measures + 2, 20000);
        monitor->close();
        QTRY_VERIFY(monitor.isNull());
    }

    void monitorWindowTakesOverPolling()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        QVERIFY(waitForPolls(2));
        action(QStringLiteral("监控窗口..."))->trigger();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QTRY_VERIFY(monitor->isVisible());
        QVERIFY(monitor->isOnline());
        // The monitor polls measurement values; the window's own debug polling stays off.
        QTRY_VERIFY(measureReads() >= 3); // its timer runs on this thread: wait with events
        QVERIFY(pollsStayOff());
        shotWithTool(monitor, "mainwindow_with_monitor");

        // A second use shows the same window.
        action(QStringLiteral("监控窗口..."))->trigger();
        QCOMPARE(win->findChildren<MonitorWindow *>().size(), 1);

        monitor->close();
        QTRY_VERIFY(monitor.isNull()); // it deletes itself
        QVERIFY(waitForPolls(3));      // and the window polls again
        QCOMPARE(boxes->count(), 0);
    }

    void monitorFollowsPortAndBusy()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        action(QStringLiteral("监控窗口..."))->trigger();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QTRY_VERIFY(monitor->isOnline());

        startSilentLutRead();
        QVERIFY(!monitor->isEnabled());
        QVERIFY(!monitor->isOnline()); // suspended
        const int measuresWhileBusy = measureReads();
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("LUT 读取失败："), 120000);
        QVERIFY(monitor->isEnabled());
        QVERIFY(monitor->isOnline());
        QTRY_VERIFY(measureReads() >= measuresWhileBusy + 2);
        QVERIFY(pollsStayOff()); // the monitor still has the port

        closeLutReadWindow();
        byAccessibleName<QPushButton>(win.data(), QStringLiteral("serial_toggle_strip"))->click();
        QVERIFY(!monitor->isOnline());
        const int measuresClosed = measureReads();
        QTest::qWait(400);
        QCOMPARE(measureReads(), measuresClosed);
        const int pollsClosed = countOf(*sim, 0x41);
        monitor->close();
        QTRY_VERIFY(monitor.isNull());
        QTest::qWait(300);
        QCOMPARE(countOf(*sim, 0x41), pollsClosed); // port closed: nothing resumes
    }
};

QTEST_MAIN(TestMainWindowToolWindows)
#include "tst_MainWindowToolWindows.moc"
