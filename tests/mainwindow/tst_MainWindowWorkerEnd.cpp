// How the main window comes back from an upgrade or LUT read-back: the whole window follows the
// port when the worker lost the sensor, a second operation is refused while one runs, and a
// firmware upgrade started in compatibility mode ends with a normal connection.
#include "mainwindow/UpgradeWindowRig.h"

#include "dialogs/NoWheelDoubleSpinBox.h"

using namespace testkit;

class TestMainWindowWorkerEnd : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    void sensorLostDuringUpgradeLeavesTheWindowClosed()
    {
        // The port is reached through a link that goes away as the upgrade starts, as an adapter
        // that is pulled: the worker cannot open it again.
        const QString link = home.path() + "/sensor-link";
        QFile::remove(link);
        QVERIFY(QFile::link(sim->portPath(), link));
        saveLastPort(link, 115200);
        win.reset(new MainWindow);
        win->show();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(link), 30000);
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        useLutDialog(QStringLiteral("更新"), lutPath);
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        QVERIFY(QFile::remove(link));
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("升级失败："), 120000);
        QCOMPARE(chip(0)->text(), QString("● 未连接"));
        QCOMPARE(chip(2)->text(), QString("机型/版本：--"));
        QCOMPARE(chip(3)->text(), QString("LUT: --"));
        auto *toggle = byAccessibleName<QPushButton>(win.data(), "serial_toggle_strip");
        QCOMPARE(toggle->text(), QString("打开"));
        QVERIFY(!buttonWithText(win.data(), "重载")->isEnabled());
        QVERIFY(!buttonWithText(win.data(), "初始化")->isEnabled());
        QVERIFY(!editor<QWidget>("near_thr")->isEnabled());
        QVERIFY(!win->needsSaveBeforeClose());
        saveShot(win.data(), "mainwindow_sensor_lost_during_upgrade");
    }

    void secondOperationIsRefusedWhileOneRuns()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        // A read-back that runs until its retries give up.
        sim->setHandler(SimMatch::user(0x52), [](const SimRequest &, SimState &) { return SimReply::none(); });
        useLutDialog(QStringLiteral("读取"));
        QPointer<LutReadProgressDialog> reading = progressWindow<LutReadProgressDialog>();
        QVERIFY(reading);
        // Reached from code: the menu is not blocked for a program, only for the user. Both
        // upgrade menus refuse at once, without a dialog and without waiting for the worker.
        const QString refused = QStringLiteral("[upgrade] refused: another operation is running");
        for (const QString &menu : {QStringLiteral("LUT 参数..."), QStringLiteral("固件升级...")}) {
            const int before = readLog().count(refused);
            // A dialog opened instead of the refusal is closed again, so the test fails, not hangs.
            onNextModal(win.data(), [reading](QWidget *modal) {
                if (modal != reading.data())
                    modal->close();
            });
            action(menu)->trigger();
            QCOMPARE(readLog().count(refused), before + 1);
            QCOMPARE(status(), QString("已有升级或 LUT 读取正在进行，请等待其结束"));
            QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget *>(reading.data()));
        }
        QVERIFY(!progressWindow<UpgradeProgressDialog>());
        QVERIFY(reading && reading->isVisible());
        QCOMPARE(win->findChildren<QThread *>().size(), 2); // the poll thread and the one worker
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("LUT 读取失败："), 120000);
        QCOMPARE(sim->state().lutWrites, 0);
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        sim->setHandler(SimMatch::user(0x52), {});
        QVERIFY(waitForPolls(2));
    }

    void firmwareUpgradeLeavesCompatibilityMode()
    {
        useProductionConnectLimits();
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1));
        OPEN_WINDOW(QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(sim->portPath()));
        QVERIFY(!editor<QWidget>("near_thr")->isEnabled());
        sim->clearFaults(); // the new firmware answers its identity
        upgradeFirmwareFrom(firmwarePath);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("固件升级完成，已重新加载设备型号/版本和参数"), 180000);
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        QVERIFY(editor<QWidget>("near_thr")->isEnabled());
        QVERIFY(buttonWithText(win.data(), "重载")->isEnabled());
        QVERIFY(waitForPolls(2));
        QCOMPARE(boxes->count(), 0);
    }
};

QTEST_MAIN(TestMainWindowWorkerEnd)
#include "tst_MainWindowWorkerEnd.moc"
