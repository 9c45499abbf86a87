// The whole gauge against two simulated thickness sensors on real pseudo-terminals: connection
// and port sharing, roles, the three acquisition modes with their pairs, the bandwidth and sync
// checks, calibration, CSV recording, the snapshot polls and closing. The streams' counts (a
// sensor going silent, stops, restarts and stalls) are in tst_ThicknessGaugeCounts.

#include "GaugeLiveFixture.h"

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

using namespace gaugelive;

class TestThicknessGaugeLive : public QObject, private Fixture
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpCase(); }
    void init() { startSensors(); }
    void cleanup() { tearDown(); }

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
