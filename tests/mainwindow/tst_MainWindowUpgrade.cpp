// Firmware and LUT upgrades, LUT read-back and the About box, started from the main window's menus
// against the simulated sensor (its bootloader takes the images) and, for online firmware, an
// HTTPS provisioning server on loopback.
#include "mainwindow/DeviceWindowRig.h"
#include "mainwindow/WorkerLifetime.h"

#include "sim/SimModbus.h"

#include "common/Logger.h"
#include "device/BootUpgradeWorker.h"
#include "device/BootloaderSettings.h"
#include "device/IntelHexWriter.h"
#include "dialogs/LutDialog.h"
#include "dialogs/LutReadProgressDialog.h"
#include "dialogs/OnlineFirmwareUpgradeDialog.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "support/DialogTestUtil.h"
#include "support/TestHttpsServer.h"

#include <QAction>
#include <QCryptographicHash>
#include <QMenuBar>
#include <QSslConfiguration>

#include <atomic>
#include <memory>

using namespace testkit;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

const QByteArray kFirmware = pattern(5000, 11);
const QByteArray kLutSeg1 = pattern(3000, 12);
const QByteArray kLutSeg2 = pattern(500, 13);

QString readLog()
{
    QFile f(Logger::instance().currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Silences the sensor's identity reads once armed: the first `silent` of them (-1: all) go
// unanswered, the rest get the sensor's usual answer. Counts what it saw while armed.
struct IdentityGate
{
    std::atomic<bool> armed{false};
    std::atomic<int> silentLeft{0};
    std::atomic<int> seen{0};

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
            }
            return simSubCommand(request, state);
        };
    }
};

// A thread that outlives the wait of the worker clean-up.
class SlowThread : public QThread
{
protected:
    void run() override { QThread::msleep(1500); }
};

} // namespace

class TestMainWindowUpgrade : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QTemporaryDir files;
    QTemporaryDir logDir;
    QString firmwarePath;
    QString lutPath;
    std::unique_ptr<TestCertificates> certs;

    QAction *action(const QString &text)
    {
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    }

    // The upgrade or read-back progress window on screen, if any.
    template <typename T>
    static T *progressWindow()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<T *>(w); d && d->isVisible())
                return d;
        }
        return nullptr;
    }

    template <typename T>
    static void closeProgressWindow()
    {
        if (T *d = progressWindow<T>()) {
            if (QPushButton *close = findButton(d, QStringLiteral("关闭")))
                close->click();
        }
    }

    // Opens the firmware dialog from the menu with the local path typed in and "开始升级" pressed.
    void upgradeFirmwareFrom(const QString &path)
    {
        onNextModal(win.data(), [path](QWidget *modal) {
            auto *dialog = qobject_cast<OnlineFirmwareUpgradeDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            dialog->findChild<QLineEdit *>()->setText(path);
            findButton(dialog, QStringLiteral("开始升级"))->click();
        });
        action(QStringLiteral("固件升级..."))->trigger();
    }

    // Opens the LUT dialog from the menu and presses "更新" with the path, or "读取".
    void useLutDialog(const QString &button, const QString &path = QString())
    {
        onNextModal(win.data(), [button, path](QWidget *modal) {
            auto *dialog = qobject_cast<LutDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            dialog->findChild<QLineEdit *>()->setText(path);
            findButton(dialog, button)->click();
        });
        action(QStringLiteral("LUT 参数..."))->trigger();
    }

    bool pollsStayOff()
    {
        const int before = countOf(*sim, 0x41);
        QTest::qWait(400);
        return countOf(*sim, 0x41) == before;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(files.isValid());
        QVERIFY(logDir.isValid());
        isolateUserState(home);
        applyAppLook();
        qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
        Logger::instance().setLogDirForTesting(logDir.path());
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
        firmwarePath = files.filePath(QStringLiteral("fw.hex"));
        writeIntelHex(firmwarePath, {{0x08000000u, kFirmware}}, 16);
        lutPath = files.filePath(QStringLiteral("lut.hex"));
        writeIntelHex(lutPath, {{0x0800E800u, kLutSeg1}, {0x0801E800u, kLutSeg2}}, 16);
        // No provisioning service unless a test starts one: the version list fails at once.
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
        qputenv("ZOR_PROV_TOKEN", "test-token");
    }

    void init() { setUpCase(); }
    void cleanup()
    {
        closeProgressWindow<UpgradeProgressDialog>();
        closeProgressWindow<LutReadProgressDialog>();
        tearDownCase();
    }

    void nothingStartsWithoutPortOrFile_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("lut");
        QTest::addColumn<QString>("path"); // "<dir>": the folder of the test files
        QTest::addColumn<QString>("text");
        QTest::newRow("firmware, port closed") << false << false << "fw.hex" << "请先打开串口。";
        QTest::newRow("LUT, port closed") << false << true << "lut.hex" << "请先打开串口。";
        QTest::newRow("firmware, empty path") << true << false << "" << "请先选择有效的固件文件。";
        QTest::newRow("firmware, a folder") << true << false << "<dir>" << "请先选择有效的固件文件。";
        QTest::newRow("firmware, missing file") << true << false << "none.hex" << "请先选择有效的固件文件。";
        QTest::newRow("LUT, missing file") << true << true << "none.hex" << "请先选择有效的 LUT 文件。";
        QTest::newRow("LUT, a folder") << true << true << "<dir>" << "请先选择有效的 LUT 文件。";
    }

    void nothingStartsWithoutPortOrFile()
    {
        QFETCH(bool, open);
        QFETCH(bool, lut);
        QFETCH(QString, path);
        QFETCH(QString, text);
        if (open) {
            OPEN_WINDOW();
        } else {
            win.reset(new MainWindow);
            win->show();
        }
        const QString full = path.isEmpty() ? QString() : path == "<dir>" ? files.path() : files.filePath(path);
        sim->clearRequests();
        if (!open) // no dialog opens: the box comes at once
            action(lut ? QStringLiteral("LUT 参数...") : QStringLiteral("固件升级..."))->trigger();
        else if (lut)
            useLutDialog(QStringLiteral("更新"), full);
        else
            upgradeFirmwareFrom(full);

        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("无法升级"));
        QCOMPARE(boxes->seen.at(0).text, text);
        QCOMPARE(boxes->seen.at(0).icon, QMessageBox::Warning);
        QVERIFY(!progressWindow<UpgradeProgressDialog>());
        QVERIFY(win->centralWidget()->isEnabled());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QCOMPARE(sim->state().firmwareWrites + sim->state().lutWrites, 0);
    }

    void lutUpgradeSucceeds()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        useLutDialog(QStringLiteral("更新"), lutPath);
        QVERIFY(!win->centralWidget()->isEnabled()); // busy while the worker runs
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级完成"), 120000);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #107c10; font-weight: 600;"));
        QVERIFY(win->centralWidget()->isEnabled());
        const SimState after = sim->state();
        QCOMPARE(after.lutWrites, 2);
        QVERIFY(after.lut[0] == kLutSeg1);
        QVERIFY(after.lut[1] == kLutSeg2);
        QCOMPARE(after.firmwareWrites, 0);
        QVERIFY(waitForPolls(3)); // polling is back
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        saveShot(progressWindow<UpgradeProgressDialog>(), "mainwindow_lut_upgrade_done");
        QCOMPARE(boxes->count(), 0);
    }

    void firmwareUpgradeReloadsTheSensor_data()
    {
        QTest::addColumn<int>("silentIdentityReads"); // -1: the identity never answers
        QTest::addColumn<QString>("finalStatus");
        QTest::addColumn<bool>("green");
        QTest::addColumn<QString>("identityChip");
        // Each failed attempt sends 5 long and 5 short identity reads.
        QTest::newRow("first attempt") << 0 << "固件升级完成，已重新加载设备型号/版本和参数" << true
                                       << "机型：ZOR-S30  User：1.2  Loader：1.5";
        QTest::newRow("third attempt, after two reopens")
            << 20 << "固件升级完成，已重新加载设备型号/版本和参数" << true << "机型：ZOR-S30  User：1.2  Loader：1.5";
        QTest::newRow("never") << -1 << "固件升级完成，但设备信息或参数重读失败" << false
                               << "机型/版本：旧版固件兼容模式";
    }

    void firmwareUpgradeReloadsTheSensor()
    {
        QFETCH(int, silentIdentityReads);
        QFETCH(QString, finalStatus);
        QFETCH(bool, green);
        QFETCH(QString, identityChip);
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
        upgradeFirmwareFrom(firmwarePath);
        auto *worker = win->findChild<BootUpgradeWorker *>();
        QVERIFY(worker);
        connect(worker, &BootUpgradeWorker::resultReady, [gate] { gate->armed = true; });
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
        if (green) {
            QCOMPARE(identityReads, silentIdentityReads + 1);
            QCOMPARE(countOf(*sim, 0x03), 20); // the parameters were read again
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

    void onlineFirmwareVersionIsInstalled()
    {
        certs.reset(new TestCertificates);
        QVERIFY2(certs->isValid(), qPrintable(certs->errorString()));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
        TestHttpsServer server(certs->serverCert, certs->serverKey);
        QVERIFY(server.listenLocal());
        qputenv("ZOR_PROV_BASE_URL", server.baseUrl().toUtf8());
        const QByteArray base = "/v1/dev/firmware/zor_user";
        server.setRoute(base, TestHttpsServer::ok(R"({"versions":[{"version":"1.2.3","size":5000}]})",
                                                  "application/json"));
        const QByteArray sha = QCryptographicHash::hash(kFirmware, QCryptographicHash::Sha256).toHex();
        server.setRoute(base + "/1.2.3/meta",
                        TestHttpsServer::ok(R"({"size":5000,"sha256":")" + sha + R"(","filename":"zor_user_1.2.3.bin"})",
                                            "application/json"));
        server.setRoute(base + "/1.2.3", TestHttpsServer::ok(kFirmware));

        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        bool chosen = false;
        onNextModal(win.data(), [&chosen](QWidget *modal) {
            QPushButton *online = findButton(modal, QStringLiteral("在线升级"));
            if (online && QTest::qWaitFor([online] { return online->isEnabled(); }, 30000)) {
                chosen = true;
                online->click();
            } else {
                modal->close();
            }
        });
        action(QStringLiteral("固件升级..."))->trigger();
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
        QVERIFY(chosen);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("固件升级完成，已重新加载设备型号/版本和参数"), 120000);
        QVERIFY(sim->state().firmware == kFirmware);
        QVERIFY(readLog().contains("[upgrade] startUpgrade kind=firmware sourceType=online sourceName=zor_user/1.2.3"));
        QCOMPARE(boxes->count(), 0);
    }

    void lutReadBack_data()
    {
        QTest::addColumn<bool>("deviceAnswers");
        QTest::newRow("success") << true;
        QTest::newRow("sensor does not answer") << false;
    }

    void lutReadBack()
    {
        QFETCH(bool, deviceAnswers);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        // The whole LUT from the simulator's own tables, or nothing at all.
        SimulatedSensor::Handler silent = [](const SimRequest &, SimState &) { return SimReply::none(); };
        sim->setHandler(SimMatch::user(0x52), deviceAnswers ? SimulatedSensor::Handler() : silent);
        useLutDialog(QStringLiteral("读取"));
        QVERIFY(progressWindow<LutReadProgressDialog>());
        QVERIFY(!win->centralWidget()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(deviceAnswers ? "LUT 读取完成：" : "LUT 读取失败："), 120000);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #5c5c5c;"));
        QVERIFY(win->centralWidget()->isEnabled());
        if (deviceAnswers) {
            const QString path = status().mid(QStringLiteral("LUT 读取完成：").size());
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
            QVERIFY(QFileInfo(path).fileName().startsWith("lut_"));
            QFile::remove(path);
        } else {
            QVERIFY(status().size() > QStringLiteral("LUT 读取失败：").size());
        }
        sim->setHandler(SimMatch::user(0x52), {});
        QVERIFY(waitForPolls(3)); // polling is back either way
        QCOMPARE(boxes->count(), 0);
    }

    void aboutBox()
    {
        win.reset(new MainWindow);
        win->show();
        action(QStringLiteral("关于 ZOR Controller..."))->trigger();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("关于 ZOR Controller"));
        QCOMPARE(boxes->seen.at(0).text,
                 QString("<h3>ZOR Controller v1.1.0</h3><p>激光位移传感器上位机控制软件</p>"
                         "<p>UI 设计：Windows 11 风格</p><p>基于 Qt 5/6 + QCustomPlot 构建</p>"));
    }

    void workerStillRunningIsDeletedOnlyWhenItEnds()
    {
        QPointer<SlowThread> thread(new SlowThread);
        thread->start();
        retireWorkerThread(thread, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(thread); // not destroyed while running
        QVERIFY(thread->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);

        QPointer<SlowThread> done(new SlowThread);
        done->start();
        QVERIFY(done->wait(10000));
        retireWorkerThread(done, 50);
        QTRY_VERIFY(done.isNull());
    }
};

QTEST_MAIN(TestMainWindowUpgrade)
#include "tst_MainWindowUpgrade.moc"
