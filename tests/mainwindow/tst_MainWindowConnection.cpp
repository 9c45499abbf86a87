// Connecting the main window to the simulated sensor, and closing it.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QSerialPort>

using namespace testkit;

class TestMainWindowConnection : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        isolateUserState(home);
        applyAppLook();
        qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
    }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void connectShowsIdentityParametersAndLiveFrames()
    {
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
        QCOMPARE(countOf(*sim, 0x03), 20);
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("2.500 mm"));
        QCOMPARE(editor<QAbstractSpinBox>("zero_display")->text(), QString("-14.767 mm"));
        QCOMPARE(editor<QAbstractSpinBox>("input_filter_ms")->text(), QString("16 ms"));
        QCOMPARE(editor<QComboBox>("sample_idx")->currentText(), QString("2000us"));
        QVERIFY(editor<QWidget>("near_thr")->isEnabled());
        QCOMPARE(buttonWithText(win.data(), "下载")->isEnabled(), false);
        QVERIFY(buttonWithText(win.data(), "重载")->isEnabled());
        QCOMPARE(lockFiles(home).size(), 1);

        // The port is remembered for the next start.
        QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
        QCOMPARE(settings.value("serial/last_port").toString(), sim->portPath());

        QVERIFY(waitForPolls(5));
        auto *right = win->findChild<QWidget *>("mainRightPanel");
        QTRY_VERIFY([&] {
            for (QLabel *l : right->findChildren<QLabel *>()) {
                if (l->text() == QStringLiteral("● RUN"))
                    return true;
            }
            return false;
        }());
        QTest::qWait(300);
        saveShot(win.data(), "mainwindow_connected");
        QCOMPARE(boxes->count(), 0);
    }

    void sensorWithoutIdentityRunsInCompatibilityMode()
    {
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1));
        OPEN_WINDOW(QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(sim->portPath()));
        QCOMPARE(chip(2)->text(), QString("机型/版本：旧版固件兼容模式"));
        QCOMPARE(chip(0)->text(), QString("● 已连接"));
        QVERIFY(!editor<QWidget>("near_thr")->isEnabled());
        QVERIFY(!buttonWithText(win.data(), "重载")->isEnabled());
        QVERIFY(!buttonWithText(win.data(), "初始化")->isEnabled());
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
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        OPEN_WINDOW();
        QVERIFY(sim->requests(SimMatch::loader(0x09)).size() >= 1);
        QCOMPARE(sim->state().mode, SimMode::User);
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        QVERIFY(countOf(*sim, 0x03) >= 20);
    }

    void closeWithUnsavedParameters_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<qint64>("flashNear");
        QTest::newRow("cancel keeps the window") << int(QMessageBox::Cancel) << false << 5000LL;
        QTest::newRow("no closes without saving") << int(QMessageBox::No) << true << 5000LL;
        QTest::newRow("yes saves, then closes") << int(QMessageBox::Yes) << true << 1500LL;
    }

    void closeWithUnsavedParameters()
    {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(qint64, flashNear);
        OPEN_WINDOW();
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);

        boxes->answers = {QMessageBox::StandardButton(answer)};
        QCOMPARE(win->close(), closes);
        QCOMPARE(boxes->seen[0].title, QString("参数有未保存修改"));
        QCOMPARE(boxes->seen[0].text,
                 QString("参数缓存区有未保存到 Flash 的修改，关闭后断电将丢失。\n\n是否现在下载到 Flash？"));
        QCOMPARE(sim->state().flashParamRaw("near_thr"), flashNear);
        QCOMPARE(win->isVisible(), !closes);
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
        QVERIFY(waitForPolls(3));
        if (viaClose) {
            QVERIFY(win->close());
            QVERIFY(lockFiles(home).isEmpty());
        }
        win.reset();
        QVERIFY(lockFiles(home).isEmpty());
        QCOMPARE(boxes->count(), 0);
        // The port can be opened again at once.
        QSerialPort port;
        port.setPortName(sim->portPath());
        QVERIFY(port.open(QIODevice::ReadWrite));
    }
};

QTEST_MAIN(TestMainWindowConnection)
#include "tst_MainWindowConnection.moc"
