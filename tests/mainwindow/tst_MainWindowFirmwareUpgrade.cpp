// Firmware upgrades started from the main window's menu against the simulated sensor's
// bootloader, and the reload of the sensor afterwards.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/BootUpgradeWorker.h"
#include "sim/SimModbus.h"

#include <atomic>
#include <memory>

using namespace testkit;

namespace {

// Silences the sensor's identity reads once armed: the first `silent` of them (-1: all) go
// unanswered, the rest get the sensor's usual answer. Counts what it saw while armed, and how many
// of those it answered.
struct IdentityGate
{
    std::atomic<bool> armed{false};
    std::atomic<int> silentLeft{0};
    std::atomic<int> seen{0};
    std::atomic<int> answered{0};

    static SimulatedSensor::Handler handler(std::shared_ptr<IdentityGate> gate)
    {
        return [gate](const SimRequest &request, SimState &state) {
            if (gate->armed) {
                ++gate->seen;
                if (gate->silentLeft != 0) {
                    if (gate->silentLeft > 0)
                        --gate->silentLeft;
                    return SimReply::none();
                }
                ++gate->answered;
            }
            return simSubCommand(request, state);
        };
    }
};

} // namespace

class TestMainWindowFirmwareUpgrade : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    void firmwareUpgradeReloadsTheSensor_data()
    {
        QTest::addColumn<int>("silentIdentityReads"); // -1: the identity never answers
        QTest::addColumn<QString>("finalStatus");
        QTest::addColumn<bool>("green");
        QTest::addColumn<QString>("identityChip");
        QTest::addColumn<int>("reopens"); // of the port by the window's reload
        QTest::addColumn<bool>("lateReplies"); // an identity and a parameter reply come late
        // Each failed attempt sends 5 long and 5 short identity reads.
        QTest::newRow("first attempt") << 0 << "固件升级完成，已重新加载设备型号/版本和参数" << true
                                       << "机型：ZOR-S30  User：1.2  Loader：1.5" << 0 << false;
        // Asked again, as a loaded machine may make any reply: the reload is the same.
        QTest::newRow("first attempt, replies late") << 0 << "固件升级完成，已重新加载设备型号/版本和参数" << true
                                                     << "机型：ZOR-S30  User：1.2  Loader：1.5" << 0 << true;
        QTest::newRow("third attempt, after two reopens")
            << 20 << "固件升级完成，已重新加载设备型号/版本和参数" << true << "机型：ZOR-S30  User：1.2  Loader：1.5"
            << 2 << false;
        QTest::newRow("never") << -1 << "固件升级完成，但设备信息或参数重读失败" << false
                               << "机型/版本：旧版固件兼容模式" << 2 << false;
    }

    void firmwareUpgradeReloadsTheSensor()
    {
        QFETCH(int, silentIdentityReads);
        QFETCH(QString, finalStatus);
        QFETCH(bool, green);
        QFETCH(QString, identityChip);
        QFETCH(int, reopens);
        QFETCH(bool, lateReplies);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        // The warning box of a failed reload is answered here, not by the rig's responder.
        boxes.reset();
        SeenModal warning;
        // The upgrade itself asks the boot mode with the same command: the gate opens only when
        // the worker has its result, before the window gets it.
        auto gate = std::make_shared<IdentityGate>();
        gate->silentLeft = silentIdentityReads;
        sim->setHandler(SimMatch::user(0x42, 0xB003), IdentityGate::handler(gate));
        sim->clearRequests();
        if (lateReplies) {
            // The fifth parameter read's reply leaves only once the window has asked again.
            SimFault late = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03));
            late.skip = 4;
            late.releaseOn = SimMatch::user(0x03);
            sim->addFault(late);
        }
        upgradeFirmwareFrom(firmwarePath);
        auto *worker = win->findChild<BootUpgradeWorker *>();
        QVERIFY(worker);
        auto logAtResult = std::make_shared<std::atomic<qint64>>(0);
        SimulatedSensor *sensor = sim.data();
        connect(worker, &BootUpgradeWorker::resultReady, [gate, logAtResult, sensor, lateReplies] {
            *logAtResult = QFileInfo(Logger::instance().currentFilePath()).size();
            if (lateReplies) {
                // Likewise the reload's first identity reply (the worker's own boot-mode queries,
                // the same command, are over).
                SimFault late = SimFault::make(SimFaultKind::Held, SimMatch::user(0x42, 0xB003));
                late.releaseOn = SimMatch::user(0x42, 0xB003);
                sensor->addFault(late);
            }
            gate->armed = true;
        });
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        if (!green) {
            // Reads and waits of three attempts come before the box: a longer watch than the default.
            onNextModal(
                progressWindow<UpgradeProgressDialog>(),
                [&warning](QWidget *modal) {
                    warning.seen = true;
                    warning.title = modal->windowTitle();
                    auto *box = qobject_cast<QMessageBox *>(modal);
                    if (!box) {
                        modal->close();
                        return;
                    }
                    warning.text = box->text();
                    saveScreenshot(box, QStringLiteral("mainwindow_firmware_reload_failed_box"));
                    box->button(QMessageBox::Ok)->click();
                },
                120000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(status(), finalStatus, 120000);

        const SimState after = sim->state();
        QCOMPARE(after.firmwareWrites, 1);
        QVERIFY(after.firmware == kFirmware);
        QCOMPARE(chip(2)->text(), identityChip);
        QVERIFY(win->centralWidget()->isEnabled());
        QCOMPARE(chip(4)->styleSheet(), green ? QString("color: #107c10; font-weight: 600;")
                                              : QString("color: #c42b1c; font-weight: 600;"));
        const int identityReads = gate->seen;
        const int answeredIdentityReads = gate->answered;
        // The second and third attempts each open the port afresh.
        QCOMPARE(readLog().toUtf8().mid(int(logAtResult->load())).count(QByteArray("通信端口已打开")), reopens);
        if (green) {
            // Every silent read is tried, then the identity is read (its answer may come late on a
            // loaded machine and be asked for again).
            QCOMPARE(identityReads - answeredIdentityReads, silentIdentityReads);
            QVERIFY(answeredIdentityReads >= 1);
            QCOMPARE(registersRead(*sim), parameterRegisters()); // the parameters were read again
            QVERIFY(waitForPolls(3));
        } else {
            QCOMPARE(identityReads, 2 * 5 + 2 * 5 + 2 * 6); // 5, 5 and 6 tries of each form
            QTRY_VERIFY(warning.seen);
            QCOMPARE(warning.title, QString("固件升级完成"));
            QCOMPARE(warning.text, QString("固件升级成功，但重新读取设备型号/版本或参数失败。\n\n"
                                           "设备型号/版本读取失败，已切换到旧版固件兼容模式，参数未重载。"));
            QCOMPARE(countOf(*sim, 0x03), 0);
            QVERIFY(!editor<QWidget>("near_thr")->isEnabled());
            QVERIFY(pollsStayOff());
        }
        QVERIFY(readLog().contains("[upgrade] startUpgrade kind=firmware sourceType=file sourceName=fw.hex"));
        sim->setHandler(SimMatch::user(0x42, 0xB003), {});
    }
};

QTEST_MAIN(TestMainWindowFirmwareUpgrade)
#include "tst_MainWindowFirmwareUpgrade.moc"
