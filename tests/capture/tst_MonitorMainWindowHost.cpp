// The monitor window as a child of the real main window: its zero and threshold actions make the
// main window re-read the parameters, and closing it offers the main window's save to Flash.
#include "mainwindow/DeviceWindowRig.h"

#include "capture/MonitorWindow.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "support/DialogTestUtil.h"

#include <QScopeGuard>

using namespace testkit;

class TestMonitorMainWindowHost : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void actionsReloadAndCloseSavesThroughTheMainWindow()
    {
        OPEN_WINDOW();
        // The monitor talks to a sensor of its own; the main window's sensor stands in for the cache
        // that the actions changed, so every re-read is visible as a new value there.
        SimulatedSensor monitored;
        QVERIFY(monitored.isValid());
        DeviceProtocolClient monitorClient;
        QVERIFY(monitorClient.openPort(monitored.portPath(), 115200).ok);
        QPointer<MonitorWindow> monitor = new MonitorWindow(&monitorClient, win.data());
        monitor->setHost(monitorHostFor(win.data()));
        const auto deleteFirst = qScopeGuard([&] { delete monitor.data(); });
        QSignalSpy closed(monitor.data(), &MonitorWindow::closed);
        monitor->show();
        monitor->onSerialStateChanged(true);
        QTRY_VERIFY_WITH_TIMEOUT(monitor->findChild<QLabel *>("monitorStatusLabel")->text().startsWith("测量值"),
                                 10000);
        QVERIFY(!win->needsSaveBeforeClose());

        sim->update([](SimState &s) { s.setParamRaw("zero_display", 500); });
        findButton(monitor, "归零")->click();
        QCOMPARE(monitored.state().actions, QVector<quint16>{0xA100});
        QCOMPARE(editor<QAbstractSpinBox>("zero_display")->text(), QString("0.500 mm"));
        QVERIFY(win->needsSaveBeforeClose());

        sim->update([](SimState &s) { s.setParamRaw("near_thr", 2500); });
        findButton(monitor, "设为近端阈值")->click();
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("2.500 mm"));
        QCOMPARE(boxes->count(), 0);

        boxes->answers << QMessageBox::Yes;
        monitor->close();
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "下载到Flash完成"}));
        QCOMPARE(closed.count(), 1);
        QCOMPARE(sim->state().flashParamRaw("zero_display"), qint64(500));
        QCOMPARE(sim->state().flashParamRaw("near_thr"), qint64(2500));
        QVERIFY(!win->needsSaveBeforeClose());
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isNull(), 5000);
    }

    // The close question names what is unsaved now: a monitor action that was saved (下载) or
    // discarded (重载) in the main window since is no longer what the question is about.
    void closeQuestionNamesWhatIsUnsaved_data()
    {
        QTest::addColumn<QString>("settle"); // main window button pressed after 归零, or none
        QTest::addColumn<bool>("editPanel"); // then an edit of near_thr in the main panel
        QTest::addColumn<QString>("question");
        const QString byMonitor = QStringLiteral("监控窗口里的归零 / 近端 / 远端 / 基准等操作已写入参数缓存区，\n断电后会还原。");
        const QString byPanel = QStringLiteral("主窗口参数面板里的修改已写入参数缓存区，还未下载到 Flash，\n断电后会还原。");
        QTest::newRow("zero unsaved") << QString() << false << byMonitor;
        QTest::newRow("zero saved, then a panel edit") << QStringLiteral("下载 ●") << true << byPanel;
        QTest::newRow("zero discarded, then a panel edit") << QStringLiteral("重载") << true << byPanel;
    }

    void closeQuestionNamesWhatIsUnsaved()
    {
        QFETCH(QString, settle);
        QFETCH(bool, editPanel);
        QFETCH(QString, question);
        OPEN_WINDOW();
        // Opened from the menu, as the user does: it talks to the main window's sensor.
        win->showMonitorWindow();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        const auto deleteFirst = qScopeGuard([&] { delete monitor.data(); });
        QTRY_VERIFY_WITH_TIMEOUT(monitor->findChild<QLabel *>("monitorStatusLabel")->text().startsWith("测量值"),
                                 10000);

        sim->update([](SimState &s) { s.setParamRaw("zero_display", 500); });
        findButton(monitor, "归零")->click();
        QVERIFY(win->needsSaveBeforeClose());
        if (!settle.isEmpty()) {
            boxes->answers << QMessageBox::Yes; // 重载 asks first; 下载 reports its outcome
            QPushButton *button = findButton(win.data(), settle);
            QVERIFY(button);
            button->click();
            QTRY_VERIFY(!win->needsSaveBeforeClose());
        }
        if (editPanel) {
            typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
            QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
            QVERIFY(win->needsSaveBeforeClose());
        }

        const int before = boxes->count();
        boxes->answers << QMessageBox::Cancel;
        monitor->close();
        QCOMPARE(boxes->count(), before + 1);
        QCOMPARE(boxes->seen.last().title, QString("参数有未保存修改"));
        QCOMPARE(boxes->seen.last().text, question + QStringLiteral("\n\n是否现在下载到 Flash？"));
        QVERIFY(!monitor.isNull() && monitor->isVisible());
    }
};

QTEST_MAIN(TestMonitorMainWindowHost)
#include "tst_MonitorMainWindowHost.moc"
