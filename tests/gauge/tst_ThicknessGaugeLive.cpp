// The whole gauge against two simulated thickness sensors on real pseudo-terminals: connection
// and port sharing, roles, the three acquisition modes with their pairs, the bandwidth and sync
// checks, calibration, CSV recording, stop, disconnect, a sensor going silent and closing.

#include "GaugeTestKit.h"

#include "device/PortLock.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "sim/SimulatedThicknessSensor.h"
#include "support/DialogTestUtil.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdlib>

#include <memory>

namespace {

constexpr int kWaitMs = 8000; // bound of every wait for the sensors

void choosePort(NoWheelComboBox *combo, const QString &path)
{
    combo->addItem(path);
    combo->setCurrentIndex(combo->count() - 1);
}

// Simulated sensors with a slow frame clock, so that a stream fits the line at 115200 baud.
void slowClock(SimulatedThicknessSensor &sim, qint32 raw)
{
    sim.update([raw](TgSimState &s) {
        s.samplePeriodCode = 4;
        s.framePeriodUs = 3333;
        s.valueRaw = raw;
    });
}

int roleWrites(const SimulatedThicknessSensor &sim, quint16 code)
{
    int n = 0;
    for (const TgSimRequest &r : sim.requests(TgSimMatch{0x06, 0x19}))
        if (r.bytes.size() >= 6 && ((quint8(r.bytes[4]) << 8) | quint8(r.bytes[5])) == code)
            ++n;
    return n;
}

} // namespace

class TestThicknessGaugeLive : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home;
    std::unique_ptr<SimulatedThicknessSensor> simA;
    std::unique_ptr<SimulatedThicknessSensor> simB;
    std::unique_ptr<ThicknessGaugeDialog> dlg;

    // A window with both sensors chosen (not connected).
    ThicknessGaugeDialog &window()
    {
        dlg.reset(new ThicknessGaugeDialog);
        choosePort(dlg->sensorA.portCombo, simA->portPath());
        choosePort(dlg->sensorB.portCombo, simB->portPath());
        return *dlg;
    }

    ThicknessGaugeDialog &connectedWindow()
    {
        ThicknessGaugeDialog &w = window();
        w.connectBoth();
        [&] { QVERIFY(w.linkA->isConnected() && w.linkB->isConnected()); }();
        return w;
    }

    bool waitThickness(ThicknessGaugeDialog &w, const QString &text)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kWaitMs) {
            if (w.readoutThickness.valueLabel->text() == text)
                return true;
            QTest::qWait(20);
        }
        qWarning() << "thickness" << w.readoutThickness.valueLabel->text() << "status" << w.pairStatusLabel->text();
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        testkit::isolateUserState(home);
        QStandardPaths::setTestModeEnabled(true);
        testkit::applyAppLook();
    }

    void init()
    {
        QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
        simA.reset(new SimulatedThicknessSensor);
        simB.reset(new SimulatedThicknessSensor);
        QVERIFY2(simA->isValid(), qPrintable(simA->errorString()));
        QVERIFY(simB->isValid());
        slowClock(*simA, 5000); // 5 mm
        slowClock(*simB, 3000); // 3 mm
    }

    void cleanup()
    {
        dlg.reset();
        simA.reset();
        simB.reset();
    }

    // The ports the gauge remembers are offered beside the system's ports while they exist, so
    // the simulated sensors handed over by the run script can be connected as they are.
    void rememberedPortsOffered()
    {
        {
            QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
            settings.setValue(QStringLiteral("thickness/port_a"), simA->portPath());
            settings.setValue(QStringLiteral("thickness/port_b"), simB->portPath());
        }
        dlg.reset(new ThicknessGaugeDialog);
        ThicknessGaugeDialog &w = *dlg;
        QCOMPARE(w.sensorA.portCombo->currentText(), simA->portPath());
        QCOMPARE(w.sensorB.portCombo->currentText(), simB->portPath());
        QVERIFY(w.sensorA.portCombo->findText(simB->portPath()) >= 0);
        w.refreshPorts(); // a rescan keeps them
        QCOMPARE(w.sensorA.portCombo->currentText(), simA->portPath());
        QCOMPARE(w.sensorB.portCombo->currentText(), simB->portPath());
        w.resize(1311, 684);
        w.show();
        w.connectBoth();
        QVERIFY(w.linkA->isConnected() && w.linkB->isConnected());
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QTRY_VERIFY_WITH_TIMEOUT(w.trendChart->points.size() >= 3, kWaitMs);
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_remembered_ports_live")).isEmpty());
        w.disconnectBoth();

        // A remembered port that is gone is not offered. It lived in a folder that is removed,
        // so no other process can bring the name back (a pseudo-terminal's number can be taken
        // again at once).
        QString gone;
        {
            QTemporaryDir folder;
            QVERIFY(folder.isValid());
            gone = folder.filePath(QStringLiteral("ttyGone"));
            QFile device(gone);
            QVERIFY(device.open(QIODevice::WriteOnly));
            device.close();
            QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).setValue(QStringLiteral("thickness/port_b"), gone);
            w.refreshPorts();
            QVERIFY(w.sensorA.portCombo->findText(gone) >= 0); // offered while it exists
        }
        QVERIFY(!QFile::exists(gone));
        w.refreshPorts();
        QCOMPARE(w.sensorA.portCombo->findText(gone), -1);
        QCOMPARE(w.sensorA.portCombo->currentText(), simA->portPath());
    }

    void connectRefusals_data()
    {
        QTest::addColumn<QString>("portA");
        QTest::addColumn<QString>("portB");
        QTest::addColumn<QString>("text");
        QTest::newRow("same port") << "A" << "A" << QStringLiteral("两个传感器必须选择不同串口。");
        QTest::newRow("same port, other case") << "/dev/x/COM4" << "/dev/x/com4"
                                               << QStringLiteral("两个传感器必须选择不同串口。");
        QTest::newRow("B missing") << "A" << "" << QStringLiteral("传感器A/B都要选择串口。");
    }

    void connectRefusals()
    {
        QFETCH(QString, portA);
        QFETCH(QString, portB);
        QFETCH(QString, text);
        ThicknessGaugeDialog &w = window();
        const QString a = portA == "A" ? simA->portPath() : portA;
        const QString b = portB == "A" ? simA->portPath() : portB;
        w.sensorA.portCombo->clear();
        w.sensorB.portCombo->clear();
        choosePort(w.sensorA.portCombo, a);
        if (!b.isEmpty())
            choosePort(w.sensorB.portCombo, b);
        bool asked = false;
        w.setPortReleaseHandler([&asked](const QStringList &) { return asked = true; });
        testkit::BoxResponder boxes;
        w.connectBoth();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("连接失败"));
        QCOMPARE(boxes.seen[0].text, text);
        QVERIFY(!asked);
        QVERIFY(!w.linkA->isConnected());
    }

    void connectBothAndShareWithMainWindow()
    {
        ThicknessGaugeDialog &w = window();
        QStringList offered;
        bool release = false;
        w.setPortReleaseHandler([&](const QStringList &ports) {
            offered = ports;
            return release;
        });
        w.connectBoth(); // the main window keeps its port: nothing happens, nothing is said
        QCOMPARE(offered, QStringList({simA->portPath(), simB->portPath()}));
        QVERIFY(!w.linkA->isConnected() && !w.linkB->isConnected());

        release = true;
        w.connectBoth();
        QVERIFY(w.linkA->isConnected() && w.linkB->isConnected());
        QCOMPARE(w.sensorA.headerChip->text(), QStringLiteral("● A 已连接 · %1").arg(simA->portPath()));
        QCOMPARE(w.sensorB.connectionChip->text(), QStringLiteral("● 在线"));
        QVERIFY(w.disconnectButton->isEnabled());
        QVERIFY(w.holdsPort(simA->portPath().toUpper()));
        QVERIFY(w.holdsPort(simB->portPath()));
        QVERIFY(!w.holdsPort(QString()));
        QCOMPARE(w.selectedPorts(), QStringList({simA->portPath(), simB->portPath()}));
        QCOMPARE(QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).value("thickness/port_b").toString(),
                 simB->portPath());
        QTRY_VERIFY_WITH_TIMEOUT(w.sensorA.statusLabel->text().startsWith(QStringLiteral("已连接 ")), kWaitMs);

        // Another program cannot take the ports while the gauge holds them.
        PortLock probe;
        QString holder;
        QVERIFY(!acquirePortLock(probe, simA->portPath(), &holder));

        w.disconnectBoth();
        QVERIFY(!w.holdsPort(simA->portPath()));
        QVERIFY(!w.disconnectButton->isEnabled());
        QCOMPARE(w.sensorA.headerChip->text(), QStringLiteral("○ A 未连接"));
        QVERIFY(acquirePortLock(probe, simA->portPath(), &holder));
    }

    void secondSensorFailingClosesFirst()
    {
        ThicknessGaugeDialog &w = window();
        w.sensorB.portCombo->clear();
        choosePort(w.sensorB.portCombo, home.path() + QStringLiteral("/no-such-port"));
        testkit::BoxResponder boxes;
        w.connectBoth();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("连接失败"));
        QVERIFY2(boxes.seen[0].text.startsWith(QStringLiteral("传感器B打开串口失败：")), qPrintable(boxes.seen[0].text));
        QVERIFY(!w.linkA->isConnected());
        QVERIFY(!w.holdsPort(simA->portPath()));
    }

    void rolesWritten_data()
    {
        QTest::addColumn<int>("roleA");
        QTest::addColumn<int>("roleB");
        QTest::addColumn<quint16>("codeA");
        QTest::addColumn<quint16>("codeB");
        QTest::newRow("master/slave") << 1 << 2 << quint16(0xA300) << quint16(0xA301);
        QTest::newRow("slave/master") << 2 << 1 << quint16(0xA301) << quint16(0xA300);
        QTest::newRow("off/off") << 0 << 0 << quint16(0xA302) << quint16(0xA302);
    }

    void rolesWritten()
    {
        QFETCH(int, roleA);
        QFETCH(int, roleB);
        QFETCH(quint16, codeA);
        QFETCH(quint16, codeB);
        ThicknessGaugeDialog &w = connectedWindow();
        w.sensorA.roleCombo->setCurrentIndex(roleA);
        w.sensorB.roleCombo->setCurrentIndex(roleB);
        simA->clearRequests();
        simB->clearRequests();
        testkit::BoxResponder boxes;
        w.applyRoles();
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(simA->state().syncRole, codeA);
        QCOMPARE(simB->state().syncRole, codeB);
        // Both are switched off first; then slaves, then the master.
        QCOMPARE(roleWrites(*simA, 0xA302), 1);
        QCOMPARE(roleWrites(*simB, 0xA302), 1);
        // The configuration query reads the period once; a master/slave pair compares periods too.
        QCOMPARE(simA->requests(TgSimMatch{0x03, 8}).size(), roleA != 0 ? 2 : 1);
        QCOMPARE(QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).value("thickness/role_a").toInt(),
                 roleA);
    }

    void rolesRefused()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        testkit::BoxResponder boxes;
        w.sensorA.roleCombo->setCurrentIndex(1);
        w.sensorB.roleCombo->setCurrentIndex(1);
        simA->clearRequests();
        w.applyRoles();
        QCOMPARE(boxes.seen.last().title, QStringLiteral("双主机禁止"));
        QVERIFY(simA->requests().isEmpty()); // refused before anything is sent

        w.sensorB.roleCombo->setCurrentIndex(2);
        simA->update([](TgSimState &s) { s.samplePeriodCode = 1; });
        simB->update([](TgSimState &s) { s.samplePeriodCode = 2; });
        w.applyRoles();
        QCOMPARE(boxes.seen.last().title, QStringLiteral("角色设置失败"));
        QCOMPARE(boxes.seen.last().text,
                 QStringLiteral("采样周期不一致，不能设置主机/从机。A=500μs，B=1000μs。请先在LCD将两台周期设置一致。"));
        QCOMPARE(roleWrites(*simA, 0xA300), 0);
    }

    // Each mode ends in paired thickness values: 100 - 5 - 3 with the default formula.
    void acquisitionModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("status");
        QTest::newRow("polling") << 0 << QStringLiteral("接收时间差");
        QTest::newRow("snapshot") << 1 << QStringLiteral("同步同帧 #");
        QTest::newRow("active") << 2 << QStringLiteral("主动同步同帧 #");
    }

    void acquisitionModes()
    {
        QFETCH(int, mode);
        QFETCH(QString, status);
        ThicknessGaugeDialog &w = connectedWindow();
        TgModeCard *cards[] = {w.modePollingCard, w.modeSnapshotCard, w.modeActiveCard};
        cards[mode]->radio->setChecked(true);
        w.show();
        testkit::BoxResponder boxes;
        w.toggleAcquisition();
        QCOMPARE(boxes.count(), 0);
        QVERIFY(w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("停止采集"));
        QVERIFY(!w.connectButton->isEnabled());
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QTRY_VERIFY_WITH_TIMEOUT(w.pairStatusLabel->text().startsWith(status), kWaitMs);
        QCOMPARE(w.readoutA.valueLabel->text(), QStringLiteral("5.0000"));
        QCOMPARE(w.readoutB.valueLabel->text(), QStringLiteral("3.0000"));
        QCOMPARE(QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).value("thickness/mode").toInt(), mode);
        if (mode == 2) {
            QVERIFY(w.includeFrameCheck->isChecked());
            QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 10, kWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(w.headerStatusLabel->text().startsWith(QStringLiteral("配对 ")), kWaitMs);
            // Frames a simulator skipped on a busy machine would be counted and shown as well.
            const QRegularExpression rate(QStringLiteral("^配对 \\d+ 对/s · CSV 未记录( · 未配对丢弃 \\d+ 帧)?$"));
            QVERIFY2(rate.match(w.headerStatusLabel->text()).hasMatch(), qPrintable(w.headerStatusLabel->text()));
        } else if (mode == 1) {
            QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("同步快照轮询 · 32位帧号"));
            QCOMPARE(simA->state().latchDivider, quint8(20));
        } else {
            QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("普通轮询 10.0 Hz · 无帧号"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!w.trendChart->points.isEmpty(), kWaitMs);
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_live_mode%1_minimum").arg(mode)).isEmpty());
        w.resize(1480, 900);
        QTest::qWait(300);
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_live_mode%1").arg(mode)).isEmpty());

        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("开始采集"));
        QVERIFY(w.connectButton->isEnabled());
        QVERIFY(!simA->state().pushing && !simB->state().pushing);
        QCOMPARE(simB->state().latchDivider, quint8(0));
    }

    void calibrationAgainstKnownThickness()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.knownThicknessSpin->setValue(2.0);
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QTest::mouseClick(findButton(&w, QStringLiteral("用当前值标定")), Qt::LeftButton);
        QCOMPARE(w.baseSpin->value(), 10.0);
        QVERIFY(waitThickness(w, QStringLiteral("2.0000")));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ +0.0000"));
        simB->update([](TgSimState &s) { s.valueRaw = 3250; }); // 0.25 mm thinner
        QVERIFY(waitThickness(w, QStringLiteral("1.7500")));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ -0.2500"));
        w.stopAcquisition();
    }

    // Streaming needs the line: 12-byte frames at 1000 frames/s do not fit 115200 baud.
    void bandwidthCheck_data()
    {
        QTest::addColumn<bool>("goOn");
        QTest::newRow("declined") << false;
        QTest::newRow("accepted") << true;
    }

    void bandwidthCheck()
    {
        QFETCH(bool, goOn);
        simA->update([](TgSimState &s) { s.samplePeriodCode = 2; });
        simB->update([](TgSimState &s) { s.samplePeriodCode = 2; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        testkit::BoxResponder boxes;
        boxes.answers << (goOn ? QMessageBox::Yes : QMessageBox::No);
        w.toggleAcquisition();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("串口带宽不足"));
        QVERIFY2(boxes.seen[0].text.startsWith(QStringLiteral("按当前设置，主动上发需要占用约 104% 的串口带宽：\n\n"
                                                              "  采样周期 1000μs（约 1000 帧/秒）\n"
                                                              "  每帧 12 字节（帧号+时间戳）\n  波特率 A=115200 B=115200")),
                 qPrintable(boxes.seen[0].text));
        QCOMPARE(w.acquiring, goOn);
        // The start is sent once the user agreed; the simulator counts it when it has read it.
        if (goOn)
            QTRY_COMPARE_WITH_TIMEOUT(simA->state().startUploads, 1, kWaitMs);
        else
            QCOMPARE(simA->state().startUploads, 0);
        if (goOn)
            w.stopAcquisition();
    }

    void csvRecordsPairs()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        const QString path = home.path() + QStringLiteral("/厚度.csv");
        w.csvPathChooser = [path] { return path; };
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        w.toggleCsv();
        QCOMPARE(w.csvButton->text(), QStringLiteral("停止记录"));
        QTRY_VERIFY_WITH_TIMEOUT(w.csvRows() >= 20, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w.csvStatusLabel->text().startsWith(QStringLiteral("CSV 记录中 · ")), kWaitMs);
        QVERIFY(w.csvStatusLabel->text().endsWith(QStringLiteral(" 行 · 厚度.csv")));
        w.toggleCsv();
        QCOMPARE(w.csvButton->text(), QStringLiteral("记录 CSV"));
        w.stopAcquisition();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        const QStringList lines = QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QVERIFY(lines.size() >= 21);
        QCOMPARE(lines[0], QStringLiteral("时间,帧号,传感器A_mm,传感器B_mm,厚度_mm"));
        QVERIFY2(lines[1].endsWith(QStringLiteral(",5.0000,3.0000,92.0000")), qPrintable(lines[1]));

        // Cancelling the file choice starts nothing.
        w.csvPathChooser = [] { return QString(); };
        w.toggleCsv();
        QVERIFY(!w.csvActive());
    }

    void sensorGoingSilent()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        simB->addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch::any(), -1));
        QTRY_COMPARE_WITH_TIMEOUT(w.pairStatusLabel->text(), QStringLiteral("数据超时"), kWaitMs);
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ —"));
        // B's last reading is shown as an old one, A's stays live.
        QTRY_COMPARE_WITH_TIMEOUT(w.readoutB.chip->text(), QStringLiteral("超时"), kWaitMs);
        QVERIFY(w.readoutB.detailLabel->text().startsWith(QStringLiteral("数据超时 · 最后读数 ")));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QTRY_COMPARE_WITH_TIMEOUT(w.sensorB.statusLabel->text(), QStringLiteral("轮询超时，正在重试"), kWaitMs);
        QVERIFY(w.sensorB.statusLabel->styleSheet().contains(kTgBad));
        simB->clearFaults();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        w.disconnectBoth(); // ends the acquisition without a stop command
        QVERIFY(!w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("开始采集"));
        QVERIFY(w.connectButton->isEnabled());
    }

    // The port of sensor B goes away while acquiring: B looks lost (its status in the error
    // colour, its last reading marked, no thickness and no deviation), and the other sensor can
    // still be closed.
    void lostSensorLooksLost()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.show();
        w.toggleAcquisition();
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QTRY_COMPARE_WITH_TIMEOUT(w.deltaLabel->text(), QStringLiteral("Δ +91.0000"), kWaitMs);
        simB.reset(); // the line goes away under the open port
        QTRY_COMPARE_WITH_TIMEOUT(w.readoutB.chip->text(), QStringLiteral("断开"), 2 * kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w.sensorB.statusLabel->text().contains(QStringLiteral("请重新连接")), kWaitMs);
        QVERIFY(w.sensorB.statusLabel->styleSheet().contains(kTgBad));
        QVERIFY(w.readoutB.chip->styleSheet().contains(kTgBad));
        QVERIFY(w.readoutB.valueLabel->styleSheet().contains(kTgTextFaint));
        QVERIFY(w.readoutB.detailLabel->text().startsWith(QStringLiteral("串口已断开 · 最后读数 ")));
        QCOMPARE(w.readoutB.valueLabel->text(), QStringLiteral("3.0000"));
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.deltaLabel->text(), QStringLiteral("Δ —"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器B串口已断开，请重新连接"));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QCOMPARE(w.sensorB.connectionChip->text(), QStringLiteral("● 离线"));
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_sensor_lost")).isEmpty());

        // Stopped, B still looks lost; A, still open, looks as it is.
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        const auto looksLost = [](const TgReadoutWidgets &r) {
            return r.chip->text() == QStringLiteral("断开") && r.chip->styleSheet().contains(kTgBad)
                   && r.valueLabel->styleSheet().contains(kTgTextFaint)
                   && r.detailLabel->text().startsWith(QStringLiteral("串口已断开 · 最后读数 "))
                   && !r.detailLabel->text().contains(QStringLiteral("串口已断开 · 最后读数 串口已断开"));
        };
        QVERIFY2(looksLost(w.readoutB), qPrintable(w.readoutB.chip->text() + " " + w.readoutB.detailLabel->text()));
        QCOMPARE(w.readoutB.valueLabel->text(), QStringLiteral("3.0000"));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器B串口已断开，请重新连接"));
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_sensor_lost_stopped")).isEmpty());

        QVERIFY(w.linkA->isConnected());
        QVERIFY(w.disconnectButton->isEnabled()); // sensor A is still open and can be closed
        w.disconnectBoth();
        QVERIFY(!w.linkA->isConnected());
        QVERIFY(!w.disconnectButton->isEnabled());
        // Both links are gone now: neither last reading passes for a live one.
        w.renderTick();
        QVERIFY(looksLost(w.readoutA));
        QVERIFY(looksLost(w.readoutB));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("传感器A、B串口已断开，请重新连接"));
    }

    void stopNotConfirmedCanBeRetried()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeSnapshotCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        simA->addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch{0x06, 0x26}, -1));
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("重试停止"));
        QVERIFY(!w.connectButton->isEnabled());
        simA->clearFaults();
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(w.startButton->text(), QStringLiteral("开始采集"));
    }

    // Streams out of step by far more than 100 frames: after 200 ms the box, whose first
    // button switches the stream off.
    void streamOutOfStep()
    {
        simB->update([](TgSimState &s) { s.frameOffset = 3000; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        SeenModal seen;
        onNextModal(&w, [&seen](QWidget *modal) {
            seen.seen = true;
            seen.title = modal->windowTitle();
            if (QPushButton *stop = findButton(modal, QStringLiteral("关闭主动上发")))
                stop->click();
        });
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(seen.seen, kWaitMs);
        QCOMPARE(seen.title, QStringLiteral("同步出错"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.acquiring, kWaitMs);
        QVERIFY(w.pairStatusLabel->text().startsWith(QStringLiteral("同步出错：帧号差过大")));
        QVERIFY(!simA->state().pushing);
    }

    // The frames both sensors sent, from the first to the last, are pairs (CSV rows), or
    // counted: also when one link has taken its stop confirmation while the other still delivers
    // frames both sent, and when the second link begins its stream only after the first link has
    // parsed some frames (ones the second sensor sends too, or ones only the first sends). The
    // late sensor numbers its frames `lag` behind the other (each of its frames leaves
    // lag x 3.3 ms after the other's of the same number) and hears its stop only once the other
    // link is idle and it has sent `past` frames beyond the other's last one; a stop it did not
    // confirm in time is repeated, as the user would. Frames only one sensor sent (at the start
    // or at the stop) are not counted, also when they come for longer than the frame buffers'
    // wait.
    void lastFramesAtAStop_data()
    {
        QTest::addColumn<bool>("lateIsB");
        QTest::addColumn<int>("past");
        QTest::addColumn<int>("lag");
        QTest::addColumn<bool>("bHeldAtStart"); // B's link thread is busy until A's first frames are in
        QTest::newRow("B behind, its stop confirmed after A's") << true << 10 << 60 << false;
        QTest::newRow("A behind, its stop confirmed 2.3 s after B's") << false << 700 << 60 << false;
        QTest::newRow("B behind, its link busy at the start until A's first frames are in")
            << true << 10 << 300 << true;
        QTest::newRow("A behind, B's link busy at the start until A's first frames are in")
            << false << 10 << 60 << true;
        // The sensor that streams on is ahead: its frames beyond the other's last wait in its
        // buffer when the other's stop is confirmed, and are more than 2 s old at the second stop.
        QTest::newRow("B ahead, its stop confirmed 2.5 s after A's") << true << 820 << -60 << false;
    }

    void lastFramesAtAStop()
    {
        QFETCH(bool, lateIsB);
        QFETCH(int, past);
        QFETCH(int, lag);
        QFETCH(bool, bHeldAtStart);
        SimulatedThicknessSensor &late = lateIsB ? *simB : *simA;
        SimulatedThicknessSensor &early = lateIsB ? *simA : *simB;
        late.update([lag](TgSimState &s) { s.frameOffset = -lag; });
        ThicknessGaugeDialog &w = connectedWindow();
        // Held start: once A's link has sent its start, a task is queued on B's link ahead of B's
        // start, and B's link thread stays in it until A's link has parsed three frames.
        struct HeldStart
        {
            std::atomic<int> parsedA{0};
            std::atomic<int> bModeAtFirstA{-1};
            std::atomic<bool> armed{false};
            std::atomic<bool> released{false};
        };
        const auto held = std::make_shared<HeldStart>();
        QObject holder;
        if (bHeldAtStart) {
            ThicknessSensorLink *linkB = w.linkB;
            w.linkA->setReadingCallback([&w, linkB, held](ThicknessSensorLink *link, const TgReading &r) {
                if (held->parsedA.fetch_add(1) == 0)
                    held->bModeAtFirstA = linkB->mode();
                w.onReading(link, r);
            });
            connect(w.linkA, &ThicknessSensorLink::statusChanged, &holder, [linkB, held](const QString &text) {
                if (text == QStringLiteral("主动上发采集中") && !held->armed.exchange(true))
                    linkB->queryConfig();
            }, Qt::DirectConnection);
            connect(w.linkB, &ThicknessSensorLink::statusChanged, &holder, [held](const QString &text) {
                if (text != QStringLiteral("设备已处于配置通信状态") || !held->armed || held->released.exchange(true))
                    return;
                QElapsedTimer waited;
                waited.start();
                while (held->parsedA < 3 && waited.elapsed() < kWaitMs)
                    QThread::msleep(1);
            }, Qt::DirectConnection);
        }
        ThicknessSensorLink *earlyLink = lateIsB ? w.linkA : w.linkB;
        SimulatedThicknessSensor *earlySim = &early;
        late.setHandler(0x42, 0xB011, [earlyLink, earlySim, past](const TgSimRequest &, TgSimState &s) {
            if (earlyLink->mode() == ThicknessSensorLink::ActiveUpload
                || s.lastPushTick < earlySim->state().lastPushTick + past)
                return QByteArray(); // not heard: it goes on pushing
            ++s.stopUploads;
            s.pushing = false;
            return SimulatedThicknessSensor::ackFrame(s.address, 0x11);
        });
        const QString path = home.filePath(QStringLiteral("last-frames-%1.csv").arg(lateIsB ? "b" : "a"));
        w.csvPathChooser = [path] { return path; };
        w.modeActiveCard->radio->setChecked(true);
        if (bHeldAtStart) // recording from the first pair on
            w.toggleCsv();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        if (!bHeldAtStart)
            w.toggleCsv();
        QTRY_VERIFY_WITH_TIMEOUT(w.csvRows() >= 100, kWaitMs);
        for (int tries = 0; tries < 20 && w.acquiring; ++tries)
            w.toggleAcquisition();
        late.setHandler(0x42, 0xB011, {});
        QVERIFY(!w.acquiring);
        const TgSimState a = simA->state();
        const TgSimState b = simB->state();
        QVERIFY(!a.pushing && !b.pushing);
        const TgSimState &lateState = lateIsB ? b : a;
        const TgSimState &earlyState = lateIsB ? a : b;
        QVERIFY(lateState.lastPushTick > earlyState.lastPushTick); // the stops landed apart

        if (bHeldAtStart) {
            QVERIFY(held->released);
            QVERIFY(held->bModeAtFirstA != ThicknessSensorLink::ActiveUpload);
            // A's first frames: B sent them too when B is behind, only A sent them when A is.
            QCOMPARE(b.firstPushTick <= a.firstPushTick, lateIsB);
            w.installReadingCallbacks();
        }
        const qint64 bothFirst = qMax(a.firstPushTick, b.firstPushTick);
        const qint64 bothLast = qMin(a.lastPushTick, b.lastPushTick);
        QCOMPARE(w.pairCount.load() + w.unpairedDropCount.load(), bothLast - bothFirst + 1);

        w.toggleCsv();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList rows = QString::fromUtf8(file.readAll().mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        rows.removeFirst();
        QVERIFY(rows.size() >= 100);
        if (bHeldAtStart) // the first frame both sent is a pair, also when A's link parsed it before B's started
            QCOMPARE(rows.first().section(QLatin1Char(','), 1, 1).toUInt(), uint(quint16(bothFirst)));
        // Rows follow each other frame by frame (a frame counted lost leaves a gap), up to the last
        // frame both sensors sent.
        qint64 gaps = 0;
        for (int i = 1; i < rows.size(); ++i)
            gaps += quint16(rows[i].section(QLatin1Char(','), 1, 1).toUInt() - rows[i - 1].section(QLatin1Char(','), 1, 1).toUInt()) - 1;
        QVERIFY2(gaps <= w.unpairedDropCount.load(), qPrintable(QString::number(gaps)));
        QCOMPARE(rows.last().section(QLatin1Char(','), 1, 1).toUInt(), uint(quint16(bothLast)));
    }

    // A sensor that does not answer the start never streams: once the other has streamed for a
    // few seconds the window names it, on its readout and in the status, and still does after
    // the stop of a run that made no pair.
    void startUnanswered_data()
    {
        QTest::addColumn<bool>("silentIsB");
        QTest::newRow("B") << true;
        QTest::newRow("A") << false;
    }

    void startUnanswered()
    {
        QFETCH(bool, silentIsB);
        SimulatedThicknessSensor &silent = silentIsB ? *simB : *simA;
        silent.addFault(TgSimFault::make(TgSimFaultKind::Silent, TgSimMatch{0x42, 0xB010}, -1));
        ThicknessGaugeDialog &w = connectedWindow();
        const QString path = home.filePath(QStringLiteral("unanswered.csv"));
        w.csvPathChooser = [path] { return path; };
        w.modeActiveCard->radio->setChecked(true);
        w.resize(1480, 900);
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        w.toggleCsv();
        TgReadoutWidgets &quiet = silentIsB ? w.readoutB : w.readoutA;
        TgReadoutWidgets &live = silentIsB ? w.readoutA : w.readoutB;
        const QString name = silentIsB ? QStringLiteral("传感器B") : QStringLiteral("传感器A");
        QTRY_COMPARE_WITH_TIMEOUT(live.chip->text(), QStringLiteral("OK"), kWaitMs);
        // Not yet a few seconds of the other's stream: still waiting.
        w.renderTick();
        QCOMPARE(quiet.chip->text(), QStringLiteral("--"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("等待两路主动流"));
        w.streamStartUs -= 10000000; // as if the start was sent 10 s ago
        QTRY_COMPARE_WITH_TIMEOUT(quiet.chip->text(), QStringLiteral("无数据"), kWaitMs);
        QVERIFY(quiet.chip->styleSheet().contains(kTgBad));
        QCOMPARE(quiet.detailLabel->text(), QStringLiteral("开始采集后无数据"));
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("%1 无数据").arg(name));
        QVERIFY(w.pairStatusLabel->styleSheet().contains(kTgBad));
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_no_data_%1").arg(silentIsB ? "b" : "a")).isEmpty());

        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.pairStatusLabel->text(), QStringLiteral("%1 无数据，未配对").arg(name));
        QCOMPARE(quiet.chip->text(), QStringLiteral("无数据"));
        QCOMPARE(w.pairCount.load(), qint64(0));
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲")); // nothing both sent was lost
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_no_data_stopped_%1").arg(silentIsB ? "b" : "a")).isEmpty());

        // The next start begins afresh.
        silent.clearFaults();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QCOMPARE(quiet.chip->text(), QStringLiteral("OK"));
        w.toggleAcquisition();
        w.renderTick();
        QVERIFY(w.pairStatusLabel->text().startsWith(QStringLiteral("主动同步同帧 #")));
    }

    // Sensor B's line goes away mid-run while A streams on for more than the frame buffers' wait:
    // every frame A sent from B's first on is a pair or counted, those of the last seconds too.
    void lineGoneCountsTheRest()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        const qint64 firstB = simB->state().firstPushTick;
        simB.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!w.linkB->isConnected(), 2 * kWaitMs);
        // 2.5 s of A's frames after B's link closed.
        const qint64 goneAt = simA->state().lastPushTick;
        QVERIFY(simA->waitForState([goneAt](const TgSimState &s) { return s.lastPushTick > goneAt + 750; }, 2 * kWaitMs));
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        const TgSimState a = simA->state();
        const qint64 expected = a.lastPushTick - qMax(a.firstPushTick, firstB) + 1;
        QCOMPARE(w.pairCount.load() + w.unpairedDropCount.load(), expected);
        QVERIFY2(w.unpairedDropCount.load() > 750, qPrintable(QStringLiteral("%1 pairs, %2 counted; B gone at %3, A's %4 .. %5")
                                                                 .arg(w.pairCount.load()).arg(w.unpairedDropCount.load())
                                                                 .arg(goneAt).arg(a.firstPushTick).arg(a.lastPushTick)));
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 %1 帧").arg(w.unpairedDropCount.load()));
    }
    // B's frame counter starts again while it streams, without a pause of its line. Away from the
    // 16-bit wrap its numbers step back. Just before the wrap its new low numbers are a small step
    // forward, within a held link thread's leeway, yet far more than the time since its last
    // frame allows. Either way the count is said unknown.
    void counterRestartMakesTheCountUnknown_data()
    {
        QTest::addColumn<int>("lastBefore"); // B's last number before the restart
        QTest::newRow("mid-counter") << 20000;
        QTest::newRow("536 numbers before the wrap") << 65000;
    }

    void counterRestartMakesTheCountUnknown()
    {
        QFETCH(int, lastBefore);
        // Frames every 10 ms, both counters placed 1000 frames before that number: ten seconds
        // for the machine to show the first pairs before B gets there.
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([](TgSimState &s) { s.framePeriodUs = 10000; });
        const qint64 shift = qint64((quint32(lastBefore - 1000) - (simA->currentFrame() & 0xFFFF)) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.resize(1480, 900);
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        const QString unknown = QStringLiteral("未配对丢弃 未知（传感器B帧号不连续）");
        QVERIFY(!w.headerStatusLabel->text().contains(unknown));
        const qint64 nowB = simB->state().lastPushTick;
        const qint64 last = nowB - (nowB & 0xFFFF) + lastBefore;
        QVERIFY2(last > nowB, qPrintable(QStringLiteral("B is at %1 already").arg(nowB & 0xFFFF)));
        simB->update([last](TgSimState &s) { s.restartAtTick = last + 1; });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return s.restartAtTick < 0; }, 3 * kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(w.headerStatusLabel->text().contains(unknown), kWaitMs);
        QVERIFY(w.headerStatusLabel->styleSheet().contains(kTgWarn));
        QCOMPARE(w.unpairedUnknown.load(), 2); // A's counter ran on
        QCoreApplication::processEvents(); // the layout takes the new texts in
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_count_unknown")).isEmpty());
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · ") + unknown);
    }

    // B's USB-serial converter overflows while its bus stalls: it keeps its oldest frames, loses
    // more than a thousand and then sends what it kept together with the new frames. The frames
    // lost are counted, each once, and no restart is said. The hold ends in the simulator once it
    // has lost its frames, on its own frame clock.
    void busStallCountedNotTakenForRestart()
    {
        for (NoWheelComboBox *combo : {window().sensorA.baudCombo, dlg->sensorB.baudCombo})
            combo->setCurrentIndex(combo->findData(460800));
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([](TgSimState &s) {
                s.samplePeriodCode = 2;
                s.framePeriodUs = 1000;
            });
        // Away from the 16-bit wrap: new frames on one of the lowest numbers behind a hold the
        // link could not see on the line are taken for a restart.
        const qint64 shift = qint64((20000u - (simA->currentFrame() & 0xFFFF)) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = *dlg;
        w.connectBoth();
        QVERIFY(w.linkA->isConnected() && w.linkB->isConnected());
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 200, kWaitMs);
        simB->update([](TgSimState &s) {
            s.lineHeld = true;
            s.lineKeepFrames = 40;
            s.lineReleaseAt = 1200;
        });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return !s.lineHeld; }, kWaitMs));
        const qint64 pairsAfterHold = w.pairCount.load() + 1300; // the kept frames and a second more
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > pairsAfterHold, kWaitMs);
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QCOMPARE(simB->state().lineLostFrames, 1200);
        QCOMPARE(w.unpairedUnknown.load(), 0);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · 未配对丢弃 1200 帧"));
    }

    // B restarts near the 16-bit wrap: silent for longer than its counter's step to 0 needs at the
    // fastest period, it comes back at 0. The count is said unknown, not shown as a number.
    void restartNearWrapSaidUnknown()
    {
        const quint32 now = simA->currentFrame() & 0xFFFF;
        const qint64 shift = qint64((60500u - now) & 0xFFFF);
        for (SimulatedThicknessSensor *sim : {simA.get(), simB.get()})
            sim->update([shift](TgSimState &s) { s.frameOffset += shift; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.pairCount > 100, kWaitMs);
        // B falls silent at a frame of its own clock near the wrap (a few frames on, or at 61000
        // when it has not got there yet), whenever the machine lets this test see the pairs.
        const qint64 nowB = simB->state().lastPushTick;
        const qint64 silentAt = qMax(nowB + 10, nowB - (nowB & 0xFFFF) + 61000);
        QVERIFY2((silentAt & 0xFFFF) >= 61000 && (silentAt & 0xFFFF) < 65400, qPrintable(QString::number(silentAt & 0xFFFF)));
        simB->update([silentAt](TgSimState &s) { s.silentFromTick = silentAt + 1; });
        QVERIFY(simB->waitForState([](const TgSimState &s) { return s.silent; }, 4 * kWaitMs));
        QCOMPARE(simB->state().lastPushTick, silentAt);
        // Silent for 400 frames of A's (1.3 s): a step of at most 4536 would fit that at 3003/s.
        // B speaks again, from 0, in the same step as its counter starts again.
        const qint64 silentAtA = simA->state().lastPushTick;
        QVERIFY(simA->waitForState([silentAtA](const TgSimState &s) { return s.lastPushTick >= silentAtA + 400; }, kWaitMs));
        simB->restartFrameCounter();
        const QString unknown = QStringLiteral("未配对丢弃 未知（传感器B帧号不连续）");
        QTRY_VERIFY_WITH_TIMEOUT(w.headerStatusLabel->text().contains(unknown), kWaitMs);
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        w.renderTick();
        QCOMPARE(w.headerStatusLabel->text(), QStringLiteral("空闲 · ") + unknown);
    }

    // Snapshot mode with a poll period longer than the no-data limit: before the first pair of
    // requests nobody is said to send nothing.
    void snapshotSlowPollNotSilentBeforeFirstRequest()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeSnapshotCard->radio->setChecked(true);
        w.pollIntervalSpin->setValue(5000);
        w.resize(1480, 900);
        w.show();
        qint64 now = ThicknessSensorLink::nowUs();
        w.clockUs = [&now] { return now; };
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        now += 4000000; // 4 s of the window's clock; the first requests are still due
        w.renderTick();
        QCoreApplication::processEvents();
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_snapshot_before_first_poll")).isEmpty());
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("--"));
        QCOMPARE(w.readoutB.chip->text(), QStringLiteral("--"));
        QVERIFY2(!w.pairStatusLabel->text().contains(QStringLiteral("无数据")), qPrintable(w.pairStatusLabel->text()));
        // From the first requests on, a sensor that answers nothing is named after 3 s.
        // (Asked by hand here, on the links' own clock, by which A's answers are stamped.)
        simB->setHandler(0x03, -1, [](const TgSimRequest &, TgSimState &) { return QByteArray(); });
        w.clockUs = &ThicknessSensorLink::nowUs;
        w.pollSyncPair();
        QElapsedTimer waited;
        waited.start();
        while (w.readoutB.chip->text() != QStringLiteral("无数据") && waited.elapsed() < 3 * kWaitMs) {
            QTest::qWait(200);
            w.pollSyncPair();
            w.renderTick();
        }
        QCOMPARE(w.readoutB.chip->text(), QStringLiteral("无数据"));
        QCOMPARE(w.readoutA.chip->text(), QStringLiteral("OK"));
        w.toggleAcquisition();
    }

    // The sync-error box, answered late or never, holds nothing up: render ticks go on, the
    // thickness comes back once the frame numbers agree again, and the header keeps counting
    // the recorded rows.
    void syncBoxKeepsTheWindowLive_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered late") << true;
        QTest::newRow("never answered") << false;
    }

    void syncBoxKeepsTheWindowLive()
    {
        QFETCH(bool, answered);
        // B half a second ahead: its frames still find their partners in the frame buffers, so
        // pairs are made (without thickness) while the numbers are out of step.
        simB->update([](TgSimState &s) { s.frameOffset = 150; });
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeActiveCard->radio->setChecked(true);
        const QString csv = home.filePath(QStringLiteral("sync-box.csv"));
        w.csvPathChooser = [csv] { return csv; };
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QTRY_VERIFY_WITH_TIMEOUT(w.syncErrorBox && w.syncErrorBox->isVisible(), kWaitMs);
        QPointer<QMessageBox> box = w.syncErrorBox;
        QVERIFY(w.syncError);
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("—"));
        w.toggleCsv();
        QVERIFY(w.csvActive());

        // The counted rows in the header, -1 while it shows none.
        const auto shownRows = [&w] {
            const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("累计 (\\d+)")).match(w.headerStatusLabel->text());
            return m.hasMatch() ? m.captured(1).toLongLong() : -1;
        };
        const int ticks = w.renderTickCount;
        QTRY_VERIFY_WITH_TIMEOUT(w.renderTickCount > ticks + 5, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(shownRows() > 0, kWaitMs);
        const qint64 rowsBefore = shownRows();
        QTRY_VERIFY_WITH_TIMEOUT(shownRows() > rowsBefore, kWaitMs);

        simB->update([](TgSimState &s) { s.frameOffset = 0; }); // in step again
        QVERIFY(waitThickness(w, QStringLiteral("92.0000")));
        QVERIFY(!w.syncError);
        QVERIFY(box && box->isVisible()); // still waiting for its answer
        QVERIFY(w.pairStatusLabel->text().startsWith(QStringLiteral("主动同步同帧 #")));
        const qint64 rowsRecovered = shownRows();
        QTRY_VERIFY_WITH_TIMEOUT(shownRows() > rowsRecovered, kWaitMs);
        QVERIFY(!saveScreenshot(&w, QStringLiteral("gauge_sync_box_open")).isEmpty());

        if (answered) {
            findButton(box, QStringLiteral("取消"))->click();
            QTRY_VERIFY(!box);
            QVERIFY(w.acquiring); // the stream goes on
            QVERIFY(!w.syncErrorBoxOpen);
        }
        QTest::qWait(300);
        w.stopCsv();
        QVERIFY(w.acquiring);
        QCOMPARE(w.readoutThickness.valueLabel->text(), QStringLiteral("92.0000"));
        // The rows written since the frames agree again carry the thickness.
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList rows = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QVERIFY(rows.size() > 10);
        QVERIFY2(rows.last().endsWith(QStringLiteral(",5.0000,3.0000,92.0000")), qPrintable(rows.last()));
        QVERIFY2(rows[1].endsWith(QStringLiteral(",无效")), qPrintable(rows[1])); // during the error
        w.toggleAcquisition();
        QVERIFY(!w.acquiring);
        QVERIFY(!answered || !w.syncErrorBox);
    }

    // Snapshot requests go out in the order of the read phase; a stop drops the delayed one.
    void snapshotRequestsFollowPhase_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("stopEarly");
        QTest::newRow("B later") << 60 << false;
        QTest::newRow("A later") << -60 << false;
        QTest::newRow("stop drops the delayed request") << 60 << true;
    }

    void snapshotRequestsFollowPhase()
    {
        QFETCH(int, offset);
        QFETCH(bool, stopEarly);
        ThicknessGaugeDialog &w = connectedWindow();
        w.modeSnapshotCard->radio->setChecked(true);
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        w.syncTimer->stop(); // this test asks for its own pairs
        QTest::qWait(100);
        simA->clearRequests();
        simB->clearRequests();
        const TgSimMatch snapshotRead{0x03, 0x26};
        SimulatedThicknessSensor &first = offset > 0 ? *simA : *simB;
        SimulatedThicknessSensor &second = offset > 0 ? *simB : *simA;
        w.phaseOffsetMs = offset;
        const qint64 asked = second.elapsedMs(); // the simulators' common clock
        w.pollSyncPair();
        QVERIFY(first.waitForRequests(snapshotRead, 1, kWaitMs));
        if (stopEarly)
            ++w.pollGeneration; // as every stop, disconnect and teardown does
        QTest::qWait(150);
        if (stopEarly) {
            QVERIFY(second.requests(snapshotRead).isEmpty());
        } else {
            QVERIFY(second.waitForRequests(snapshotRead, 1, kWaitMs));
            // The second request is handed to its link only after the offset. Measured from the
            // call, not from the first request's arrival: a busy link thread may send that one late.
            const qint64 gap = second.requests(snapshotRead)[0].timeMs - asked;
            QVERIFY2(gap >= std::abs(offset) - 1, qPrintable(QString::number(gap))); // load may add more, never less
        }
        w.stopAcquisition();
    }

    void closingTearsDown()
    {
        ThicknessGaugeDialog &w = connectedWindow();
        w.show();
        w.toggleAcquisition();
        QVERIFY(w.acquiring);
        QSignalSpy closed(&w, &ThicknessGaugeDialog::closed);
        w.close();
        QCOMPARE(closed.count(), 1);
        QVERIFY(!w.acquiring);
        QVERIFY(!w.linkA->isConnected() && !w.linkB->isConnected());
        QVERIFY(!w.renderTimer->isActive());
        QCOMPARE(w.sensorA.connectionChip->text(), QStringLiteral("● 离线"));
        w.close(); // a second close tears down nothing more
        QCOMPARE(closed.count(), 2);
        w.show();
        QVERIFY(w.renderTimer->isActive());
        QVERIFY(!w.tornDown);
    }
};

QTEST_MAIN(TestThicknessGaugeLive)
#include "tst_ThicknessGaugeLive.moc"
