// A firmware download from the provisioning service (an HTTPS server on loopback with a test
// certificate authority) that the user stops, or whose port is closed or reopened meanwhile:
// nothing reaches the simulated sensor and the unsaved edit stays.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/OnlineCapableBootUpgradeWorker.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "support/LatinWords.h"

using namespace testkit;

class TestMainWindowOnlineStops : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    // The port closes while the image downloads (here before the download's end can be handled:
    // closing does not run the event loop): the upgrade it was meant for does not start, and the
    // window says why.
    void portClosedDuringDownloadStartsNothing()
    {
        QVERIFY(serveFirmwareOnline());
        OPEN_WINDOW();
        QTRY_VERIFY2(chip(3)->text() == QString("LUT: OK"), qPrintable(chip(3)->text() + QStringLiteral(" / ") + chip(3)->toolTip()));
        sim->clearRequests();
        QVERIFY(chooseOnlineVersion());
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        QMetaObject::invokeMethod(win.data(), "closeSerialPort", Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级失败：串口已关闭，升级未开始"), 60000);
        auto *window = progressWindow<UpgradeProgressDialog>();
        QVERIFY(window);
        QTRY_VERIFY(findButton(window, QStringLiteral("关闭"))->isVisible());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QCOMPARE(sim->state().firmwareWrites, 0);
        QVERIFY(!win->findChild<OnlineCapableBootUpgradeWorker *>());
    }

    // The port is closed and opened again while the image downloads (the service holds its
    // answer until then): the download belonged to the connection that is gone, so its upgrade
    // does not start on the new one.
    void portReopenedDuringDownloadStartsNothing()
    {
        QVERIFY(serveFirmwareOnline());
        OPEN_WINDOW();
        QTRY_VERIFY2(chip(3)->text() == QString("LUT: OK"), qPrintable(chip(3)->text() + QStringLiteral(" / ") + chip(3)->toolTip()));
        // Connections from here on are read only while the server is not held.
        server->setReadPace(64 * 1024, 10);
        QVERIFY(chooseOnlineVersion([this] { server->setHeld(true); }));
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        QMetaObject::invokeMethod(win.data(), "closeSerialPort", Qt::DirectConnection);
        QMetaObject::invokeMethod(win.data(), "openSerialPort", Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(chip(0)->text(), QString("● 已连接"), 30000);
        sim->clearRequests();
        server->setHeld(false);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级失败：串口已重新连接，升级未开始"), 60000);
        QVERIFY(readLog().contains("[online_upgrade] downloaded ok"));
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY(sim->requests(SimMatch::user(0x06)).isEmpty());
        QCOMPARE(sim->state().firmwareWrites, 0);
        QCOMPARE(boxes->count(), 0);
    }

    // The download can be stopped every way the user has while the service has not answered:
    // it ends at once, not at its request limit; nothing is asked or sent, the unsaved edit stays.
    // The quit shortcut and the strip's close button then go on as they would: their question
    // about the edit comes, and is answered Cancel here.
    void stoppedDownloadKeepsEditsAndSensor_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("stop button") << "button" << QStringList();
        QTest::newRow("Escape") << "escape" << QStringList();
        QTest::newRow("window close") << "close" << QStringList();
        QTest::newRow("quit shortcut") << "quit" << QStringList{"参数有未保存修改"};
        QTest::newRow("serial strip close") << "strip" << QStringList{"参数有未保存修改"};
        QTest::newRow("main window close") << "main" << QStringList{"参数有未保存修改"};
    }

    void stoppedDownloadKeepsEditsAndSensor()
    {
        QFETCH(QString, way);
        QFETCH(QStringList, asked);
        QVERIFY(serveFirmwareOnline());
        server->setRoute(firmwareRoute + "/1.2.3/meta", TestHttpsServer::silent());
        OPEN_WINDOW();
        QTRY_VERIFY2(chip(3)->text() == QString("LUT: OK"), qPrintable(chip(3)->text() + QStringLiteral(" / ") + chip(3)->toolTip()));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        sim->clearRequests();

        QVERIFY(chooseOnlineVersion());
        QPointer<UpgradeProgressDialog> window = progressWindow<UpgradeProgressDialog>();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QString("固件下载中"));
        QPushButton *stop = findButton(window, QStringLiteral("停止下载"));
        QVERIFY(stop && stop->isVisible() && stop->isEnabled());
        // The service has the request and keeps silent.
        QTRY_VERIFY_WITH_TIMEOUT(server->requests().size() == 2, 30000);
        if (way == "button")
            saveShot(window, QStringLiteral("online_download_stoppable"));

        boxes->answers = {QMessageBox::Cancel};
        if (way == "button") {
            stop->click();
        } else if (way == "escape") {
            QTest::keyClick(window, Qt::Key_Escape);
        } else if (way == "close") {
            window->close();
        } else if (way == "quit") {
            window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(window));
            QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        } else if (way == "strip") {
            findButton(win.data(), QStringLiteral("关闭"))->click();
        } else {
            win->close();
        }
        // The request is aborted, not left to its 20 s limit: the bound lies well below that limit
        // and far above what the abort takes even on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(!win->findChild<OnlineCapableBootUpgradeWorker *>(), 15000);
        QTRY_VERIFY(window.isNull() || !window->isVisible());
        QTRY_COMPARE(boxes->titles(), asked);
        QCOMPARE(status(), QString("已停止固件下载，设备未改动"));
        QVERIFY(win->isVisible());
        QVERIFY(readLog().contains("[upgrade] online firmware download stopped by the user"));

        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA000)).isEmpty());
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA001)).isEmpty());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY(sim->requests(SimMatch::user(0x06)).isEmpty());
        QCOMPARE(sim->state().firmwareWrites, 0);
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());
        QVERIFY(near->styleSheet().contains("#e07b00"));
        QCOMPARE(chip(0)->text(), QString("● 已连接"));
    }
};

QTEST_MAIN(TestMainWindowOnlineStops)
#include "tst_MainWindowOnlineStops.moc"
