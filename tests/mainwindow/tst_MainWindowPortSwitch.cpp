// The main window's port: the settings dialog closing and opening it, a port without a sensor, and
// closing the window with a port open, unsaved edits or polling.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "dialogs/SerialSettingsDialog.h"
#include "sim/SimModbus.h"

#include <QAction>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSerialPort>
#include <QStatusBar>

using namespace testkit;

class TestMainWindowPortSwitch : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    // The dialog's open button closes and opens the port; its line after the open says what the
    // main window's chip and status line say about the sensor behind it.
    void settingsDialogClosesAndOpensThePort_data()
    {
        QTest::addColumn<int>("fault"); // 0: none, 1: identity never answered, 2: every parameter read refused
        QTest::addColumn<QString>("line"); // %1: the port
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("chipText");
        // The third row's line has no %1, so the `line.arg(...)` in the comparison leaves it as it
        // is; Qt warns about the missing placeholder but returns the string unchanged.
        QTest::newRow("sensor answers") << 0 << "串口已打开：%1 @ 115200" << true << "● 已连接";
        QTest::newRow("old firmware") << 1 << "串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级" << true
                                      << "● 已连接";
        QTest::newRow("parameters unreadable") << 2 << "串口已打开，但部分参数读取失败" << false << "● 已连接";
    }

    // A 50 ms single shot drives the modal dialog. It fires inside the dialog's own event loop,
    // which starts when `settings->trigger()` is called, and `trigger()` returns only after the
    // lambda calls `accept()`. So the captured locals are filled in before the comparisons read
    // them.
    void settingsDialogClosesAndOpensThePort()
    {
        QFETCH(int, fault);
        QFETCH(QString, line);
        QFETCH(bool, ok);
        QFETCH(QString, chipText);
        OPEN_WINDOW();
        QStringList seenStatus;
        QString lineStyle;
        QString dialogPort;
        QTimer::singleShot(50, [&] {
            auto *dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            dialogPort = dialog->selectedPort();
            auto *toggle = byAccessibleName<QPushButton>(dialog, "serial_toggle");
            // The dialog's status line is taken to be its last QLabel child, so this depends on
            // the order in which the dialog creates its labels.
            auto *statusLine = dialog->findChildren<QLabel *>().last();
            toggle->click(); // closes
            seenStatus << toggle->text() << statusLine->text();
            // Clearing the recorded requests between the close and the reopen leaves
            // `registersRead` at the end with only the reads of the second open.
            sim->clearRequests();
            // The fault is added only after the port has closed, so the first open stays untouched
            // and only the reopen meets it.
            if (fault == 1)
                sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1));
            else if (fault == 2)
                sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x03), -1));
            toggle->click(); // opens again, with the dialog's values
            seenStatus << toggle->text() << statusLine->text();
            lineStyle = statusLine->styleSheet();
            if (fault)
                saveShot(dialog, QStringLiteral("serial_settings_open_fault_%1").arg(fault));
            dialog->accept();
        });
        QAction *settings = nullptr;
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == QStringLiteral("串口设置..."))
                settings = a;
        }
        QVERIFY(settings);
        settings->trigger();
        QCOMPARE(dialogPort, sim->portPath());
        // Expected order: after the close the button reads 打开 and the line reads 串口已关闭; after the
        // reopen the button reads 关闭 and the line is the row's text with the port filled in.
        QCOMPARE(seenStatus, QStringList({"打开", "串口已关闭", "关闭", line.arg(sim->portPath())}));
        // The line is green for the rows marked ok and red for the unreadable-parameters row.
        QCOMPARE(lineStyle, ok ? QString("color: #107c10; padding: 2px 4px;") : QString("color: #c42b1c; padding: 2px 4px;"));
        QCOMPARE(chip(0)->text(), chipText);
        // Whatever the fault, accepting the dialog leaves the settings-updated line on the main
        // status line.
        QCOMPARE(status(), QString("串口设置已更新：%1 @ 115200").arg(sim->portPath()));
        // Only a clean open is expected to read exactly the parameter registers, no more and no
        // fewer.
        if (fault == 0)
            QCOMPARE(registersRead(*sim), parameterRegisters());
    }

    // A port with nothing on it, opened from the serial settings dialog: the probe for a sensor
    // takes seconds, and all the while the windows repaint and show its steps; afterwards the
    // chip does not claim a connection, and the port that worked before stays the remembered one.
    void portWithoutSensorKeepsTheWindowAlive()
    {
        // With the production limits the probe takes its real length, so the 20 ms ticker has time
        // to count ten or more turns.
        useProductionConnectLimits();
        // Every request goes unanswered, so nothing on this port ever replies.
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
        win.reset(new MainWindow);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.data()));
        // The remembered port is set to another path before switching to the simulator's port. The
        // check on `serial/last_port` at the end shows that a port without a sensor does not
        // replace it.
        saveLastPort(QStringLiteral("/dev/ttyUSB7"), 115200);
        win->onSerialPortComboChanged(sim->portPath());

        const QString compat =
            QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(sim->portPath());
        int turnsWhileProbing = 0;
        QSet<QString> dialogLook; // toggle text, enabled, status line, seen while probing
        QTimer ticker;
        ticker.setInterval(20);
        // Only ticks whose status line shows a probe step are counted. Each one is a return to the
        // event loop during the probe, which is how the test shows the loop stayed free.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const QString line = status();
            if (!line.contains(QStringLiteral("正在读取设备信息")) && !line.startsWith(QStringLiteral("设备无响应")))
                return;
            ++turnsWhileProbing;
            if (auto *dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget())) {
                auto *toggle = byAccessibleName<QPushButton>(dialog, "serial_toggle");
                // `QString::arg` has no bool overload, so `isEnabled()` arrives as an int and the
                // enabled state reads as "1" in the expected strings.
                dialogLook << QStringLiteral("%1 %2 %3")
                                  .arg(toggle->text())
                                  .arg(toggle->isEnabled())
                                  .arg(dialog->findChildren<QLabel *>().last()->text());
                // The screenshot is taken when the third distinct look of the dialog is first
                // seen.
                if (dialogLook.size() == 3)
                    saveShot(dialog, "serial_settings_while_probing");
            }
        });
        ticker.start();
        QString dialogAfter;
        QString dialogAfterStyle;
        QTimer::singleShot(50, [&] {
            auto *dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // This click opens the port and returns only once the probe has given up. The label
            // read right after it is therefore the final result, not a probe step.
            byAccessibleName<QPushButton>(dialog, "serial_toggle")->click();
            QLabel *line = dialog->findChildren<QLabel *>().last();
            dialogAfter = line->text();
            dialogAfterStyle = line->styleSheet();
            saveShot(dialog, "serial_settings_after_unanswered_probe");
            dialog->reject();
        });
        QElapsedTimer clock;
        clock.start();
        // This call runs the dialog modally and returns after the lambda's `reject()`. The elapsed
        // time measured around it is the probe's duration.
        win->showSerialSettingsDialog();
        ticker.stop();
        const qint64 probeMs = clock.elapsed();

        // When the identity query goes unanswered, the window falls back to the old-firmware
        // compatibility line instead of reporting failure.
        QCOMPARE(status(), compat);
        // About one turn per tick: the loop was free the whole time.
        QVERIFY2(turnsWhileProbing >= 10, qPrintable(QString("%1 turns in %2 ms").arg(turnsWhileProbing).arg(probeMs)));
        QVERIFY2(dialogLook.contains(QStringLiteral("取消连接 1 串口已打开：%1，正在读取设备信息...").arg(sim->portPath())),
                 qPrintable(QStringList(dialogLook.values()).join(" | ")));
        QVERIFY2(dialogLook.contains(QStringLiteral("取消连接 1 设备无响应，尝试从高速采集波特率 230400 恢复...")),
                 qPrintable(QStringList(dialogLook.values()).join(" | ")));
        // The dialog says what the chip says: nothing answered.
        QCOMPARE(dialogAfter, QString("串口已打开：%1 @ 115200，但设备无应答").arg(sim->portPath()));
        QCOMPARE(dialogAfterStyle, QString("color: #c42b1c; padding: 2px 4px;"));
        QCOMPARE(chip(0)->text(), QString("● 无应答"));
        QCOMPARE(chip(2)->text(), QString("机型/版本：旧版固件兼容模式"));
        QCOMPARE(QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).value("serial/last_port").toString(),
                 QString("/dev/ttyUSB7"));
        saveShot(win.data(), "mainwindow_port_without_sensor");
    }

    // Closing the port after a save, or with a sensor whose values are not the defaults: the
    // closed panel shows the defaults, with nothing marked unsaved.
    void closedPortShowsNoUnsavedMarkers()
    {
        // A non-default `far_thr` is set in the sensor before connecting. The closed panel must
        // still show plain defaults, not a difference marked against it.
        sim->update([](SimState &s) { s.setParamRaw("far_thr", 7000); });
        OPEN_WINDOW();
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        boxes->answers = {QMessageBox::Ok};
        // While edits are unsaved the download button carries a dot; after the save it reads 下载
        // again and is disabled once the port closes.
        buttonWithText(win.data(), "下载 ●")->click();
        QCOMPARE(boxes->titles(), QStringList{"下载到Flash完成"});
        win->toggleSerialPort();
        QTRY_COMPARE(chip(0)->text(), QString("● 未连接"));
        QStringList marked;
        for (const ParamDef &def : paramDefinitions()) {
            QWidget *w = editor<QWidget>(def.key);
            // An editor counts as marked if its style sheet carries the orange colour or it has
            // any tooltip.
            if (w->styleSheet().contains("#e07b00") || !w->toolTip().isEmpty())
                marked << def.key;
        }
        QVERIFY2(marked.isEmpty(), qPrintable(marked.join(' ')));
        QCOMPARE(buttonWithText(win.data(), "下载")->isEnabled(), false);
    }

    void closeWithUnsavedParameters_data()
    {
        // Answers are queued in order, and each message box that appears takes the next one.
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("downloadFails");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<qint64>("flashNear");
        QTest::addColumn<QStringList>("titles");
        const QString ask = QStringLiteral("参数有未保存修改");
        QTest::newRow("cancel keeps the window") << QList<int>{QMessageBox::Cancel} << false << false << 5000LL
                                                 << QStringList{ask};
        QTest::newRow("no closes without saving") << QList<int>{QMessageBox::No} << false << true << 5000LL
                                                  << QStringList{ask};
        QTest::newRow("yes saves, then closes") << QList<int>{QMessageBox::Yes, QMessageBox::Ok} << false << true
                                                << 1500LL << QStringList{ask, "下载到Flash完成"};
        // Yes starts the save, Ok dismisses the failure warning, and No declines to close anyway,
        // so the window stays and Flash keeps 5000.
        QTest::newRow("failed save, stay") << QList<int>{QMessageBox::Yes, QMessageBox::Ok, QMessageBox::No} << true
                                           << false << 5000LL << QStringList{ask, "下载到Flash失败", "保存失败"};
        QTest::newRow("failed save, close anyway") << QList<int>{QMessageBox::Yes, QMessageBox::Ok, QMessageBox::Yes}
                                                   << true << true << 5000LL
                                                   << QStringList{ask, "下载到Flash失败", "保存失败"};
    }

    void closeWithUnsavedParameters()
    {
        QFETCH(QList<int>, answers);
        QFETCH(bool, downloadFails);
        QFETCH(bool, closes);
        QFETCH(qint64, flashNear);
        QFETCH(QStringList, titles);
        OPEN_WINDOW();
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        if (downloadFails)
            sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA000), -1));

        for (int a : answers)
            boxes->answers << QMessageBox::StandardButton(a);
        // `close()` returns false when the user cancels or declines, and true when the window
        // actually closed.
        QCOMPARE(win->close(), closes);
        QCOMPARE(boxes->titles(), titles);
        QCOMPARE(boxes->seen[0].text,
                 QString("参数缓存区有未保存到 Flash 的修改，关闭后断电将丢失。\n\n是否现在下载到 Flash？"));
        QCOMPARE(sim->state().flashParamRaw("near_thr"), flashNear);
        QCOMPARE(win->isVisible(), !closes);
        // Lock files disappear exactly when the window closed, and stay while it remains open.
        QCOMPARE(lockFiles(home).isEmpty(), closes);
        if (!closes)
            QCOMPARE(chip(0)->text(), QString("● 已连接"));
    }

    void closingWhilePolling_data()
    {
        QTest::addColumn<bool>("viaClose");
        QTest::newRow("close, then destroy") << true;
        QTest::newRow("destroy while polling") << false;
    }

    void closingWhilePolling()
    {
        QFETCH(bool, viaClose);
        OPEN_WINDOW();
        // Waiting for three polls makes sure polling is running when the window goes away.
        QVERIFY(waitForPolls(3));
        if (viaClose) {
            QVERIFY(win->close());
            QVERIFY(lockFiles(home).isEmpty());
        }
        // In the "destroy while polling" row this reset is the only teardown, so the destructor
        // must stop the polling and release the port by itself.
        win.reset();
        QVERIFY(lockFiles(home).isEmpty());
        QCOMPARE(boxes->count(), 0);
        // The port can be opened again at once.
        QSerialPort port;
        port.setPortName(sim->portPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
    }
};

// QTEST_MAIN supplies `main`, creating the application object and running the slots in declaration
// order, each between `init` and `cleanup`.
QTEST_MAIN(TestMainWindowPortSwitch)
#include "tst_MainWindowPortSwitch.moc"
