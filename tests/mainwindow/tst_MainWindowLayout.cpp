// The main window without a sensor: layout, menus, chips, full screen and the live LUT alarm.
#include "mainwindow/MainWindow.h"
#include "mainwindow/MainWindowTestKit.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QAction>
#include <QMenuBar>
#include <QTabWidget>
#include <QtTest>

using namespace testkit;

namespace {
// Builds one debug frame with fixed fit values and a flat 512-sample waveform of 100 with a single
// peak of 3000 at index 250; only pos_lut changes between calls, so the tests steer the LUT chip
// through that one field.
DebugFrameInfo frameWithPosLut(qint32 posLut)
{
    DebugFrameInfo f;
    f.xc = 250.5;
    f.y_fit_xc = 1800.25;
    f.pos_lut = posLut;
    f.sens = 12;
    f.aese = -3;
    f.waveform = QVector<double>(512, 100.0);
    f.waveform[250] = 3000.0;
    return f;
}

// Calls the window's onDebugFrameReceived slot by name with a direct connection, so each frame is
// handled before the loop goes on and every check after a deliver sees the chip as it stands.
void deliver(MainWindow &w, qint32 posLut, int times)
{
    for (int i = 0; i < times; ++i)
        QMetaObject::invokeMethod(&w, "onDebugFrameReceived", Qt::DirectConnection,
                                  Q_ARG(DebugFrameInfo, frameWithPosLut(posLut)));
}
} // namespace

// Holds the suite's user state through isolateUserState, so settings and the saved port path
// written by the cases live under this directory.
class TestMainWindowLayout : public QObject
{
    Q_OBJECT
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        isolateUserState(home);
        applyAppLook();
        // Registers DebugFrameInfo under the name that deliver's Q_ARG passes to invokeMethod.
        qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
    }

    void init()
    {
        // Each case starts with the settings cleared: no saved port, so MainWindow opens nothing
        // by itself unless a case saves one first, as savedPortWithoutBaudShowsUnopenedPort does.
        QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
    }

    void widgetTreeAndInitialState()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        QCOMPARE(w.windowTitle(), QString("ZOR Controller v1.1.0"));
        for (const char *name : {"mainCentral", "mainLeftPanel", "serialStrip", "mainRightPanel", "paramsPanel"})
            QVERIFY2(w.findChild<QWidget *>(name), name);
        // The left panel width and the serial strip height are checked as exact pixel sizes, so a
        // layout change that moves them fails here.
        QCOMPARE(w.findChild<QWidget *>("mainLeftPanel")->width(), 330);
        QCOMPARE(w.findChild<QWidget *>("serialStrip")->height(), 34);

        auto *tabs = w.findChild<QTabWidget *>();
        QVERIFY(tabs);
        QCOMPARE(tabs->tabText(0), QString("参数"));
        QCOMPARE(tabs->tabText(1), QString("LUT参数"));

        const QList<QLabel *> chips = statusChips(&w);
        QCOMPARE(chips.size(), 5);
        QCOMPARE(chips[0]->text(), QString("● 未连接"));
        QCOMPARE(chips[1]->text(), QString("串口: 未配置"));
        QCOMPARE(chips[2]->text(), QString("机型/版本：--"));
        QCOMPARE(chips[3]->text(), QString("LUT: --"));
        QCOMPARE(chips[4]->text(), QString("就绪"));
        QCOMPARE(chips[4]->styleSheet(), QString("color: #5c5c5c;"));

        auto *toggle = byAccessibleName<QPushButton>(&w, "serial_toggle_strip");
        QVERIFY(toggle);
        QCOMPARE(toggle->text(), QString("打开"));
        QCOMPARE(toggle->property("role").toString(), QString("connect"));
        auto *baud = byAccessibleName<NoWheelComboBox>(&w, "serial_baud_strip");
        QVERIFY(baud && baud->isEnabled());
        // The baud combo offers 13 rates and starts on 115200 with no saved setting.
        QCOMPARE(baud->count(), 13);
        QCOMPARE(baud->currentText(), QString("115200"));
        QVERIFY(byAccessibleName<NoWheelComboBox>(&w, "serial_port_strip"));

        // 20 editors with their labels, all disabled until a sensor is connected.
        const QStringList keys = {"near_thr", "far_thr", "fgs2_base", "fgs2_tol", "sample_idx", "avg_idx",
                                  "input_filter_ms", "hyst", "polarity", "alarm_mode", "hold_cycles", "display_on",
                                  "ext_input_idx", "teach_mode_idx", "sensitivity_idx", "laser_level_idx",
                                  "wave_pick_idx", "wave_thr_idx", "noise_k_idx", "zero_display"};
        for (const QString &key : keys) {
            QWidget *editor = byAccessibleName<QWidget>(&w, key);
            QVERIFY2(editor, qPrintable(key));
            QVERIFY2(!editor->isEnabled(), qPrintable(key));
            QVERIFY2(byAccessibleName<QLabel>(&w, key + "_label"), qPrintable(key));
        }
        auto *near = byAccessibleName<NoWheelDoubleSpinBox>(&w, "near_thr");
        QVERIFY(near);
        // The C locale keeps the decimal point a '.', so "5.000 mm" compares the same on any
        // system locale.
        QCOMPARE(near->text(), QString("5.000 mm"));
        QCOMPARE(near->locale(), QLocale::c());
        QCOMPARE(byAccessibleName<NoWheelSpinBox>(&w, "input_filter_ms")->suffix(), QString(" ms"));
        QCOMPARE(byAccessibleName<NoWheelComboBox>(&w, "teach_mode_idx")->currentText(), QString("2点示教"));
        for (const QString &text : {QString("下载"), QString("重载"), QString("初始化")}) {
            QPushButton *b = buttonWithText(&w, text);
            QVERIFY2(b && !b->isEnabled(), qPrintable(text));
        }
        saveShot(&w, "mainwindow_closed");
    }

    void menus()
    {
        MainWindow w;
        QStringList menus;
        QStringList entries;
        for (QAction *menuAction : w.menuBar()->actions()) {
            menus << menuAction->text();
            // Separators are recorded as "-", so the compared list checks the grouping of entries
            // as well as their order.
            for (QAction *a : menuAction->menu()->actions())
                entries << (a->isSeparator() ? QString("-") : a->text());
        }
        QCOMPARE(menus, QStringList({"文件(&F)", "设置(&S)", "工具(&T)", "视图(&V)", "帮助(&H)"}));
        QCOMPARE(entries, QStringList({"退出(&X)", "串口设置...", "固件升级...", "LUT 参数...", "-", "数据采集...",
                                       "数据分析...", "记录文件查看...", "监控窗口...", "-", "双传感器测厚...", "全屏",
                                       "关于 ZOR Controller..."}));
    }

    void savedPortWithoutBaudShowsUnopenedPort()
    {
        // A saved port that cannot be opened: the open fails with its box, the chip keeps the name.
        saveLastPort(home.path() + "/no-such-tty", 0);
        // The responder exists before the window, because the failing open of the saved port
        // raises its box after construction; QTRY_COMPARE waits for it.
        BoxResponder boxes;
        MainWindow w;
        // The saved baud is 0, yet the chip names 115200, and it keeps the port name with (未打开)
        // while the open fails.
        QCOMPARE(statusChips(&w)[1]->text(), QString("串口: %1 @ 115200 (未打开)").arg(home.path() + "/no-such-tty"));
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QString("打开串口失败"));
        QVERIFY(statusChips(&w)[4]->text().startsWith("打开串口失败："));
        QCOMPARE(statusChips(&w)[0]->text(), QString("● 未连接"));
    }

    void fullScreenToggle()
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QAction *full = nullptr;
        // Every action is scanned and the last one titled 全屏 is kept.
        for (QAction *a : w.findChildren<QAction *>()) {
            if (a->text() == QStringLiteral("全屏"))
                full = a;
        }
        QVERIFY(full && full->isCheckable());
        QCOMPARE(full->shortcut(), QKeySequence(Qt::Key_F11));
        full->trigger();
        QTRY_VERIFY(w.isFullScreen());
        // Escape leaves full screen and also unchecks the action, so the menu state follows the
        // window.
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY(!w.isFullScreen());
        QVERIFY(!full->isChecked());
    }

    void liveLutAlarm()
    {
        BoxResponder boxes;
        MainWindow w;
        QLabel *lut = statusChips(&w)[3];

        // 29 bad frames stay one short of the 30 needed, and the one good frame after them
        // restarts the count, so the chip stays at "LUT: --".
        deliver(w, 9999999, 29);
        deliver(w, 1234, 1);
        QCOMPARE(lut->text(), QString("LUT: --"));

        // Exactly 30 consecutive frames with pos_lut 9999999 raise the chip and one box.
        deliver(w, 9999999, 30);
        QCOMPARE(lut->text(), QString("LUT: 异常"));
        QCOMPARE(lut->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QCOMPARE(lut->toolTip(), QString("连续 30 帧 pos_lut=9999999\n(LUT 越界或未标定)"));
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QString("LUT 输出异常"));
        QVERIFY(boxes.seen[0].text.startsWith("连续 30 帧 pos_lut 输出 9999999"));

        // A good frame after any run of bad ones turns the chip to "LUT: 恢复" and clears its red
        // style.
        deliver(w, 9999999, 100);
        deliver(w, 1234, 1);
        QCOMPARE(lut->text(), QString("LUT: 恢复"));
        QCOMPARE(lut->styleSheet(), QString());

        // A second run on the same connection raises the chip again, without a second box.
        deliver(w, 9999999, 30);
        QCOMPARE(lut->text(), QString("LUT: 异常"));
        // Waits briefly so a queued second box would have appeared before the count is checked.
        QTest::qWait(50);
        QCOMPARE(boxes.count(), 1);
    }
};

QTEST_MAIN(TestMainWindowLayout)
#include "tst_MainWindowLayout.moc"
