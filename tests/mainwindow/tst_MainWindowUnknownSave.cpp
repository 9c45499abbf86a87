// A save to Flash whose answer came late, was lost or never came (the sensor ignored it): the
// window cannot know whether Flash holds the edits, and says so instead of calling it a failure.
// On the way to an upgrade the discard's read-back finds out, and the box says what it found.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/ParamTable.h"
#include "dialogs/NoWheelDoubleSpinBox.h"

#include <QRegularExpression>

using namespace testkit;

class TestMainWindowUnknownSave : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

    // The edit every case starts from: near_thr 5.000 -> 1.500 in the sensor's RAM, not in Flash.
    NoWheelDoubleSpinBox *editNear()
    {
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        return QTest::qWaitFor([this] { return sim->state().paramRaw("near_thr") == 1500; }, 10000) ? near : nullptr;
    }

    // The save is carried out but answered late (its answers are held until the test lets them
    // go, once the action's attempts have all given up) or not at all, or not carried out nor
    // answered.
    void breakSave(const QString &how)
    {
        const SimFaultKind kind = how == "late"   ? SimFaultKind::Held
                                  : how == "lost" ? SimFaultKind::LostReply
                                  : how == "ignored" ? SimFaultKind::Silent
                                                     : SimFaultKind::Exception;
        SimFault fault = SimFault::make(kind, SimMatch::user(0x42, 0xA000), -1);
        fault.releaseOn = SimMatch::loader(-1); // the test lets them go first
        sim->addFault(fault);
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    // The question after the unknown save does not claim the edits will be lost; the box after
    // the read-back says whether Flash held them, and the panel shows what the sensor holds.
    void unknownSaveBeforeUpgradeSaysWhatWasReadBack_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("save");
        QTest::addColumn<bool>("held"); // whether Flash took the edit
        QTest::newRow("lut: late save") << "lut" << "late" << true;
        QTest::newRow("lut: lost save") << "lut" << "lost" << true;
        QTest::newRow("lut: ignored save") << "lut" << "ignored" << false;
        // The question is the same for both kinds: one firmware row (upgrades take a while).
        QTest::newRow("firmware: late save") << "firmware" << "late" << true;
    }

    void unknownSaveBeforeUpgradeSaysWhatWasReadBack()
    {
        QFETCH(QString, source);
        QFETCH(QString, save);
        QFETCH(bool, held);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editNear();
        QVERIFY(near);
        breakSave(save);
        boxes->answers = {QMessageBox::Yes, QMessageBox::Yes, QMessageBox::Ok};
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_");
        boxes->inspect = [this, tag, save](QMessageBox *box) {
            saveShot(box, QStringLiteral("unknown_save_%1_box%2").arg(tag).arg(boxes->count()));
            // The save has given up: its late answers arrive now, before the discard and read-back.
            if (save == "late" && box->windowTitle() == QStringLiteral("下载到Flash结果未知"))
                sim->releaseHeld();
        };
        if (source == "lut")
            useLutDialog(QStringLiteral("更新"), lutPath);
        else
            upgradeFirmwareFrom(firmwarePath);
        const QString done = source == "lut" ? QStringLiteral("升级完成")
                                             : QStringLiteral("固件升级完成，已重新加载设备型号/版本和参数");
        // The boxes come before the upgrade: they are looked at first.
        QTRY_VERIFY_WITH_TIMEOUT(boxes->count() >= 3 || status() == done, 120000);
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "下载到Flash结果未知", "下载到Flash结果"}));
        const QString asked = boxes->seen[1].text;
        QVERIFY2(asked.contains("修改可能已经保存到 Flash，也可能没有") && asked.endsWith("仍要升级吗？")
                     && !asked.contains("丢弃）") && !asked.contains("失败"),
                 qPrintable(asked));
        const QString found = boxes->seen[2].text;
        if (held) {
            QCOMPARE(boxes->seen[2].icon, QMessageBox::Information);
            QVERIFY2(found.contains("与修改一致，已保存在 Flash 中：近端阈值") && !found.contains("丢弃："),
                     qPrintable(found));
        } else {
            QCOMPARE(boxes->seen[2].icon, QMessageBox::Warning);
            QVERIFY2(found.contains("与修改不一致，没有保存到 Flash，已丢弃：近端阈值"), qPrintable(found));
        }
        QTRY_COMPARE_WITH_TIMEOUT(status(), done, 120000);
        sim->clearFaults();
        const qint64 nearAfter = held ? 1500 : 5000;
        QCOMPARE(sim->state().paramRaw("near_thr"), nearAfter);
        QCOMPARE(sim->state().flashParamRaw("near_thr"), nearAfter);
        QCOMPARE(near->value(), nearAfter / 1000.0);
        QCOMPARE(panelDiffersFromSensor(), QString());
    }

    // Declined after the unknown save: nothing is discarded, the sensor is not touched, and the
    // edit stays marked.
    void declinedAfterUnknownSaveKeepsTheEdit()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editNear();
        QVERIFY(near);
        breakSave("lost");
        boxes->answers = {QMessageBox::Yes, QMessageBox::No};
        sim->clearRequests();
        useLutDialog(QStringLiteral("更新"), lutPath);
        QCOMPARE(boxes->titles(), (QStringList{"参数有未保存修改", "下载到Flash结果未知"}));
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA001)).isEmpty());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY(!progressWindow<UpgradeProgressDialog>());
        QVERIFY2(status().startsWith("下载到Flash结果未知："), qPrintable(status()));
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());
        QVERIFY(near->styleSheet().contains("#e07b00"));
    }

    // The Download button: an unanswered save is said to be of unknown outcome, a refused one a
    // failure.
    void downloadButtonTellsUnknownFromRefused_data()
    {
        QTest::addColumn<QString>("save");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("line");
        QTest::newRow("lost") << "lost" << "下载到Flash结果未知" << "下载到Flash结果未知：";
        QTest::newRow("refused") << "refused" << "下载到Flash失败" << "下载到Flash失败：";
    }

    void downloadButtonTellsUnknownFromRefused()
    {
        QFETCH(QString, save);
        QFETCH(QString, title);
        QFETCH(QString, line);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        auto *near = editNear();
        QVERIFY(near);
        breakSave(save);
        boxes->inspect = [save](QMessageBox *box) { saveShot(box, QStringLiteral("download_button_%1").arg(save)); };
        auto *download = buttonWithText(win.data(), QStringLiteral("下载 ●"));
        QVERIFY(download);
        download->click();
        QTRY_COMPARE(boxes->titles(), QStringList{title});
        QVERIFY2(status().startsWith(line), qPrintable(status()));
        if (save == "lost")
            QVERIFY2(boxes->seen[0].text.contains("无法确定修改是否已保存到 Flash"), qPrintable(boxes->seen[0].text));
        QVERIFY(win->needsSaveBeforeClose());
        QVERIFY(near->styleSheet().contains("#e07b00"));
    }
};

QTEST_MAIN(TestMainWindowUnknownSave)
#include "tst_MainWindowUnknownSave.moc"
