// What the main window shows while and after it connects: status lines painted before each
// blocking step, the run chip in compatibility mode, a partial parameter read, the recovery from
// a raised baud rate, poll failures, device values outside the editors' ranges and combo texts.
#include "mainwindow/UpgradeWindowRig.h"

#include "capture/MonitorWindow.h"
#include "device/DebugPollThread.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QStyle>
#include <QAbstractItemView>
#include <QStyleOptionComboBox>

using namespace testkit;

namespace {

QLabel *runChip(QWidget *root)
{
    for (QLabel *l : root->findChildren<QLabel *>()) {
        if (l->text() == QStringLiteral("● RUN") || l->text() == QStringLiteral("● STOP"))
            return l;
    }
    return nullptr;
}

} // namespace

class TestMainWindowFeedback : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        setUpSuite();
        // The program's start-up without a conf.ini: debug level with protocol details.
        Logger::instance().init(logDir.filePath("absent-conf.ini"));
    }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    void silentSensorPaintsEachStepAndStopsInCompatibilityMode()
    {
        useProductionConnectLimits();
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1));
        saveLastPort(sim->portPath(), 115200);
        win.reset(new MainWindow);
        PaintLog paints;
        chip(4)->installEventFilter(&paints);
        win->show();
        const QString compat =
            QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(sim->portPath());
        QTRY_COMPARE_WITH_TIMEOUT(status(), compat, 60000);
        QTRY_VERIFY(paints.painted.contains(compat));
        // Each status line was on screen while its step ran, not only the last one.
        const QString reading = QStringLiteral("串口已打开：%1，正在读取设备信息...").arg(sim->portPath());
        QVERIFY2(paints.painted.contains(reading), qPrintable(paints.painted.join(" | ")));
        QVERIFY2(paints.painted.contains(QStringLiteral("设备无响应，尝试从高速采集波特率 230400 恢复...")),
                 qPrintable(paints.painted.join(" | ")));
        // Nothing polls in compatibility mode, and the plot says so.
        QCOMPARE(runChip(win.data())->text(), QString("● STOP"));
        QVERIFY(pollsStayOff());
        saveShot(win.data(), "mainwindow_compatibility_mode");
    }

    void partialParameterReadLeavesPollingAndLutCheckOff()
    {
        // The first register read (near threshold) is refused by the sensor.
        sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x03), 1));
        OPEN_WINDOW(QStringLiteral("串口已打开，但部分参数读取失败"));
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("初始通信失败"));
        QCOMPARE(boxes->seen[0].text, QString("以下参数读取失败：\n\n近端阈值"));
        QVERIFY(pollsStayOff());
        QCOMPARE(countOf(*sim, 0x41), 0);
        QCOMPARE(countOf(*sim, 0x52), 0);
        QCOMPARE(chip(3)->text(), QString("LUT: --"));
        QCOMPARE(runChip(win.data())->text(), QString("● STOP"));
        // An edit is written; Flash does not hold it, and the panel says so.
        typeInto(editor<NoWheelSpinBox>("hold_cycles"), "77");
        QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 77);
        QVERIFY(win->needsSaveBeforeClose());
        QVERIFY(buttonWithText(win.data(), "下载 ●"));
    }

    // The reply limits of the reads of all parameters come from the connect tuning: the connect's,
    // the panel's read-back (重载, and after a discard on the way to closing the port) and the
    // reload after a firmware upgrade, and so does the background poll's least limit, with the program's own values unless a test widens them. A
    // read that the program's limits let fail on a loaded machine is sent with them all the same:
    // each step is looked at once it has ended, either way.
    void parameterReadsTakeTheirLimitsFromTheTuning_data()
    {
        QTest::addColumn<bool>("production");
        QTest::addColumn<QString>("connect");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<QString>("afterUpgrade");
        QTest::addColumn<int>("pollLimitMs"); // the least reply limit of the background debug poll
        QTest::newRow("the program's limits") << true << "timeoutMs=250 retries=3" << "timeoutMs=250 retries=3"
                                              << "timeoutMs=180 retries=4" << 0;
        QTest::newRow("widened by the tests") << false << "timeoutMs=600 retries=3" << "timeoutMs=600 retries=3"
                                              << "timeoutMs=600 retries=4" << 1000;
    }

    void parameterReadsTakeTheirLimitsFromTheTuning()
    {
        QFETCH(bool, production);
        QFETCH(QString, connect);
        QFETCH(QString, readBack);
        QFETCH(QString, afterUpgrade);
        QFETCH(int, pollLimitMs);
        if (production)
            useProductionConnectLimits(true);
        // The limits of a step's parameter reads, as logged by their exchanges.
        const auto limitsSince = [](int logBefore) {
            QSet<QString> out;
            QRegularExpression begin(QStringLiteral("exchangeRead begin expectedDataLen=\\d+ (timeoutMs=\\d+ retries=\\d+)"));
            for (auto it = begin.globalMatch(readLog().mid(logBefore)); it.hasNext();)
                out << it.next().captured(1);
            return out;
        };
        int logBefore = readLog().size();
        saveLastPort(sim->portPath(), 115200);
        win.reset(new MainWindow);
        win->show();
        const QString connected = QStringLiteral("串口已打开：%1").arg(sim->portPath());
        QTRY_VERIFY_WITH_TIMEOUT(status() == connected || status() == "串口已打开，但部分参数读取失败", 30000);
        const bool clean = status() == connected;
        QTRY_COMPARE(boxes->count(), clean ? 0 : 1);
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(limitsSince(logBefore), QSet<QString>{connect});
        QCOMPARE(win->findChild<DebugPollThread *>()->leastReplyLimit(), pollLimitMs);

        logBefore = readLog().size();
        sim->clearRequests();
        int boxesBefore = boxes->count();
        boxes->answers = {QMessageBox::Yes, QMessageBox::Ok};
        buttonWithText(win.data(), "重载")->click();
        QTRY_VERIFY_WITH_TIMEOUT(status() == "已重新从设备加载参数" || boxes->count() > boxesBefore + 1, 30000);
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(limitsSince(logBefore), QSet<QString>{readBack});

        if (clean)
            QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        logBefore = readLog().size();
        sim->clearRequests();
        boxes->answers.clear();
        upgradeFirmwareFrom(firmwarePath);
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("固件升级完成，"), 120000);
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(limitsSince(logBefore), QSet<QString>{afterUpgrade});

        // An unsaved edit discarded on the way to closing the port is read back.
        typeInto(editor<NoWheelSpinBox>("hold_cycles"), "77");
        QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 77);
        logBefore = readLog().size();
        sim->clearRequests();
        boxesBefore = boxes->count();
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        byAccessibleName<QPushButton>(win.data(), "serial_toggle_strip")->click();
        QTRY_COMPARE_WITH_TIMEOUT(lockFiles(home), QStringList(), 30000);
        QCOMPARE(boxes->seen.at(boxesBefore).title, QString("参数有未保存修改"));
        QCOMPARE(sim->state().paramRaw("hold_cycles"), 0);
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(limitsSince(logBefore), QSet<QString>{readBack});
    }

    void raisedBaudRateIsStoppedAtThatRate()
    {
        // The sensor still streams at 460800 after an interrupted capture; what reaches it at another
        // rate is garbled.
        sim->update([](SimState &s) {
            s.baudCheck = true;
            s.sensorBaud = 460800;
            s.stream.active = true;
            s.stream.total = 1000000;
            s.stream.baud = 460800;
            s.stream.normalBaud = 115200;
            s.stream.intervalMs = 1042.0 * 10 * 1000 / 460800;
        });
        const int logBefore = readLog().size();
        OPEN_WINDOW();
        const QString log = readLog().mid(logBefore);
        QStringList probes;
        QRegularExpression probe(QStringLiteral("debugStream recovery probe baud=(\\d+) normalBaud=115200"));
        for (auto it = probe.globalMatch(log); it.hasNext();)
            probes << it.next().captured(1);
        QCOMPARE(probes, (QStringList{"230400", "312500", "460800"}));
        QVERIFY(log.contains(QStringLiteral("已从高速采集波特率 460800 恢复")));
        QCOMPARE(sim->state().sensorBaud, 115200);
        QVERIFY(countOf(*sim, 0x03) >= 20);
    }

    void openingTheMonitorDrainsThePort()
    {
        OPEN_WINDOW();
        QVERIFY(waitForPolls(2));
        win->showMonitorWindow();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QVERIFY(readLog().contains("debug polling reset context=monitor (drain only, no reopen)"));
        QVERIFY(pollsStayOff());
        monitor->close();
        QTRY_VERIFY(monitor.isNull());
        QVERIFY(waitForPolls(2));
    }

    void pollFailureWording_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("no answer") << int(SimFaultKind::Silent) << "串口已打开，但通信失败：";
        QTest::newRow("damaged answer") << int(SimFaultKind::CorruptCrc) << "串口已打开，但通信异常：";
    }

    void pollFailureWording()
    {
        QFETCH(int, fault);
        QFETCH(QString, prefix);
        OPEN_WINDOW();
        QVERIFY(waitForPolls(2));
        // The failure line stands only until the next good frame, a few hundred milliseconds;
        // when the GUI thread is busy for that long, both reports arrive in one batch and the
        // line is never there between two looks. So the window is looked at right after it took
        // each report: this receiver is queued behind the window's own slot.
        auto *poller = win->findChild<DebugPollThread *>();
        QVERIFY(poller);
        QStringList shown;
        QObject receiver;
        connect(poller, &DebugPollThread::communicationStateChanged, &receiver,
                [&] { shown << status() + QStringLiteral(" | ") + runChip(win.data())->text(); });
        sim->addFault(SimFault::make(SimFaultKind(fault), SimMatch::user(0x41), 2));
        QTRY_VERIFY2_WITH_TIMEOUT(!shown.filter(prefix).isEmpty(), qPrintable(shown.join(" / ")), 10000);
        const QString failed = shown.filter(prefix).first();
        QVERIFY2(failed.startsWith(prefix) && failed.endsWith(QStringLiteral(" | ● STOP")), qPrintable(failed));
        // The next good frame brings the normal line back.
        const QString normal = QStringLiteral("串口已打开：%1 | ● RUN").arg(sim->portPath());
        QTRY_VERIFY2_WITH_TIMEOUT(shown.last() == normal, qPrintable(shown.join(" / ")), 10000);
        QCOMPARE(status() + QStringLiteral(" | ") + runChip(win.data())->text(), normal);
    }

    void pollAutoStopReasonStaysVisible()
    {
        OPEN_WINDOW();
        QVERIFY(waitForPolls(2));
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x41), 5));
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("debug轮询连续失败已自动停止："), 20000);
        const QString reason = status();
        // The sensor answers again, but nothing resumes on its own and the reason stays.
        QVERIFY(pollsStayOff());
        QTest::qWait(600);
        QCOMPARE(status(), reason);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QCOMPARE(runChip(win.data())->text(), QString("● STOP"));
    }

    void connectionChipFollowsTheSensor_data()
    {
        QTest::addColumn<int>("silentPolls");
        QTest::addColumn<QString>("heardAgainBy"); // once polling stopped itself
        QTest::newRow("a few polls unanswered") << 3 << "";
        QTest::newRow("polling stops itself, 重载") << 5 << "reload";
        QTest::newRow("polling stops itself, monitor window") << 5 << "monitor";
    }

    // Polls that keep failing turn the connection chip to "● 无响应"; the first answer after them
    // (the next good poll, or a read once polling stopped itself) brings "● 已连接" back.
    void connectionChipFollowsTheSensor()
    {
        QFETCH(int, silentPolls);
        QFETCH(QString, heardAgainBy);
        OPEN_WINDOW();
        QVERIFY(waitForPolls(2));
        QCOMPARE(chip(0)->text(), QString("● 已连接"));
        auto *poller = win->findChild<DebugPollThread *>();
        QVERIFY(poller);
        // Looked at right after the window took each report (this receiver is queued behind it).
        QStringList shown;
        QObject receiver;
        const auto look = [&] { shown << chip(0)->text(); };
        connect(poller, &DebugPollThread::communicationStateChanged, &receiver, look);
        connect(poller, &DebugPollThread::pollingAutoDisabled, &receiver, look);
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x41), silentPolls));
        QTRY_VERIFY2_WITH_TIMEOUT(shown.contains("● 无响应"), qPrintable(shown.join(" / ")), 20000);
        // Not at the first failure: a lost reply now and then is no silent sensor.
        QCOMPARE(shown.first(), QString("● 已连接"));
        QCOMPARE(chip(0)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        saveShot(win.data(), QStringLiteral("mainwindow_chip_silent_%1").arg(silentPolls));
        if (silentPolls < 5) {
            QTRY_COMPARE_WITH_TIMEOUT(chip(0)->text(), QString("● 已连接"), 20000);
            QCOMPARE(shown.last(), QString("● 已连接"));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("debug轮询连续失败已自动停止："), 20000);
        // The sensor would answer again, but nothing asks it: the chip keeps saying what is known.
        QVERIFY(pollsStayOff());
        // It says that nothing asks: an answer now would go unseen.
        QCOMPARE(chip(0)->text(), QString("● 无响应（轮询已停止）"));
        QVERIFY(chip(0)->toolTip().contains(QStringLiteral("轮询已自动停止")));
        if (heardAgainBy == QLatin1String("reload")) {
            boxes->answers = {QMessageBox::Yes};
            buttonWithText(win.data(), "重载")->click();
            QTRY_COMPARE(status(), QString("已重新从设备加载参数"));
            QCOMPARE(chip(0)->text(), QString("● 已连接"));
        } else {
            // The monitor window borrows the port and gives it back: the window polls again, and
            // its frames are the answer.
            action(QStringLiteral("监控窗口..."))->trigger();
            QPointer<QWidget> monitor = win->findChild<MonitorWindow *>();
            QVERIFY(monitor);
            monitor->close();
            QTRY_VERIFY(monitor.isNull());
            QVERIFY(waitForPolls(2));
            QTRY_COMPARE(chip(0)->text(), QString("● 已连接"));
        }
        QCOMPARE(chip(0)->styleSheet(), QString("color: #107c10; font-weight: 600;"));
    }

    void deviceValuesOutsideTheRangeAreShownAndNotWritten()
    {
        sim->update([](SimState &s) {
            s.setParamRaw("hold_cycles", 12000);
            s.setParamRaw("zero_display", 20000);
        });
        OPEN_WINDOW();
        sim->clearRequests();
        auto *hold = editor<NoWheelSpinBox>("hold_cycles");
        auto *zero = editor<NoWheelDoubleSpinBox>("zero_display");
        // Focus passing through each editor finishes an edit that changed nothing.
        for (QAbstractSpinBox *box : {static_cast<QAbstractSpinBox *>(hold), static_cast<QAbstractSpinBox *>(zero)}) {
            box->setFocus();
            QMetaObject::invokeMethod(box, "editingFinished", Qt::DirectConnection);
        }
        editor<QWidget>("near_thr")->setFocus();
        QTest::qWait(200);
        QCOMPARE(writeCount(*sim), 0);
        QCOMPARE(sim->state().paramRaw("hold_cycles"), 12000);
        QCOMPARE(sim->state().paramRaw("zero_display"), 20000);
        QCOMPARE(boxes->count(), 0);
        QVERIFY2(hold->toolTip().contains("12000"), qPrintable(hold->toolTip()));
        QVERIFY2(zero->toolTip().contains("20.000 mm"), qPrintable(zero->toolTip()));
        QVERIFY(hold->styleSheet().contains("#c42b1c"));
        QVERIFY(zero->styleSheet().contains("#c42b1c"));
        QVERIFY(!win->needsSaveBeforeClose());
        saveShot(win->findChild<QWidget *>("paramsPanel"), "mainwindow_out_of_range_values");

        // A real edit is written, and the marker goes with the out-of-range value.
        typeInto(hold, "50");
        QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 50);
        QCOMPARE(distinctWrites(*sim).size(), 1);
        QVERIFY(!hold->styleSheet().contains("#c42b1c"));
        QVERIFY(win->needsSaveBeforeClose());
    }

    void comboTextsFitTheirBoxes()
    {
        OPEN_WINDOW();
        for (const ParamDef &def : paramDefinitions()) {
            if (!def.isEnumeration())
                continue;
            auto *combo = editor<NoWheelComboBox>(def.key);
            QStyleOptionComboBox opt;
            opt.initFrom(combo);
            opt.editable = false;
            const QRect field =
                combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
            // The option shown fits its box; the list shows every option whole.
            const int shown = combo->fontMetrics().horizontalAdvance(combo->currentText());
            QVERIFY2(shown <= field.width(), qPrintable(QString("%1 \"%2\": %3 > %4")
                                                            .arg(def.key, combo->currentText())
                                                            .arg(shown)
                                                            .arg(field.width())));
            for (int i = 0; i < combo->count(); ++i)
                QVERIFY(combo->fontMetrics().horizontalAdvance(combo->itemText(i)) < combo->view()->minimumWidth());
        }
        saveShot(win->findChild<QWidget *>("paramsPanel"), "mainwindow_parameter_combos");
    }
};

QTEST_MAIN(TestMainWindowFeedback)
#include "tst_MainWindowFeedback.moc"
