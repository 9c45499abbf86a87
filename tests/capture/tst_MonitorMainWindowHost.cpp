// The monitor window as a child of the real main window: its zero and threshold actions make the
// main window re-read the parameters, and closing it offers the main window's save to Flash.
#include "mainwindow/DeviceWindowRig.h"

#include "capture/MonitorWindow.h"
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
};

QTEST_MAIN(TestMonitorMainWindowHost)
#include "tst_MonitorMainWindowHost.moc"
