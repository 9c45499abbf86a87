// An upgrade with unsaved parameter edits. The sensor restarts through its bootloader and loads its
// parameters from Flash again, so the window asks first, as on every way that closes the port:
// save, discard (sent to the sensor), or no upgrade. Whatever the answer, the panel shows what the
// sensor holds afterwards.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/ParamTable.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "support/TestHttpsServer.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSpinBox>
#include <QSslConfiguration>

#include <memory>

using namespace testkit;

class TestMainWindowUpgradeUnsaved : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

    std::unique_ptr<TestCertificates> certs;
    std::unique_ptr<TestHttpsServer> server;

    // The provisioning service with firmware 1.2.3.
    bool serveFirmwareOnline()
    {
        certs.reset(new TestCertificates);
        if (!certs->isValid())
            return false;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
        server.reset(new TestHttpsServer(certs->serverCert, certs->serverKey));
        if (!server->listenLocal())
            return false;
        qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8());
        const QByteArray base = "/v1/dev/firmware/zor_user";
        server->setRoute(base, TestHttpsServer::ok(R"({"versions":[{"version":"1.2.3","size":5000}]})",
                                                   "application/json"));
        const QByteArray sha = QCryptographicHash::hash(kFirmware, QCryptographicHash::Sha256).toHex();
        server->setRoute(base + "/1.2.3/meta",
                         TestHttpsServer::ok(R"({"size":5000,"sha256":")" + sha + R"(","filename":"zor_user_1.2.3.bin"})",
                                             "application/json"));
        server->setRoute(base + "/1.2.3", TestHttpsServer::ok(kFirmware));
        return true;
    }

    void upgradeFirmwareOnline()
    {
        onNextModal(win.data(), [](QWidget *modal) {
            QPushButton *online = findButton(modal, QStringLiteral("在线升级"));
            if (online && QTest::qWaitFor([online] { return online->isEnabled(); }, 30000))
                online->click();
            else
                modal->close();
        });
        action(QStringLiteral("固件升级..."))->trigger();
    }

    // The keys whose editor does not show the value in the sensor's RAM cache, or is marked.
    QString panelDiffersFromSensor()
    {
        const SimState s = sim->state();
        QStringList differ;
        for (const ParamDef &def : paramDefinitions()) {
            const QVariant shown = def.toDisplayValue(s.paramRaw(def.key));
            bool same = false;
            if (auto *combo = editor<QComboBox>(def.key))
                same = combo->currentIndex() == shown.toInt();
            else if (auto *milli = editor<QDoubleSpinBox>(def.key))
                same = qFuzzyCompare(milli->value() + 1.0, shown.toDouble() + 1.0);
            else if (auto *spin = editor<QSpinBox>(def.key))
                same = spin->value() == shown.toLongLong();
            const QString look = editor<QWidget>(def.key)->styleSheet();
            if (!same || look.contains("#e07b00") || look.contains("#c42b1c"))
                differ << def.key;
        }
        if (win->needsSaveBeforeClose())
            differ << QStringLiteral("(unsaved)");
        return differ.join(QLatin1Char(' '));
    }

    // Where the upgrade's first request stands in the log: the first that is neither a debug poll
    // nor the save or the discard of the parameter cache.
    static int firstUpgradeRequest(const QVector<SimRequest> &log)
    {
        for (int i = 0; i < log.size(); ++i) {
            const SimRequest &r = log[i];
            const bool cacheAction = r.mode == SimMode::User && r.code == 0x42 && (r.sub == 0xA000 || r.sub == 0xA001);
            if (!cacheAction && !(r.mode == SimMode::User && r.code == 0x41))
                return i;
        }
        return -1;
    }

    static int indexOfDiscard(const QVector<SimRequest> &log)
    {
        for (int i = 0; i < log.size(); ++i) {
            if (SimMatch::user(0x42, 0xA001).matches(log[i]))
                return i;
        }
        return -1;
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup()
    {
        tearDownUpgradeCase();
        server.reset();
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
    }

    void upgradeAsksAboutUnsavedEdits_data()
    {
        QTest::addColumn<QString>("source"); // "lut", "firmware" or "online"
        QTest::addColumn<QString>("answer"); // how the question and what follows it are answered
        QTest::addColumn<bool>("upgrades");
        QTest::addColumn<qint64>("nearAfter"); // in the sensor's RAM and Flash, and on the panel
        for (const char *source : {"lut", "firmware"}) {
            QTest::addRow("%s: cancel", source) << source << "cancel" << false << 1500LL;
            QTest::addRow("%s: save", source) << source << "save" << true << 1500LL;
            QTest::addRow("%s: discard", source) << source << "discard" << true << 5000LL;
            QTest::addRow("%s: save fails, stop", source) << source << "save fails, stop" << false << 1500LL;
            QTest::addRow("%s: discard fails", source) << source << "discard fails" << false << 1500LL;
        }
        // The same question for the online source; a failed save that the user lets pass ends as a
        // discard (shown once: the upgrades take a while).
        QTest::newRow("online: discard") << "online" << "discard" << true << 5000LL;
        QTest::newRow("lut: save fails, upgrade anyway") << "lut" << "save fails, go on" << true << 5000LL;
    }

    void upgradeAsksAboutUnsavedEdits()
    {
        QFETCH(QString, source);
        QFETCH(QString, answer);
        QFETCH(bool, upgrades);
        QFETCH(qint64, nearAfter);
        if (source == "online")
            QVERIFY(serveFirmwareOnline());
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        const qint64 flashNear = sim->state().flashParamRaw("near_thr");
        QCOMPARE(flashNear, 5000LL);
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());

        QList<QMessageBox::StandardButton> answers;
        QStringList titles{"参数有未保存修改"};
        if (answer == "cancel") {
            answers << QMessageBox::Cancel;
        } else if (answer == "save") {
            answers << QMessageBox::Yes << QMessageBox::Ok;
            titles << "下载到Flash完成";
        } else if (answer == "discard") {
            answers << QMessageBox::No;
        } else if (answer.startsWith("save fails")) {
            sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA000), -1));
            answers << QMessageBox::Yes << QMessageBox::Ok
                    << (answer.endsWith("go on") ? QMessageBox::Yes : QMessageBox::No);
            titles << "下载到Flash失败" << "保存失败";
        } else {
            sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA001), -1));
            answers << QMessageBox::No << QMessageBox::Ok;
            titles << "丢弃修改失败";
        }
        boxes->answers = answers;
        sim->clearRequests();
        if (source == "lut")
            useLutDialog(QStringLiteral("更新"), lutPath);
        else if (source == "firmware")
            upgradeFirmwareFrom(firmwarePath);
        else
            upgradeFirmwareOnline();
        QCOMPARE(boxes->titles(), titles);
        QVERIFY2(boxes->seen[0].text.contains("升级时设备会重启"), qPrintable(boxes->seen[0].text));

        const QString done = source == "lut" ? QStringLiteral("升级完成")
                                             : QStringLiteral("固件升级完成，已重新加载设备型号/版本和参数");
        if (upgrades) {
            QTRY_COMPARE_WITH_TIMEOUT(status(), done, 120000);
            QCOMPARE(boxes->count(), titles.size());
            if (source == "lut")
                QCOMPARE(sim->state().lutWrites, 2);
            else
                QVERIFY(sim->state().firmware == kFirmware);
            const QVector<SimRequest> log = sim->requests();
            const int discard = indexOfDiscard(log);
            if (nearAfter == flashNear) // the discard reached the sensor before the upgrade began
                QVERIFY2(discard >= 0 && discard < firstUpgradeRequest(log),
                         qPrintable(QString("%1 %2").arg(discard).arg(firstUpgradeRequest(log))));
            else
                QCOMPARE(discard, -1);
        } else {
            QVERIFY(!progressWindow<UpgradeProgressDialog>());
            QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
            QCOMPARE(sim->state().lutWrites + sim->state().firmwareWrites, 0);
            QVERIFY(win->centralWidget()->isEnabled());
            if (answer == "discard fails") {
                // The failure stays on the status line; the box says that nothing was upgraded.
                QVERIFY2(status().startsWith("丢弃参数缓存区修改失败："), qPrintable(status()));
                QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
                QVERIFY2(boxes->seen.last().text.contains("升级已取消"), qPrintable(boxes->seen.last().text));
            }
            // Nothing was lost: the edit is still in the sensor's cache and marked on the panel.
            QVERIFY(win->needsSaveBeforeClose());
            QVERIFY(near->styleSheet().contains("#e07b00"));
        }
        QCOMPARE(sim->state().paramRaw("near_thr"), nearAfter);
        QCOMPARE(near->value(), nearAfter / 1000.0);
        if (upgrades) {
            QCOMPARE(sim->state().flashParamRaw("near_thr"), nearAfter);
            QCOMPARE(panelDiffersFromSensor(), QString());
            saveShot(win.data(), QString("mainwindow_upgrade_unsaved_%1").arg(QTest::currentDataTag())
                                     .replace(QRegularExpression("[^a-z]+"), "_"));
        }
    }

    // A save or a discard that the sensor carried out but whose answer came too late or never:
    // the window reads the values back and the panel shows what the sensor holds, whatever it
    // concluded from the missing answer.
    void unansweredSaveOrDiscardLeavesThePanelTrue_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("sub");      // 0xA000 save, 0xA001 discard
        QTest::addColumn<bool>("late");    // else lost
        QTest::addColumn<qint64>("nearAfter");
        for (const char *source : {"lut", "firmware"}) {
            QTest::addRow("%s: late save", source) << source << 0xA000 << true << 1500LL;
            QTest::addRow("%s: lost save", source) << source << 0xA000 << false << 1500LL;
            QTest::addRow("%s: late discard", source) << source << 0xA001 << true << 5000LL;
            QTest::addRow("%s: lost discard", source) << source << 0xA001 << false << 5000LL;
        }
    }

    void unansweredSaveOrDiscardLeavesThePanelTrue()
    {
        QFETCH(QString, source);
        QFETCH(int, sub);
        QFETCH(bool, late);
        QFETCH(qint64, nearAfter);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);

        SimFault fault = SimFault::make(late ? SimFaultKind::Delay : SimFaultKind::LostReply, SimMatch::user(0x42, sub), -1);
        fault.pauseMs = 1500;
        sim->addFault(fault);
        const bool save = sub == 0xA000;
        // Save: it "fails", and the user lets the upgrade go on (the rest is discarded). Discard.
        boxes->answers = save ? QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Yes}
                              : QList<QMessageBox::StandardButton>{QMessageBox::No};
        if (source == "lut")
            useLutDialog(QStringLiteral("更新"), lutPath);
        else
            upgradeFirmwareFrom(firmwarePath);
        const QString done = source == "lut" ? QStringLiteral("升级完成")
                                             : QStringLiteral("固件升级完成，已重新加载设备型号/版本和参数");
        QTRY_COMPARE_WITH_TIMEOUT(status(), done, 120000);
        const QStringList titles = save ? QStringList{"参数有未保存修改", "下载到Flash失败", "保存失败"}
                                        : QStringList{"参数有未保存修改"};
        QCOMPARE(boxes->titles(), titles);
        sim->clearFaults();
        QCOMPARE(sim->state().paramRaw("near_thr"), nearAfter);
        QCOMPARE(sim->state().flashParamRaw("near_thr"), nearAfter);
        QCOMPARE(near->value(), nearAfter / 1000.0);
        QCOMPARE(panelDiffersFromSensor(), QString());
    }

    // A discard that fails leaves a red line; the debug polling's report that it works again does
    // not replace it while the edits it speaks of are still in the sensor.
    void failedDiscardLineOutlastsPollRecovery()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA001), -1));
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        useLutDialog(QStringLiteral("更新"), lutPath);
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "丢弃修改失败"}));
        const QString line = status();
        QVERIFY2(line.startsWith("丢弃参数缓存区修改失败："), qPrintable(line));

        // Polls fail for a while, then work again.
        QVERIFY(waitForPolls(1));
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x41), 4));
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("串口已打开，但通信"), 20000);
        QVERIFY(waitForPolls(3));
        QTRY_COMPARE_WITH_TIMEOUT(status(), line, 10000);
        QVERIFY(waitForPolls(3));
        QCOMPARE(status(), line);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QVERIFY(win->needsSaveBeforeClose());

        // Once the edit is gone (written back by hand), the line has nothing left to say.
        sim->clearFaults();
        typeInto(near, "5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 5000);
        QVERIFY(!win->needsSaveBeforeClose());
        QVERIFY(status() != line);
    }

    // A file that cannot be sent is refused before the question: nothing is discarded for it.
    void unusableLutFileIsRefusedBeforeTheQuestion()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        const QString empty = files.filePath(QStringLiteral("出厂表_v2.hex"));
        QFile f(empty);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(":00000001FF\n");
        f.close();
        sim->clearRequests();
        useLutDialog(QStringLiteral("更新"), empty);
        QCOMPARE(boxes->titles(), QStringList{"无法升级"});
        QCOMPARE(boxes->seen[0].text, QString("出厂表_v2.hex 无有效数据"));
        QCOMPARE(status(), QString("升级失败：出厂表_v2.hex 无有效数据"));
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA001)).isEmpty());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY(win->needsSaveBeforeClose());
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
    }
};

QTEST_MAIN(TestMainWindowUpgradeUnsaved)
#include "tst_MainWindowUpgradeUnsaved.moc"
