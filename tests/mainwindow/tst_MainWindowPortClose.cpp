// Closing the port from the serial strip or the serial settings dialog with unsaved parameters,
// the port the strip shows, and what a closed port resets.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/SerialSettingsDialog.h"
#include "common/PortNames.h"

#include <QAction>

using namespace testkit;

class TestMainWindowPortClose : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QPushButton *stripToggle() { return byAccessibleName<QPushButton>(win.data(), "serial_toggle_strip"); }
    NoWheelComboBox *stripPort() { return byAccessibleName<NoWheelComboBox>(win.data(), "serial_port_strip"); }

    // Presses the settings dialog's open/close button once, then closes the dialog.
    void toggleFromSettingsDialog()
    {
        QTimer::singleShot(50, [] {
            auto *dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            byAccessibleName<QPushButton>(dialog, "serial_toggle")->click();
            dialog->reject();
        });
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == QStringLiteral("串口设置..."))
                a->trigger();
        }
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void closingThePortAsksAboutUnsavedParameters_data()
    {
        QTest::addColumn<bool>("fromDialog");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<qint64>("flashNear");
        QTest::addColumn<qint64>("nearAfterReopen");
        for (bool dialog : {false, true}) {
            const char *via = dialog ? "settings dialog" : "strip";
            QTest::addRow("%s: cancel keeps the port", via) << dialog << int(QMessageBox::Cancel) << false << 5000LL << 0LL;
            QTest::addRow("%s: save, then close", via) << dialog << int(QMessageBox::Yes) << true << 1500LL << 1500LL;
            QTest::addRow("%s: discard, then close", via) << dialog << int(QMessageBox::No) << true << 5000LL << 5000LL;
        }
    }

    void closingThePortAsksAboutUnsavedParameters()
    {
        QFETCH(bool, fromDialog);
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(qint64, flashNear);
        QFETCH(qint64, nearAfterReopen);
        OPEN_WINDOW();
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());

        boxes->answers << QMessageBox::StandardButton(answer);
        if (fromDialog)
            toggleFromSettingsDialog();
        else
            stripToggle()->click();
        QTRY_VERIFY(boxes->count() >= 1);
        QCOMPARE(boxes->seen[0].title, QString("参数有未保存修改"));
        QCOMPARE(chip(0)->text(), closes ? QString("● 未连接") : QString("● 已连接"));
        QCOMPARE(sim->state().flashParamRaw("near_thr"), flashNear);
        if (!closes) {
            QVERIFY(win->needsSaveBeforeClose());
            return;
        }
        // Whatever was chosen, the sensor's cache now matches its Flash: the next connect reads
        // back nothing that a power cycle would lose.
        QCOMPARE(sim->state().paramRaw("near_thr"), flashNear);
        const int boxesBefore = boxes->count();
        stripToggle()->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(sim->portPath()), 30000);
        QCOMPARE(near->value(), nearAfterReopen / 1000.0);
        QVERIFY(!win->needsSaveBeforeClose());
        QCOMPARE(boxes->count(), boxesBefore);
    }

    // Every way that closes the port with values Flash does not hold (the user declined to save, or
    // closed after the save failed) sends the sensor's cache back to its Flash first: the next
    // connect must not read the dropped values back as saved. When that fails too, the user is told.
    void everyWayOutLeavesNoUnsavedValueBehind_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("saveFails");
        QTest::addColumn<bool>("discardFails");
        for (const char *way : {"strip", "settings dialog", "gauge hand-over", "window close"}) {
            QTest::addRow("%s: not saved", way) << QString(way) << false << false;
            QTest::addRow("%s: save failed, closed anyway", way) << QString(way) << true << false;
            QTest::addRow("%s: discard fails", way) << QString(way) << false << true;
        }
        QTest::addRow("window close: save and discard fail") << QString("window close") << true << true;
    }

    void everyWayOutLeavesNoUnsavedValueBehind()
    {
        QFETCH(QString, way);
        QFETCH(bool, saveFails);
        QFETCH(bool, discardFails);
        OPEN_WINDOW();
        const qint64 flashNear = sim->state().flashParamRaw("near_thr");
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        if (saveFails)
            sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA000), -1));
        if (discardFails)
            sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA001), -1));

        // The answers: the gauge first asks whether it may take the port; a failed save shows its
        // warning, and the strip, the dialog and the window then ask whether to close anyway.
        QList<QMessageBox::StandardButton> answers;
        if (way == "gauge hand-over")
            answers << QMessageBox::Yes;
        if (saveFails) {
            answers << QMessageBox::Yes << QMessageBox::Ok;
            if (way != "gauge hand-over")
                answers << QMessageBox::Yes;
        } else {
            answers << QMessageBox::No;
        }
        boxes->answers = answers;
        if (way == "strip")
            stripToggle()->click();
        else if (way == "settings dialog")
            toggleFromSettingsDialog();
        else if (way == "gauge hand-over")
            QVERIFY(win->releasePortToThicknessGauge({sim->portPath()}));
        else
            QVERIFY(win->close());
        QVERIFY(lockFiles(home).isEmpty());
        QCOMPARE(sim->state().flashParamRaw("near_thr"), flashNear);
        QCOMPARE(boxes->count(), answers.size() + (discardFails ? 1 : 0));
        if (discardFails) {
            QCOMPARE(boxes->seen.last().title, QString("丢弃修改失败"));
            QVERIFY2(boxes->seen.last().text.contains("下次连接时它们会显示为已保存的值"),
                     qPrintable(boxes->seen.last().text));
            QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
            // The failure stays on the status line after the port closed: no "closed" or
            // hand-over line takes its place.
            QVERIFY2(status().startsWith("丢弃参数缓存区修改失败："), qPrintable(status()));
            QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
            saveShot(win.data(), QString("mainwindow_discard_failed_%1").arg(way).replace(' ', '_'));
            return;
        }
        QCOMPARE(sim->state().paramRaw("near_thr"), flashNear);

        // Connect again (after closing the window: start the program again) and compare.
        sim->clearFaults();
        if (way == "window close") {
            win.reset();
            OPEN_WINDOW();
        } else {
            stripToggle()->click();
            QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(sim->portPath()), 30000);
        }
        QCOMPARE(editor<NoWheelDoubleSpinBox>("near_thr")->value(), flashNear / 1000.0);
        QVERIFY(!win->needsSaveBeforeClose());
        QCOMPARE(buttonWithText(win.data(), "下载")->isEnabled(), false);
    }

    void stripShowsAndOpensTheRememberedPort()
    {
        OPEN_WINDOW();
        // A pseudo-terminal is not among the listed ports, yet it is the one in use.
        QCOMPARE(stripPort()->currentText(), sim->portPath());
        saveShot(win->findChild<QWidget *>("serialStrip"), "mainwindow_strip_remembered_port");
        stripToggle()->click();
        QCOMPARE(chip(0)->text(), QString("● 未连接"));
        QCOMPARE(stripPort()->currentText(), sim->portPath());
        // Opening the list reads the system's ports again; the remembered one stays listed and shown.
        stripPort()->showPopup();
        QVERIFY(stripPort()->findText(sim->portPath()) >= 0);
        QCOMPARE(stripPort()->currentText(), sim->portPath());
        stripPort()->hidePopup();
        stripToggle()->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(sim->portPath()), 30000);
    }

    // With no port known, 打开 hands over to the settings dialog. When the user opened the port
    // there and closed it again, that was the whole answer: the window does not reopen it.
    void portOpenedAndClosedInTheDialogStaysClosed()
    {
        win.reset(new MainWindow);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.data()));
        stripPort()->clear(); // as on a machine without listed ports
        const QString port = sim->portPath();
        QStringList chipsInDialog;
        QTimer::singleShot(50, [&] {
            auto *dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            auto *ports = byAccessibleName<QComboBox>(dialog, "serial_port");
            ports->insertItem(0, port);
            ports->setCurrentIndex(0);
            auto *toggle = byAccessibleName<QPushButton>(dialog, "serial_toggle");
            toggle->click();
            chipsInDialog << chip(0)->text();
            toggle->click();
            chipsInDialog << chip(0)->text();
            dialog->reject();
        });
        stripToggle()->click();
        QCOMPARE(chipsInDialog, QStringList({"● 已连接", "● 未连接"}));
        QCOMPARE(chip(0)->text(), QString("● 未连接"));
        QCOMPARE(stripToggle()->text(), QString("打开"));
        QCOMPARE(boxes->count(), 0);
    }

    void vanishedRememberedPortIsShownAndNamedInTheError()
    {
        const QString gone = home.path() + "/gone-port";
        saveLastPort(gone, 115200);
        win.reset(new MainWindow);
        win->show();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("打开串口失败"));
        QVERIFY2(boxes->seen[0].text.contains(gone), qPrintable(boxes->seen[0].text));
        QVERIFY2(status().contains(gone), qPrintable(status()));
        // The strip shows the port that was tried, and every listed port stays choosable after it.
        QCOMPARE(stripPort()->currentText(), gone);
        QStringList items;
        for (int i = 0; i < stripPort()->count(); ++i)
            items << stripPort()->itemText(i);
        QStringList listed = availablePortNames();
        QCOMPARE(items, listed.isEmpty() ? QStringList{gone} : QStringList{gone} + listed);

        stripToggle()->click();
        QTRY_COMPARE(boxes->count(), 2);
        QVERIFY2(boxes->seen[1].text.contains(gone), qPrintable(boxes->seen[1].text));
    }

    void closingThePortResetsTheLutState()
    {
        serveLutHealth(*sim, healthRecord(0x87654321u, 1, -1, -1, 0x03)); // a broken table
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: 异常"));
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("设备 LUT 异常"));
        stripToggle()->click();
        QCOMPARE(chip(3)->text(), QString("LUT: --"));
        // A new connection warns again, once.
        stripToggle()->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(sim->portPath()), 30000);
        QTRY_COMPARE(boxes->count(), 2);
        QCOMPARE(boxes->seen[1].title, QString("设备 LUT 异常"));
    }
};

QTEST_MAIN(TestMainWindowPortClose)
#include "tst_MainWindowPortClose.moc"
