// An upgrade with unsaved parameter edits. The sensor restarts through its bootloader and loads its
// parameters from Flash again, so the window asks first, as on every way that closes the port:
// save, discard (sent to the sensor), or no upgrade. Whatever the answer, the panel shows what the
// sensor holds afterwards.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/ParamTable.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include <QRegularExpression>

#include <memory>

using namespace testkit;

class TestMainWindowUpgradeUnsaved : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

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
    void cleanup() { tearDownUpgradeCase(); }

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
            QVERIFY(chooseOnlineVersion());
        // The online image is downloaded and checked before the question.
        QTRY_COMPARE_WITH_TIMEOUT(boxes->titles(), titles, 60000);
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

    // The discard's read-back before an upgrade and the reload after it, each stopped by the user
    // at its fifth read on a line that loses every second reply; the upgraded sensor holds another
    // 滞后 than before. Every row then shows what the sensor holds or says it was not read, and
    // the upgrade is not said to have reloaded the parameters.
    void stoppedReadsAroundAnUpgradeLeaveRowsNamed()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        auto replies = std::make_shared<int>(0); // counted on the simulator's thread
        const QSet<int> registers = parameterRegisters();
        sim->update([replies, registers](SimState &s) {
            s.replyLost = [replies, registers](const SimRequest &r) {
                const int reg = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
                return r.mode == SimMode::User && r.code == 0x03 && registers.contains(reg) && (*replies)++ % 2 == 1;
            };
        });
        // Stopped when the window's progress line says read 5 is on the line, in each run.
        int pressed = 0;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this, &pressed] {
            auto *stop = win->findChild<QPushButton *>(QStringLiteral("cancelConnectButton"));
            if (!stop || !stop->isVisible() || !stop->isEnabled() ||
                !status().startsWith(QStringLiteral("正在读取设备参数 5/")))
                return;
            if (++pressed == 1) {
                sim->update([](SimState &s) {
                    s.setParamRaw(QStringLiteral("hyst"), 777);
                    s.flash = s.ram;
                });
            }
            QTest::mouseClick(stop, Qt::LeftButton);
        });
        ticker.start();
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        upgradeFirmwareFrom(firmwarePath);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("固件升级完成，但设备信息或参数重读失败"), 120000);
        ticker.stop();
        QCOMPARE(pressed, 2);
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "固件升级完成"}));
        const QString told = boxes->seen.last().text;
        QVERIFY2(told.contains("参数读取已停止"), qPrintable(told));
        QStringList unread;
        for (const ParamDef &def : paramDefinitions()) {
            if (editor<QWidget>(def.key)->toolTip().contains(QStringLiteral("未读取")))
                unread << def.label;
        }
        // Every row but those not read shows the sensor's value, unmarked (its cache equals its
        // Flash), and 下载 is not lit; the rows not read are the ones the box names.
        QCOMPARE(panelDiffersFromSensor(unread.join(QLatin1Char(' '))), QString());
        QVERIFY(unread.contains(findParamDef("hyst")->label));
        QVERIFY(!unread.contains(findParamDef("near_thr")->label));
        for (const QString &label : unread)
            QVERIFY2(told.contains(label), qPrintable(label));
        QVERIFY(!win->needsSaveBeforeClose());
        QCOMPARE(sim->state().paramRaw("near_thr"), 5000);
        saveShot(win.data(), QStringLiteral("mainwindow_upgrade_reads_stopped"));
    }
};

QTEST_MAIN(TestMainWindowUpgradeUnsaved)
#include "tst_MainWindowUpgradeUnsaved.moc"
