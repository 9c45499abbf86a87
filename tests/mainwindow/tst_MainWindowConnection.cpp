// Connecting the main window to the simulated sensor: identity, parameters, chips and hand-over.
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

namespace {
// Watches the status-bar chips' paint events: the texts painted, those painted narrower than their
// text needs, and a picture of the bar when the identity chip is first painted "reading".
class ChipPaintProbe : public QObject
{
public:
    // Every text seen in a Paint event on a watched chip, in order, repeats included.
    QStringList painted;
    // Paints where the chip was narrower than its size hint, recorded as "text (width < hint)".
    QStringList cut;
    // Picture of the whole bar taken at the first paint of the reading text; it stays null if that
    // text is never painted.
    QPixmap shot;

    // Only the chips passed in are filtered; eventFilter also checks membership, because the
    // filter sees every event of each chip.
    ChipPaintProbe(QWidget *bar, const QList<QLabel *> &chips)
        : bar(bar)
        , chips(chips)
    {
        for (QLabel *chip : chips)
            chip->installEventFilter(this);
    }

    // Always returns false, so every paint still happens; the probe only observes.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *chip = qobject_cast<QLabel *>(watched);
        // grabbing is checked first because bar->grab() paints the chips again inside this filter;
        // without the guard those paints would be recorded and grab would recurse.
        if (grabbing || event->type() != QEvent::Paint || !chips.contains(chip))
            return false;
        painted << chip->text();
        if (chip->width() < chip->sizeHint().width())
            cut << QStringLiteral("%1 (%2 < %3)").arg(chip->text()).arg(chip->width()).arg(chip->sizeHint().width());
        // shot.isNull() limits the grab to the first matching paint.
        if (shot.isNull() && chip->text() == QStringLiteral("机型/版本：读取中...")) {
            grabbing = true;
            shot = bar->grab();
            grabbing = false;
        }
        return false;
    }

private:
    QWidget *bar;
    QList<QLabel *> chips;
    bool grabbing = false;
};
} // namespace

// Each test gets a fresh rig from setUpCase and tearDownCase; initTestCase runs setUpSuite once.
class TestMainWindowConnection : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void connectShowsIdentityParametersAndLiveFrames_data()
    {
        QTest::addColumn<bool>("lateReply");
        QTest::newRow("replies in time") << false;
        // Asked again, as a loaded machine may make any reply: the connect is the same.
        QTest::newRow("one parameter reply late") << true;
    }

    void connectShowsIdentityParametersAndLiveFrames()
    {
        QFETCH(bool, lateReply);
        // The fault holds replies to user function 0x03; skip = 4 lets the first four through so
        // the fifth is held, and releaseOn frees it when the next 0x03 request arrives.
        if (lateReply) {
            // The fifth read's reply leaves only once the window has asked for it again.
            SimFault late = SimFault::make(SimFaultKind::Held, SimMatch::user(0x03));
            late.skip = 4;
            late.releaseOn = SimMatch::user(0x03);
            sim->addFault(late);
        }
        // Raw values and their display: near_thr 2500 shows as "2.500 mm", zero_display -14767 as
        // "-14.767 mm", sample_idx 3 as "2000us". Copying ram to flash leaves nothing unsaved,
        // which is why the download button is expected disabled.
        sim->update([](SimState &s) {
            s.setParamRaw("near_thr", 2500);
            s.setParamRaw("sample_idx", 3);
            s.setParamRaw("zero_display", -14767);
            s.setParamRaw("input_filter_ms", 16);
            s.flash = s.ram;
        });
        OPEN_WINDOW();

        QCOMPARE(chip(0)->text(), QString("● 已连接"));
        QCOMPARE(chip(1)->text(), QString("串口: %1 @ 115200").arg(sim->portPath()));
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        QCOMPARE(chip(4)->styleSheet(), QString("color: #107c10; font-weight: 600;"));
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        // The same register set is expected in both rows, so a repeated late read changes nothing
        // the window shows.
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("2.500 mm"));
        QCOMPARE(editor<QAbstractSpinBox>("zero_display")->text(), QString("-14.767 mm"));
        QCOMPARE(editor<QAbstractSpinBox>("input_filter_ms")->text(), QString("16 ms"));
        QCOMPARE(editor<QComboBox>("sample_idx")->currentText(), QString("2000us"));
        QVERIFY(editor<QWidget>("near_thr")->isEnabled());
        QCOMPARE(buttonWithText(win.data(), "下载")->isEnabled(), false);
        QVERIFY(buttonWithText(win.data(), "重载")->isEnabled());
        // One lock file means the port stays held open after the connect.
        QCOMPARE(lockFiles(home).size(), 1);

        // The port is remembered for the next start.
        QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
        QCOMPARE(settings.value("serial/last_port").toString(), sim->portPath());

        QVERIFY(waitForPolls(5));
        auto *right = win->findChild<QWidget *>("mainRightPanel");
        // The lambda is called in place, and QTRY_VERIFY evaluates it again on each retry until
        // some label in the right panel reads "● RUN".
        QTRY_VERIFY([&] {
            for (QLabel *l : right->findChildren<QLabel *>()) {
                if (l->text() == QStringLiteral("● RUN"))
                    return true;
            }
            return false;
        }());
        // The wait lets live frames repaint before the picture; no message box may have appeared
        // during the whole connect.
        QTest::qWait(300);
        saveShot(win.data(), "mainwindow_connected");
        QCOMPARE(boxes->count(), 0);
    }

    // The connect blocks the event loop and repaints the status bar at each step itself: every
    // chip is painted in the width its new text needs, not in the width of its old one.
    void statusBarStepsOfAConnectArePaintedLaidOut()
    {
        // The port is saved before the window exists, so the window opens it by itself after show;
        // the test never calls openSerialPort.
        saveLastPort(sim->portPath(), 115200);
        win.reset(new MainWindow);
        auto *bar = win->findChild<QStatusBar *>();
        // The probe is built before show so that it sees the first paints of the first four chips.
        ChipPaintProbe probe(bar, statusChips(win.data()).mid(0, 4));
        win->show();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("串口已打开：%1").arg(sim->portPath()), 30000);
        QVERIFY2(probe.painted.contains("机型/版本：读取中..."), qPrintable(probe.painted.join(" | ")));
        QVERIFY2(probe.cut.isEmpty(), qPrintable(probe.cut.join(" | ")));
        QVERIFY(!probe.shot.isNull());
        // The picture is written only when ZOR_ARTEFACT_DIR is set and can be created.
        const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
        if (!dir.isEmpty() && QDir().mkpath(dir))
            probe.shot.save(dir + "/mainwindow_statusbar_during_connect.png");
    }

    void sensorWithoutIdentityRunsInCompatibilityMode()
    {
        // The 0xB003 sub-command never answers, so the connect runs out of attempts under the
        // production limits and falls back to compatibility mode.
        useProductionConnectLimits();
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1));
        OPEN_WINDOW(QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(sim->portPath()));
        QCOMPARE(chip(2)->text(), QString("机型/版本：旧版固件兼容模式"));
        QCOMPARE(chip(0)->text(), QString("● 已连接"));
        QVERIFY(!editor<QWidget>("near_thr")->isEnabled());
        QVERIFY(!buttonWithText(win.data(), "重载")->isEnabled());
        QVERIFY(!buttonWithText(win.data(), "初始化")->isEnabled());
        // Over 400 ms no requests for user functions 0x03, 0x41 or 0x52 are sent, so compatibility
        // mode polls nothing.
        QTest::qWait(400);
        QCOMPARE(countOf(*sim, 0x03), 0);
        QCOMPARE(countOf(*sim, 0x41), 0);
        QCOMPARE(countOf(*sim, 0x52), 0);
        // Closing in compatibility mode asks nothing.
        win->close();
        QCOMPARE(boxes->count(), 0);
    }

    void sensorInBootloaderIsBroughtBack()
    {
        // The sensor starts in loader mode; the connect must send loader command 0x09 and leave it
        // in user mode before reading parameters.
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        OPEN_WINDOW();
        QVERIFY(sim->requests(SimMatch::loader(0x09)).size() >= 1);
        QCOMPARE(sim->state().mode, SimMode::User);
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        QCOMPARE(registersRead(*sim), parameterRegisters());
    }

    // Version codes read as major.minor from the two bytes: 0x012C gives "1.44" and 0x010A gives
    // "1.10". 0x012C is 300 decimal, so the table name applies, while 0x012D (301) gets none; 481
    // is 0x01E1, as shown in the chip.
    void identityChip_data()
    {
        QTest::addColumn<int>("modelCode");
        QTest::addColumn<int>("userVersion");
        QTest::addColumn<bool>("nameFails");
        QTest::addColumn<bool>("longBlockFails");
        QTest::addColumn<QString>("chipText");
        QTest::newRow("reported name") << 0x0301 << 0x0102 << false << false << "机型：ZOR-S30  User：1.2  Loader：1.5";
        QTest::newRow("table name up to version 300")
            << 481 << 0x012C << true << false << "机型：KVD-030-485-V  User：1.44  Loader：1.5";
        QTest::newRow("no name after version 300")
            << 481 << 0x012D << true << false << "机型：0X01E1 (型号名读取失败)  User：1.45  Loader：1.5";
        QTest::newRow("short block of old firmware")
            << 3122 << 0x010A << true << true << "机型：KVD-195-485-A  User：1.10  Loader：未知";
        // Its second byte reads like a loader's mode byte; the loader handshake finds no loader.
        QTest::newRow("short block that looks like a loader")
            << 1041 << 0x0102 << true << true << "机型：KVD-065-485-V  User：1.2  Loader：未知";
        QTest::newRow("code not in the table") << 0x0099 << 0x0102 << true << false << "机型：0X0099  User：1.2  Loader：1.5";
    }

    void identityChip()
    {
        QFETCH(int, modelCode);
        QFETCH(int, userVersion);
        QFETCH(bool, nameFails);
        QFETCH(bool, longBlockFails);
        QFETCH(QString, chipText);
        sim->update([&](SimState &s) {
            s.modelCode = quint16(modelCode);
            s.userVersion = quint16(userVersion);
        });
        // Silencing sub-command 0xB00A makes the reported name unavailable, so the chip falls back
        // to the table or the raw code.
        if (nameFails)
            sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB00A), -1));
        if (longBlockFails) {
            // Only 0xB003 requests whose bytes 4 and 5 are 0005 go unanswered; the rest reach
            // simSubCommand, so the short block still answers and the loader shows as unknown.
            sim->setHandler(SimMatch::user(0x42, 0xB003), [](const SimRequest &r, SimState &state) {
                return r.bytes.mid(4, 2) == QByteArray::fromHex("0005") ? SimReply::none() : simSubCommand(r, state);
            });
        }
        OPEN_WINDOW();
        QCOMPARE(chip(2)->text(), chipText);
        QCOMPARE(registersRead(*sim), parameterRegisters());
    }

    void identityRecord_data()
    {
        QTest::addColumn<bool>("cpuIdFails");
        QTest::addColumn<QString>("deviceSn");
        QTest::newRow("with cpu id") << false << "0123456789ABCDEF00112233";
        QTest::newRow("without cpu id") << true << "MODEL-0321";
    }

    // With the CPU id the serial is the 24 hex digits; without it the serial is built from the
    // model code, 0x0321 giving "MODEL-0321".
    void identityRecord()
    {
        QFETCH(bool, cpuIdFails);
        QFETCH(QString, deviceSn);
        sim->update([](SimState &s) {
            s.modelCode = 0x0321;
            s.setParamRaw("hold_cycles", 42);
        });
        if (cpuIdFails)
            sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB006), -1));
        OPEN_WINDOW();
        const QJsonObject json = win->deviceIdentityJson();
        QCOMPARE(json.value("device_sn").toString(), deviceSn);
        QCOMPARE(json.contains("cpu_id"), !cpuIdFails);
        QCOMPARE(json.value("model_code_raw").toInt(), 0x0321);
        QCOMPARE(json.value("firmware_version").toString(), QString("1.2"));
        QCOMPARE(json.value("version_code_raw").toInt(), 0x0102);
        QCOMPARE(json.value("device_identity").toString(), chip(2)->text());
        QCOMPARE(json.value("controller_build").toString(), QString("v1.1.0"));
        const QJsonObject values = json.value("params").toObject();
        // All 20 parameters are exported, the set value 42 and an untouched one at 0 alike.
        QCOMPARE(values.size(), 20);
        QCOMPARE(values.value("hold_cycles").toVariant().toLongLong(), 42LL);
        QCOMPARE(values.value("zero_display").toVariant().toLongLong(), 0LL);
    }

    void handOverToThicknessGauge_data()
    {
        QTest::addColumn<bool>("samePort");
        QTest::addColumn<bool>("unsaved");
        // Answers are queued in order, one per message box as it appears.
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("released");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("another port") << false << false << QList<int>{} << true << QStringList{};
        QTest::newRow("declined") << true << false << QList<int>{QMessageBox::No} << false << QStringList{"串口冲突"};
        QTest::newRow("accepted") << true << false << QList<int>{QMessageBox::Yes} << true << QStringList{"串口冲突"};
        QTest::newRow("unsaved, cancelled") << true << true << QList<int>{QMessageBox::Yes, QMessageBox::Cancel} << false
                                            << QStringList{"串口冲突", "参数有未保存修改"};
        QTest::newRow("unsaved, not saved") << true << true << QList<int>{QMessageBox::Yes, QMessageBox::No} << true
                                            << QStringList{"串口冲突", "参数有未保存修改"};
    }

    void handOverToThicknessGauge()
    {
        QFETCH(bool, samePort);
        QFETCH(bool, unsaved);
        QFETCH(QList<int>, answers);
        QFETCH(bool, released);
        QFETCH(QStringList, titles);
        OPEN_WINDOW();
        if (unsaved) {
            typeInto(editor<QAbstractSpinBox>("hold_cycles"), "5");
            QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 5);
        }
        for (int a : answers)
            boxes->answers << QMessageBox::StandardButton(a);
        // The gauge names ports as the user typed them: letter case does not matter.
        const QString port = samePort ? sim->portPath().toUpper() : QStringLiteral("COM99");
        // A second name, COM98, comes first in the list, so the match must search the whole list.
        QCOMPARE(win->releasePortToThicknessGauge({QStringLiteral("COM98"), port}), released);
        QCOMPARE(boxes->titles(), titles);
        // With another port the call returns true but the window keeps its connection; only a
        // release of the same port closes it.
        const bool closed = released && samePort;
        QCOMPARE(chip(0)->text(), closed ? QString("● 未连接") : QString("● 已连接"));
        QCOMPARE(lockFiles(home).isEmpty(), closed);
        if (closed)
            QCOMPARE(status(), QString("主窗口串口已关闭：%1 已交给双传感器测厚窗口").arg(sim->portPath()));
        if (!titles.isEmpty())
            QVERIFY(boxes->seen[0].text.startsWith(QString("主窗口正在使用串口 %1，").arg(sim->portPath())));
        // The typed hold_cycles value never reaches flash in any row, whichever answer was given.
        QCOMPARE(sim->state().flashParamRaw("hold_cycles"), 0);
    }
};

QTEST_MAIN(TestMainWindowConnection)
#include "tst_MainWindowConnection.moc"
