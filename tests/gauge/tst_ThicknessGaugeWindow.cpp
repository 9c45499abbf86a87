// The thickness gauge window without sensors: its texts and chips, the enable rule, the
// settings it restores and saves, calibration, the render tick over readings handed in
// directly, trend buckets and the sync watch of the stream mode.

#include "GaugeTestKit.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgCsvRecorder.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSegmented.h"
#include "support/DialogTestUtil.h"
#include "support/TextContrast.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gaugekit;

namespace {

// Returns the settings store that the dialog reads and writes, by value. QSettings is a QObject
// and can be neither copied nor moved, so this compiles only through C++17 guaranteed copy
// elision. Callers must bind the result directly, as in "QSettings s = store();".
QSettings store()
{
    return QSettings(QStringLiteral("Zor"), QStringLiteral("Controller"));
}

// Wipes every key in the same organisation and application store and syncs at once, so the next
// dialog that is constructed reads an empty store rather than whatever an earlier test saved.
void clearStore()
{
    QSettings s(QStringLiteral("Zor"), QStringLiteral("Controller"));
    s.clear();
    s.sync();
}

// Pulls the first colour out of a label's style sheet. It finds "color:" and returns the seven
// characters after it, which is a "#rrggbb" value when the sheet writes it with no space, or an
// empty string when no colour is set. Only the first occurrence counts.
QString styleColour(const QLabel *label)
{
    const QString sheet = label->styleSheet();
    const int at = sheet.indexOf(QStringLiteral("color:"));
    // The offset 6 is the length of "color:", and the 7 covers '#' plus six hex digits.
    return at < 0 ? QString() : sheet.mid(at + 6, 7);
}

} // namespace

// Each slot builds its own FrozenClockDialog and drives it by hand. Readings go in through
// setLatest, ticks run by calling renderTick, and flags such as acquiring are set directly, so no
// serial port is opened.
class TestThicknessGaugeWindow : public QObject
{
    Q_OBJECT

private:
    // Scratch home for the whole run. It stays alive as a member, so the isolated user state, the
    // CSV files and the FIFO all live inside it until the test object is destroyed.
    QTemporaryDir home;

private slots:
    // Runs once before all slots. It isolates the user's state in the temporary home and turns on
    // QStandardPaths test mode before the application look is applied, so later dialogs do not
    // touch the real user's files.
    void initTestCase()
    {
        QVERIFY(home.isValid());
        testkit::isolateUserState(home);
        QStandardPaths::setTestModeEnabled(true);
        testkit::applyAppLook();
    }

    // Runs before every slot, so each dialog starts from an empty store.
    // settingsDefaultsFromEmptyStore, and the calibration test that checks base_value is absent,
    // rely on this.
    void init() { clearStore(); }

    // Checks the texts, chips, sizes and timer of a freshly built dialog before any reading
    // arrives, then takes screenshots at three sizes.
    void idleWindowTexts()
    {
        FrozenClockDialog dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("双传感器同步测厚仪"));
        QCOMPARE(dlg.minimumSize(), QSize(900, 600));
        QCOMPARE(dlg.sensorA.headerChip->text(), QStringLiteral("○ A 未连接"));
        QCOMPARE(dlg.sensorB.headerChip->text(), QStringLiteral("○ B 未连接"));
        QCOMPARE(dlg.sensorA.connectionChip->text(), QStringLiteral("● 离线"));
        QVERIFY(!dlg.disconnectButton->isEnabled());
        QCOMPARE(dlg.headerStatusLabel->text(), QStringLiteral("空闲"));
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("等待数据"));
        QCOMPARE(dlg.deltaLabel->text(), QStringLiteral("Δ —"));
        QCOMPARE(dlg.csvStatusLabel->text(), QStringLiteral("CSV 未记录"));
        QCOMPARE(dlg.statsLabel->text(), QStringLiteral("MIN —    MAX —    σ —"));
        QCOMPARE(dlg.referenceLabel->text(), QStringLiteral("标准 1.0000"));
        QCOMPARE(dlg.startButton->text(), QStringLiteral("开始采集"));
        QCOMPARE(dlg.csvButton->text(), QStringLiteral("记录 CSV"));
        // 408 is the wide sidebar width; sidebarFollowsWidth shows it dropping to 344 below a
        // 1240-pixel window.
        QCOMPARE(dlg.sidebarScroll->width(), 408);
        QVERIFY(dlg.renderTimer->isActive());
        QCOMPARE(dlg.renderTimer->interval(), 50);
        // The default trend window is 60000 ms, and the chart's window follows the switch's value.
        QCOMPARE(dlg.trendWindowSwitch->value(), 60000);
        QCOMPARE(dlg.trendChart->windowMs, 60000);
        QVERIFY(dlg.modePollingCard->isChecked());
        QCOMPARE(dlg.modePollingCard->property("picked").toBool(), true);
        QCOMPARE(dlg.modeActiveCard->property("picked").toBool(), false);
        QCOMPARE(dlg.modeSnapshotCard->tagLabel->text(), QStringLiteral("锁存"));
        QCOMPARE(dlg.modeActiveCard->tagLabel->text(), QStringLiteral("高速 / 带帧号"));
        QCOMPARE(dlg.sensorA.baudCombo->count(), 13);
        QCOMPARE(dlg.sensorA.baudCombo->currentData().toInt(), 115200);
        QCOMPARE(dlg.sensorA.roleCombo->currentText(), QStringLiteral("主机"));
        QCOMPARE(dlg.sensorB.roleCombo->currentText(), QStringLiteral("从机"));
        QCOMPARE(dlg.formulaCombo->count(), 4);
        QVERIFY(dlg.findChild<QFrame *>(QStringLiteral("tgHeader")));
        QVERIFY(findButton(&dlg, QStringLiteral("用当前值标定")));
        QVERIFY(findButton(&dlg, QStringLiteral("应用主机/从机")));

        // A tick with no reading must leave placeholders in the readouts and move the pair status
        // from its idle text to the text that waits for serial data.
        dlg.renderTick(); // before any reading
        QCOMPARE(dlg.readoutA.valueLabel->text(), QStringLiteral("—"));
        QCOMPARE(dlg.readoutA.chip->text(), QStringLiteral("--"));
        QCOMPARE(dlg.readoutB.detailLabel->text(), QStringLiteral("等待数据"));
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("等待串口数据"));
        QCOMPARE(styleColour(dlg.readoutThickness.valueLabel), kTgTextMuted);

        // Screenshots need the window exposed. The short waits let layouts settle before each grab
        // and size check.
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTest::qWait(50);
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("gauge_idle_minimum")).isEmpty());
        dlg.resize(1480, 900);
        QTest::qWait(50);
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("gauge_idle")).isEmpty());
        // These fixed heights are expected even though the application style sheet from
        // applyAppLook sets its own minimum.
        QCOMPARE(dlg.connectButton->height(), 38); // the application sheet's minimum does not win
        QCOMPARE(dlg.startButton->height(), 42);
        QCOMPARE(dlg.calibrateButton->height(), 34);
        // Clicks the fourth trend-window segment. QTRY is used because the button's height only
        // settles after the relayout that the click triggers.
        dlg.trendWindowSwitch->buttons[3]->click();
        QTRY_COMPARE(dlg.trendWindowSwitch->buttons[3]->height(), 28);
        dlg.resize(1000, 700);
        QTest::qWait(50);
        QVERIFY(!saveScreenshot(&dlg, QStringLiteral("gauge_idle_narrow")).isEmpty());
    }

    // The sidebar switches width at a window width of 1240: one pixel narrower gives 344, and 1240
    // gives 408. QTRY waits for each resize to be laid out.
    void sidebarFollowsWidth()
    {
        FrozenClockDialog dlg;
        dlg.show();
        dlg.resize(1239, 700);
        QTRY_COMPARE(dlg.sidebarScroll->width(), 344);
        dlg.resize(1240, 700);
        QTRY_COMPARE(dlg.sidebarScroll->width(), 408);
    }

    // Each row gives a role combo index with the chip text, foreground colour and background
    // colour expected for it.
    void roleChips_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("background");
        QTest::newRow("slave") << 2 << QStringLiteral("从机") << QStringLiteral("#8fb6dc") << QStringLiteral("#1e2630");
        QTest::newRow("master") << 1 << QStringLiteral("主机") << QStringLiteral("#d7b681") << QStringLiteral("#26221a");
        QTest::newRow("off") << 0 << QStringLiteral("关闭") << QStringLiteral("#7d8792") << QStringLiteral("#1b1f24");
    }

    void roleChips()
    {
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QFETCH(QString, background);
        FrozenClockDialog dlg;
        // Moves to a different index first, so that the second call is a real change and the chip
        // is recomputed. For index 2, which is B's default, it passes through 0; for the others it
        // passes through 2.
        dlg.sensorB.roleCombo->setCurrentIndex(index == 2 ? 0 : 2);
        dlg.sensorB.roleCombo->setCurrentIndex(index);
        QCOMPARE(dlg.sensorB.roleChip->text(), text);
        // The chip's sheet must hold exactly "background:#xxxxxx;" and "color:#xxxxxx;" with no
        // spaces, since both checks are plain substring matches.
        QVERIFY(dlg.sensorB.roleChip->styleSheet().contains(QStringLiteral("background:%1;").arg(background)));
        QVERIFY(dlg.sensorB.roleChip->styleSheet().contains(QStringLiteral("color:%1;").arg(colour)));
    }

    // Emitting statusChanged directly delivers a status text as a link would. The label takes the
    // text, its colour is chosen from the text, and the header chip is rewritten from the link
    // state.
    void statusTextsColourAndRefreshChips()
    {
        FrozenClockDialog dlg;
        // A bogus chip text shows that a status change rewrites the header chip rather than
        // leaving it alone.
        dlg.sensorA.headerChip->setText(QStringLiteral("stale"));
        emit dlg.linkA->statusChanged(QStringLiteral("轮询超时，正在重试"));
        QCOMPARE(dlg.sensorA.statusLabel->text(), QStringLiteral("轮询超时，正在重试"));
        // A timeout-and-retry text must come out in the bad colour.
        QCOMPARE(styleColour(dlg.sensorA.statusLabel), kTgBad);
        QCOMPARE(dlg.sensorA.headerChip->text(), QStringLiteral("○ A 未连接"));
        emit dlg.linkB->statusChanged(QStringLiteral("已停止（设备已确认）"));
        // A confirmed-stop text comes out in the faint colour, and only B's label changes.
        QCOMPARE(styleColour(dlg.sensorB.statusLabel), kTgTextFaint);
        QCOMPARE(styleColour(dlg.sensorA.statusLabel), kTgBad); // untouched
        // A port that went away is an error, not a passing remark.
        emit dlg.linkB->statusChanged(QStringLiteral("串口接收已停止，请重新连接"));
        QCOMPARE(styleColour(dlg.sensorB.statusLabel), kTgBad);
    }

    // setControlsEnabled(false) must grey out the first list: mode, timing, frame option, port,
    // address, connect and role-apply controls. The second list must stay usable: role combo,
    // start, CSV, refresh, calibration fields, formula and trend switch.
    void controlsLockedWhileAcquiring()
    {
        FrozenClockDialog dlg;
        dlg.setControlsEnabled(false);
        for (QWidget *w : std::initializer_list<QWidget *>{dlg.modeActiveCard, dlg.modeActiveCard->radio,
                                                           dlg.pollIntervalSpin, dlg.skipOffSpin, dlg.includeFrameCheck,
                                                           dlg.sensorA.portCombo, dlg.sensorB.addressSpin,
                                                           dlg.connectButton, dlg.applyRolesButton})
            QVERIFY2(!w->isEnabled(), qPrintable(w->metaObject()->className()));
        for (QWidget *w : std::initializer_list<QWidget *>{dlg.sensorA.roleCombo, dlg.startButton, dlg.csvButton,
                                                           dlg.refreshButton, dlg.baseSpin, dlg.knownThicknessSpin,
                                                           dlg.formulaCombo, dlg.trendWindowSwitch})
            QVERIFY2(w->isEnabled(), qPrintable(w->metaObject()->className()));
        // Enabling again must bring back both a sensor control and a mode card.
        dlg.setControlsEnabled(true);
        QVERIFY(dlg.sensorA.portCombo->isEnabled());
        QVERIFY(dlg.modeActiveCard->isEnabled());
    }

    // Opening a port list rescans the ports first, keeping a choice that is still there.
    void portListRescannedOnOpen()
    {
        FrozenClockDialog dlg;
        // Records the ports the system offers now, before the test adds a fake one.
        const QStringList system = [&] {
            QStringList names;
            for (int i = 0; i < dlg.sensorA.portCombo->count(); ++i)
                names << dlg.sensorA.portCombo->itemText(i);
            return names;
        }();
        // Adds and selects a port name that the rescan will not find.
        dlg.sensorA.portCombo->addItem(QStringLiteral("GONE7"));
        dlg.sensorA.portCombo->setCurrentIndex(dlg.sensorA.portCombo->count() - 1);
        dlg.show();
        // Opening the popup triggers the rescan. Hiding it again keeps the test from leaving a
        // popup open.
        dlg.sensorA.portCombo->showPopup();
        dlg.sensorA.portCombo->hidePopup();
        QCOMPARE(dlg.sensorA.portCombo->findText(QStringLiteral("GONE7")), -1);
        QCOMPARE(dlg.sensorA.portCombo->count(), system.size());
        // With the fake name gone, A falls back to the first listed port; this only holds when the
        // system lists any port.
        if (!system.isEmpty())
            QCOMPARE(dlg.sensorA.portCombo->currentIndex(), 0); // A falls back to the first port
        // B's default is the second port. A valid choice at the last index must survive an
        // explicit refreshPorts.
        if (system.size() > 1) {
            QCOMPARE(dlg.sensorB.portCombo->currentIndex(), 1); // B to the second
            dlg.sensorB.portCombo->setCurrentIndex(system.size() - 1);
            dlg.refreshPorts();
            QCOMPARE(dlg.sensorB.portCombo->currentIndex(), system.size() - 1);
        }
    }

    // The known thickness drives both the reference label, shown with four decimals, and the
    // chart's reference line.
    void knownThicknessMovesReference()
    {
        FrozenClockDialog dlg;
        dlg.knownThicknessSpin->setValue(2.5);
        QCOMPARE(dlg.referenceLabel->text(), QStringLiteral("标准 2.5000"));
        QCOMPARE(dlg.trendChart->reference, 2.5);
    }

    // Each row pairs a trend window with the render interval and the bucket width expected for it.
    // The bucket values match one six-hundredth of the window in microseconds, with 1000 µs as the
    // least: 2 s gives 2,000,000 / 600 = 3333 and 300 s gives 500,000. 200 ms would give 333, so
    // it is held at 1000.
    void trendWindowSetsTickAndBucket_data()
    {
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("interval");
        QTest::addColumn<qint64>("bucketUs");
        // The short windows, 200 ms and 2 s, expect a 25 ms tick; the longer ones keep 50 ms.
        QTest::newRow("200 ms") << 200 << 25 << qint64(1000);
        QTest::newRow("2 s") << 2000 << 25 << qint64(3333);
        QTest::newRow("5 s") << 5000 << 50 << qint64(8333);
        QTest::newRow("300 s") << 300000 << 50 << qint64(500000);
    }

    void trendWindowSetsTickAndBucket()
    {
        QFETCH(int, windowMs);
        QFETCH(int, interval);
        QFETCH(qint64, bucketUs);
        FrozenClockDialog dlg;
        dlg.trendWindowSwitch->setValue(windowMs);
        QCOMPARE(dlg.renderTimer->interval(), interval);
        QCOMPARE(dlg.trendFeed.bucketUs(), bucketUs);
        // The chart window is expected to be at least 100 ms, hence the qMax.
        QCOMPARE(dlg.trendChart->windowMs, qMax(windowMs, 100));
    }

    // With the store cleared by init, every field must come up at its built-in default.
    void settingsDefaultsFromEmptyStore()
    {
        FrozenClockDialog dlg;
        QCOMPARE(dlg.sensorB.baudCombo->currentData().toInt(), 115200);
        QCOMPARE(dlg.sensorA.addressSpin->value(), 1);
        // Role index 1 is the master and index 2 the slave, as the idle texts for A and B show.
        QCOMPARE(dlg.sensorA.roleCombo->currentIndex(), 1);
        QCOMPARE(dlg.sensorB.roleCombo->currentIndex(), 2);
        QCOMPARE(dlg.pollIntervalSpin->value(), 100);
        QCOMPARE(dlg.latchDividerSpin->value(), 20);
        QCOMPARE(dlg.skipOnSpin->value(), 0);
        QVERIFY(dlg.includeFrameCheck->isChecked());
        QVERIFY(dlg.includeTimestampCheck->isChecked());
        QCOMPARE(dlg.formulaCombo->currentIndex(), 0);
        QCOMPARE(dlg.baseSpin->value(), 100.0);
        QCOMPARE(dlg.compensationSpin->value(), 0.0);
        QCOMPARE(dlg.knownThicknessSpin->value(), 1.0);
        QCOMPARE(dlg.trendWindowSwitch->value(), 60000);
        QVERIFY(dlg.modePollingCard->isChecked());
    }

    // Stored values out of range are clamped; values the widgets do not offer leave them alone.
    void settingsLoadClamps_data()
    {
        // key is the settings key under "thickness/", stored is the raw value written there, probe
        // names the widget read back, and expected is the value that widget must show after
        // loading.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("probe");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("poll 5") << "poll_interval" << QVariant(5) << "poll" << QVariant(20);
        QTest::newRow("poll 99999") << "poll_interval" << QVariant(99999) << "poll" << QVariant(5000);
        QTest::newRow("latch 0") << "latch_div" << QVariant(0) << "latch" << QVariant(1);
        QTest::newRow("role_a -1") << "role_a" << QVariant(-1) << "roleA" << QVariant(0);
        QTest::newRow("role_a 7") << "role_a" << QVariant(7) << "roleA" << QVariant(2);
        QTest::newRow("formula 9") << "formula" << QVariant(9) << "formula" << QVariant(3);
        QTest::newRow("mode 5") << "mode" << QVariant(5) << "mode" << QVariant(2);
        QTest::newRow("mode -3") << "mode" << QVariant(-3) << "mode" << QVariant(0);
        QTest::newRow("mode 1") << "mode" << QVariant(1) << "mode" << QVariant(1);
        // 123456 is not among the baud rates offered, so the combo keeps its 115200 default rather
        // than moving to a nearby rate. 460800 is offered and is taken as stored.
        QTest::newRow("baud_a 123456") << "baud_a" << QVariant(123456) << "baudA" << QVariant(115200);
        QTest::newRow("baud_a 460800") << "baud_a" << QVariant(460800) << "baudA" << QVariant(460800);
        QTest::newRow("addr_b 300") << "addr_b" << QVariant(300) << "addrB" << QVariant(247);
        QTest::newRow("base 20000") << "base_value" << QVariant(20000.0) << "base" << QVariant(10000.0);
        // 12345 ms is not one of the switch's windows, so the 60000 default stays.
        QTest::newRow("trend_ms 12345") << "trend_ms" << QVariant(12345) << "trend" << QVariant(60000);
        // The trend_seconds key is read in seconds and scaled, so 30 becomes a 30000 ms window.
        // settingsRoundTrip shows that saving writes trend_ms and not this key.
        QTest::newRow("trend_seconds 30") << "trend_seconds" << QVariant(30) << "trend" << QVariant(30000);
        // Loading a 2 s window must also set the 25 ms tick, not only the switch.
        QTest::newRow("trend_ms 2000") << "trend_ms" << QVariant(2000) << "tick" << QVariant(25);
        QTest::newRow("known 2.5") << "known_thickness" << QVariant(2.5) << "reference" << QVariant("标准 2.5000");
    }

    void settingsLoadClamps()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, probe);
        QFETCH(QVariant, expected);
        {
            // Written in its own scope and synced, so the store is flushed and this QSettings is
            // gone before the dialog reads it.
            QSettings s = store();
            s.setValue(QStringLiteral("thickness/") + key, stored);
            s.sync();
        }
        FrozenClockDialog dlg;
        QVariant got;
        // Maps the probe name to a widget reading. The mode is read back as 0, 1 or 2, depending
        // on which card is checked.
        if (probe == "poll")
            got = dlg.pollIntervalSpin->value();
        else if (probe == "latch")
            got = dlg.latchDividerSpin->value();
        else if (probe == "roleA")
            got = dlg.sensorA.roleCombo->currentIndex();
        else if (probe == "formula")
            got = dlg.formulaCombo->currentIndex();
        else if (probe == "mode")
            got = dlg.modeSnapshotCard->isChecked() ? 1 : dlg.modeActiveCard->isChecked() ? 2 : 0;
        else if (probe == "baudA")
            got = dlg.sensorA.baudCombo->currentData().toInt();
        else if (probe == "addrB")
            got = dlg.sensorB.addressSpin->value();
        else if (probe == "base")
            got = dlg.baseSpin->value();
        else if (probe == "trend")
            got = dlg.trendWindowSwitch->value();
        else if (probe == "tick")
            got = dlg.renderTimer->interval();
        else if (probe == "reference")
            got = dlg.referenceLabel->text();
        QCOMPARE(got, expected);
    }

    // Sets every stored field to a value other than its default, saves, then checks both the raw
    // keys and a second dialog that loads them.
    void settingsRoundTrip()
    {
        {
            FrozenClockDialog dlg;
            dlg.sensorA.baudCombo->setCurrentIndex(dlg.sensorA.baudCombo->findData(460800));
            dlg.sensorB.baudCombo->setCurrentIndex(dlg.sensorB.baudCombo->findData(9600));
            dlg.sensorA.addressSpin->setValue(17);
            dlg.sensorB.addressSpin->setValue(247);
            dlg.sensorA.roleCombo->setCurrentIndex(2);
            dlg.sensorB.roleCombo->setCurrentIndex(1);
            dlg.pollIntervalSpin->setValue(250);
            dlg.latchDividerSpin->setValue(33);
            dlg.skipOnSpin->setValue(4);
            dlg.skipOffSpin->setValue(255);
            dlg.includeFrameCheck->setChecked(false);
            dlg.includeTimestampCheck->setChecked(false);
            dlg.formulaCombo->setCurrentIndex(2);
            dlg.baseSpin->setValue(-12.3456);
            dlg.compensationSpin->setValue(0.0125);
            dlg.knownThicknessSpin->setValue(3.75);
            dlg.trendWindowSwitch->setValue(10000);
            dlg.modeActiveCard->radio->setChecked(true);
            // saveSettings is called explicitly, and the dialog is destroyed at the end of this
            // scope before the store is reopened.
            dlg.saveSettings();
        }
        QSettings s = store();
        // The mode is stored as an index; 2 is the active card.
        QCOMPARE(s.value("thickness/mode").toInt(), 2);
        QCOMPARE(s.value("thickness/trend_ms").toInt(), 10000);
        QVERIFY(!s.contains("thickness/trend_seconds"));

        FrozenClockDialog dlg;
        QCOMPARE(dlg.sensorA.baudCombo->currentData().toInt(), 460800);
        QCOMPARE(dlg.sensorB.baudCombo->currentData().toInt(), 9600);
        QCOMPARE(dlg.sensorA.addressSpin->value(), 17);
        QCOMPARE(dlg.sensorB.addressSpin->value(), 247);
        QCOMPARE(dlg.sensorA.roleCombo->currentIndex(), 2);
        QCOMPARE(dlg.sensorB.roleCombo->currentIndex(), 1);
        // Loading updates the role chip too, not only changes made by the user.
        QCOMPARE(dlg.sensorA.roleChip->text(), QStringLiteral("从机"));
        QCOMPARE(dlg.pollIntervalSpin->value(), 250);
        QCOMPARE(dlg.latchDividerSpin->value(), 33);
        QCOMPARE(dlg.skipOnSpin->value(), 4);
        QCOMPARE(dlg.skipOffSpin->value(), 255);
        QVERIFY(!dlg.includeFrameCheck->isChecked());
        QVERIFY(!dlg.includeTimestampCheck->isChecked());
        QCOMPARE(dlg.formulaCombo->currentIndex(), 2);
        QCOMPARE(dlg.baseSpin->value(), -12.3456);
        QCOMPARE(dlg.compensationSpin->value(), 0.0125);
        QCOMPARE(dlg.knownThicknessSpin->value(), 3.75);
        QCOMPARE(dlg.referenceLabel->text(), QStringLiteral("标准 3.7500"));
        QCOMPARE(dlg.trendWindowSwitch->value(), 10000);
        QVERIFY(dlg.modeActiveCard->isChecked());
        QCOMPARE(dlg.modeActiveCard->property("picked").toBool(), true);
        QCOMPARE(dlg.modePollingCard->property("picked").toBool(), false);
        // The formula copy follows the loaded widgets.
        QCOMPARE(dlg.formulaSignA, 1.0);
        // Formula index 2 therefore adds A and subtracts B, and the base and compensation copies
        // equal the loaded spin values.
        QCOMPARE(dlg.formulaSignB, -1.0);
        QCOMPARE(dlg.formulaBase, -12.3456);
        QCOMPARE(dlg.formulaCompensation, 0.0125);
    }

    // Calibration solves for the base that makes the current pair read the known thickness. Under
    // formula 0 (base − A − B + compensation), with A = 3, B = 4, known thickness 1 and
    // compensation 0, base = 1 + 3 + 4 − 0 = 8. The value lands in the spin, the formula copy and
    // the store at once.
    void calibrationFromLatestReadings()
    {
        FrozenClockDialog dlg;
        const TgReading a = reading(3.0);
        const TgReading b = reading(4.0);
        setLatest(dlg, &a, &b);
        dlg.calibrateCurrent();
        QCOMPARE(dlg.baseSpin->value(), 8.0);
        QCOMPARE(dlg.formulaBase, 8.0);
        QCOMPARE(store().value("thickness/base_value").toDouble(), 8.0);

        // The next tick recomputes from the same pair: 8 − 3 − 4 = 1.0000, and the delta against
        // the 1.0 reference is zero.
        dlg.renderTick();
        QCOMPARE(dlg.readoutThickness.valueLabel->text(), QStringLiteral("1.0000"));
        QCOMPARE(dlg.deltaLabel->text(), QStringLiteral("Δ +0.0000")); // a zero delta shows "+"
        QCOMPARE(dlg.readoutThickness.detailLabel->text(),
                 QStringLiteral("基准值 \u2212 A \u2212 B + 补偿 · 基准 8.0000 · 补偿 0.0000"));

        dlg.formulaCombo->setCurrentIndex(1); // the next pair uses the new formula at once
        QCOMPARE(dlg.formulaSignA, 1.0);
        // Under formula 1, calibrating again gives base = −6, so that −6 + 3 + 4 = 1; both A and B
        // are added under this formula.
        dlg.calibrateCurrent();
        QCOMPARE(dlg.baseSpin->value(), -6.0);
    }

    // Two failing cases: B has no reading at all, or B's reading is marked invalid.
    void calibrationNeedsTwoValidReadings_data()
    {
        QTest::addColumn<bool>("haveB");
        QTest::addColumn<bool>("validB");
        QTest::newRow("B missing") << false << true;
        QTest::newRow("B invalid") << true << false;
    }

    void calibrationNeedsTwoValidReadings()
    {
        QFETCH(bool, haveB);
        QFETCH(bool, validB);
        FrozenClockDialog dlg;
        const TgReading a = reading(3.0);
        const TgReading b = reading(4.0, validB);
        setLatest(dlg, &a, haveB ? &b : nullptr);
        // BoxResponder catches the message box that calibrateCurrent raises. The modal call then
        // returns, and the box's title and text can be checked.
        testkit::BoxResponder boxes;
        dlg.calibrateCurrent();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen[0].title, QStringLiteral("提示"));
        QCOMPARE(boxes.seen[0].text, QStringLiteral("需要两路有效测量值才能标定。"));
        // A refused calibration must leave the default base of 100 and write nothing to the store.
        QCOMPARE(dlg.baseSpin->value(), 100.0);
        QVERIFY(!store().contains("thickness/base_value"));
    }

    // Polling mode: a fresh pair is shown, counted once on the trend and in the CSV file, never
    // once per render tick.
    void pollingPairOnceOnTrend()
    {
        FrozenClockDialog dlg;
        // csvPathChooser replaces the file dialog, so toggleCsv starts recording straight into
        // this path.
        const QString csv = home.filePath(QStringLiteral("polling.csv"));
        dlg.csvPathChooser = [csv] { return csv; };
        dlg.toggleCsv();
        QVERIFY(dlg.csvActive());
        // The third arguments differ by 20, which shows up below as the 20.0 ms receive time
        // difference.
        const TgReading a = reading(1.25, true, 30);
        const TgReading b = reading(2.5, true, 10);
        setLatest(dlg, &a, &b);
        // Five ticks over the same pair must still give one trend point, so a tick adds a polled
        // pair only when it is new.
        for (int i = 0; i < 5; ++i)
            dlg.renderTick();
        // With the default base 100 under formula 0: 100 − 1.25 − 2.5 = 96.25. Against the 1.0
        // reference the delta is +95.25.
        QCOMPARE(dlg.readoutThickness.valueLabel->text(), QStringLiteral("96.2500"));
        QCOMPARE(dlg.readoutA.valueLabel->text(), QStringLiteral("1.2500"));
        QCOMPARE(dlg.readoutA.chip->text(), QStringLiteral("OK"));
        QVERIFY(dlg.readoutA.detailLabel->text().endsWith(QStringLiteral(" · 测量OK")));
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("接收时间差 20.0 ms"));
        QCOMPARE(dlg.deltaLabel->text(), QStringLiteral("Δ +95.2500"));
        QCOMPARE(dlg.trendChart->points.size(), 1);
        QCOMPARE(dlg.trendChart->points[0].value, 96.25);
        QCOMPARE(dlg.trendChart->points[0].count, 1);
        // The trend point carries B's time stamp.
        QCOMPARE(dlg.trendChart->points[0].timeUs, b.timestampUs);

        // An invalid reading gives a gap point and the reasons.
        const TgReading bad = reading(0, false);
        // A new pair with B invalid is also counted once, as a gap point, and the status names
        // which side failed.
        setLatest(dlg, &a, &bad);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("通信正常；A:OK  B:设备未给出有效测量值"));
        QCOMPARE(dlg.readoutB.valueLabel->text(), QStringLiteral("无效"));
        QCOMPARE(dlg.readoutB.chip->text(), QStringLiteral("ERR"));
        QCOMPARE(dlg.trendChart->points.size(), 2);
        QVERIFY(!dlg.trendChart->points[1].valid);
        // An extra tick on the same invalid pair must add no further CSV row.
        dlg.renderTick();
        dlg.stopCsv();
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Rows end with CRLF, and SkipEmptyParts drops the empty piece after the last one.
        const QStringList rows = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 3); // the header, the valid pair and the invalid one
        QVERIFY2(rows[1].endsWith(QStringLiteral(",无帧号,1.2500,2.5000,96.2500")), qPrintable(rows[1]));
        QVERIFY2(rows[2].endsWith(QStringLiteral(",1.2500,无效,无效")), qPrintable(rows[2]));
    }

    // Each row sets a mode (0 polling, 1 snapshot, 2 active), a poll period, the age of A's
    // reading and whether that age must count as stale. The ages sit on either side of the limit
    // for each period.
    void staleness_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("ageMs");
        QTest::addColumn<bool>("stale");
        QTest::newRow("polling 100, 250 ms") << 0 << 100 << 250 << false;
        QTest::newRow("polling 100, 700 ms") << 0 << 100 << 700 << true;
        QTest::newRow("polling 300, 650 ms") << 0 << 300 << 650 << false;
        QTest::newRow("polling 300, 1200 ms") << 0 << 300 << 1200 << true;
        // Snapshot polling brings a reading once per period, like plain polling.
        QTest::newRow("snapshot 300, 700 ms") << 1 << 300 << 700 << false;
        QTest::newRow("snapshot 300, 1200 ms") << 1 << 300 << 1200 << true;
        QTest::newRow("snapshot 1000, 1500 ms") << 1 << 1000 << 1500 << false;
        QTest::newRow("snapshot 1000, 3200 ms") << 1 << 1000 << 3200 << true;
        // The active stream keeps 500 ms whatever the poll period.
        QTest::newRow("active 1000, 400 ms") << 2 << 1000 << 400 << false;
        QTest::newRow("active 1000, 700 ms") << 2 << 1000 << 700 << true;
    }

    void staleness()
    {
        QFETCH(int, mode);
        QFETCH(int, interval);
        QFETCH(int, ageMs);
        QFETCH(bool, stale);
        FrozenClockDialog dlg;
        // The poll period is set before the mode card is checked.
        dlg.pollIntervalSpin->setValue(interval);
        (mode == 2 ? dlg.modeActiveCard : mode == 1 ? dlg.modeSnapshotCard : dlg.modePollingCard)->radio->setChecked(true);
        const TgReading a = snapshot(1.0, 77, ageMs);
        const TgReading b = snapshot(2.0, 77, 0);
        setLatest(dlg, &a, &b);
        // In active mode the tick reads the paired values, so they are filled in under the data
        // mutex, the same lock the dialog uses for them.
        if (mode == 2) {
            QMutexLocker lock(&dlg.dataMutex);
            dlg.hasPairedA = dlg.hasPairedB = true;
            dlg.pairedA = a;
            dlg.pairedB = b;
        }
        dlg.acquiring = true; // the readouts mark old readings only while acquiring
        dlg.renderTick();
        dlg.acquiring = false;
        // A stale reading turns the pair status into the timeout text and A's chip into the
        // timeout chip. B, with age 0, stays OK.
        QCOMPARE(dlg.pairStatusLabel->text() == QStringLiteral("数据超时"), stale);
        QCOMPARE(dlg.readoutA.chip->text() == QStringLiteral("超时"), stale);
        QCOMPARE(dlg.readoutB.chip->text(), QStringLiteral("OK"));
        if (mode != 2) // the tick adds the polled pairs only; stream pairs come from the links
            QCOMPARE(dlg.trendChart->points.isEmpty(), stale);
    }

    // A sensor without a reading since the start is named once the other has streamed for 3 s
    // (by the other's time stamps), or, when neither sent anything, after 3 s of the window's
    // clock; after the stop the status says why the run made no pair.
    void noDataSinceStart_data()
    {
        // readingAgeMs is how long ago the one sensor that did talk sent its last reading. That
        // sensor must cover 3 s from the start by its own time stamps. A start 5000 ms ago with
        // the last reading 2000 ms ago gives 3000 ms, which is enough; a last reading 2500 ms ago
        // gives only 2500 ms.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("startAgeMs");   // the start, before the window's clock
        QTest::addColumn<int>("readingAgeMs"); // the one sensor's reading; -1: neither has one
        QTest::addColumn<bool>("silentIsB");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("after");   // the status after the stop
        QTest::newRow("B, A streamed 2.9 s") << 2 << 2900 << 0 << true << QStringLiteral("等待两路主动流") << QString();
        QTest::newRow("B, A streamed 3 s") << 2 << 3000 << 0 << true << QStringLiteral("传感器B 无数据")
                                           << QStringLiteral("传感器B 无数据，未配对");
        QTest::newRow("B, A streamed 3 s up to 2 s ago") << 2 << 5000 << 2000 << true << QStringLiteral("传感器B 无数据")
                                                         << QStringLiteral("传感器B 无数据，未配对");
        QTest::newRow("B, A streamed 2.5 s and stopped") << 2 << 5000 << 2500 << true << QStringLiteral("等待两路主动流")
                                                     << QString();
        QTest::newRow("A, polling, B answered 4 s") << 0 << 4000 << 0 << false << QStringLiteral("传感器A 无数据")
                                                    << QStringLiteral("传感器A 无数据，未配对");
        QTest::newRow("neither, 2.9 s") << 2 << 2900 << -1 << true << QStringLiteral("等待两路主动流") << QString();
        QTest::newRow("neither, 3 s") << 1 << 3000 << -1 << true << QStringLiteral("传感器A、B 无数据")
                                      << QStringLiteral("传感器A、B 无数据，未配对");
    }

    void noDataSinceStart()
    {
        QFETCH(int, mode);
        QFETCH(int, startAgeMs);
        QFETCH(int, readingAgeMs);
        QFETCH(bool, silentIsB);
        QFETCH(QString, status);
        QFETCH(QString, after);
        FrozenClockDialog dlg;
        (mode == 2 ? dlg.modeActiveCard : mode == 1 ? dlg.modeSnapshotCard : dlg.modePollingCard)->radio->setChecked(true);
        // Backdates the start by startAgeMs relative to testNowUs().
        dlg.streamStartUs = testNowUs() - qint64(startAgeMs) * 1000;
        // qMax keeps the age from going negative in the rows where -1 means neither sensor has a
        // reading. In those rows the reading is built but never handed in.
        const TgReading live = snapshot(1.0, 77, qMax(readingAgeMs, 0));
        // Only the side that talked gets the reading; the silent side is passed as null.
        if (readingAgeMs >= 0)
            setLatest(dlg, silentIsB ? &live : nullptr, silentIsB ? nullptr : &live);
        dlg.acquiring = true;
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), status);
        // A non-empty after-stop text marks the rows in which the silent sensor is expected to be
        // named.
        const bool named = !after.isEmpty();
        const TgReadoutWidgets &quiet = silentIsB ? dlg.readoutB : dlg.readoutA;
        QCOMPARE(quiet.chip->text(), named ? QStringLiteral("无数据") : QStringLiteral("--"));
        QCOMPARE(quiet.detailLabel->text(), named ? QStringLiteral("开始采集后无数据") : QStringLiteral("等待数据"));
        if (named) {
            QCOMPARE(styleColour(quiet.chip), kTgBad);
            QCOMPARE(styleColour(dlg.pairStatusLabel), kTgBad);
        }
        if (readingAgeMs == 0)
            QCOMPARE((silentIsB ? dlg.readoutA : dlg.readoutB).chip->text(), QStringLiteral("OK"));
        // When both sensors are named, A's chip must also show no data, not only the chosen quiet
        // side.
        if (status.contains(QStringLiteral("、")))
            QCOMPARE(dlg.readoutA.chip->text(), QStringLiteral("无数据"));

        // After the stop, named rows keep the no-data chip and switch the status to the unpaired
        // text. Other rows must not mention missing data at all.
        dlg.acquiring = false; // stopped
        dlg.renderTick();
        if (named) {
            QCOMPARE(dlg.pairStatusLabel->text(), after);
            QCOMPARE(quiet.chip->text(), QStringLiteral("无数据"));
        } else {
            QVERIFY(!dlg.pairStatusLabel->text().contains(QStringLiteral("无数据")));
        }
    }

    // Rows give the two frame numbers, the phase offset in ms, whether a thickness was shown
    // before, and the expected status. With the default latch divider of 20, a difference of 30 is
    // within twice the divider (40), so the phase is still being worked out. A difference of 41 is
    // beyond the range, and since the shown difference is A − B, it reads −41.
    void snapshotStatus_data()
    {
        QTest::addColumn<quint32>("frameA");
        QTest::addColumn<quint32>("frameB");
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("shownBefore");
        QTest::addColumn<QString>("status");
        QTest::newRow("same frame")
            << 1000u << 1000u << 0 << false << QStringLiteral("同步同帧 #1000");
        QTest::newRow("phase unknown, holding")
            << 1000u << 1003u << 0 << true << QStringLiteral("同步帧不同 A:1000 B:1003，正在计算读取相位（保留上次同帧厚度）");
        QTest::newRow("within twice the divider")
            << 1000u << 1030u << 0 << false << QStringLiteral("同步帧不同 A:1000 B:1030，正在计算读取相位");
        QTest::newRow("beyond range")
            << 1000u << 1041u << 0 << false << QStringLiteral("同步帧不同 A:1000 B:1041，帧差-41超过自动调整范围");
        // A positive phase means B is delayed; a negative one means A is delayed by its size, so
        // −6 gives A delayed 6 ms.
        QTest::newRow("B later")
            << 1003u << 1000u << 4 << false << QStringLiteral("同步帧不同 A:1003 B:1000，自动调整：B延后4ms");
        QTest::newRow("A later")
            << 1000u << 1003u << -6 << false << QStringLiteral("同步帧不同 A:1000 B:1003，自动调整：A延后6ms");
    }

    void snapshotStatus()
    {
        QFETCH(quint32, frameA);
        QFETCH(quint32, frameB);
        QFETCH(int, phase);
        QFETCH(bool, shownBefore);
        QFETCH(QString, status);
        FrozenClockDialog dlg;
        dlg.modeSnapshotCard->radio->setChecked(true);
        // Puts a thickness on screen first, so the holding case can check that it is kept rather
        // than cleared.
        if (shownBefore)
            dlg.setThicknessText(QStringLiteral("12.3456"), QStringLiteral("#ffffff"));
        // phaseOffsetMs is set directly instead of being worked out from earlier pairs.
        dlg.phaseOffsetMs = phase;
        const TgReading a = snapshot(1.0, frameA);
        const TgReading b = snapshot(2.0, frameB);
        setLatest(dlg, &a, &b);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), status);
        if (shownBefore) {
            QCOMPARE(dlg.readoutThickness.valueLabel->text(), QStringLiteral("12.3456"));
            // A held value is shown in the warning colour.
            QCOMPARE(styleColour(dlg.readoutThickness.valueLabel), kTgWarn);
        }
        // For the matched frame, the detail line carries the frame, the measure state, the role,
        // the alignment and the divider.
        if (frameA == frameB)
            QCOMPARE(dlg.readoutA.detailLabel->text(), QStringLiteral("#1000 · 测量OK · 主机/已对齐 div=20"));
    }

    // Both frames are 5, so only the alignment and sync-lost flags change the status: first a
    // sensor not yet aligned, then a lost sync pulse on an aligned one.
    void snapshotNotAlignedOrLost()
    {
        FrozenClockDialog dlg;
        dlg.modeSnapshotCard->radio->setChecked(true);
        TgReading a = snapshot(1.0, 5);
        TgReading b = snapshot(2.0, 5);
        b.aligned = false;
        // syncRole 2 is shown as the slave role in the detail line.
        b.syncRole = 2;
        setLatest(dlg, &a, &b);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("等待两台同步对齐"));
        QCOMPARE(dlg.readoutB.detailLabel->text(), QStringLiteral("#5 · 测量OK · 从机/未对齐 div=20"));
        b.aligned = true;
        b.syncLost = true;
        setLatest(dlg, &a, &b);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("同步脉冲丢失"));
        QCOMPARE(dlg.readoutB.detailLabel->text(), QStringLiteral("#5 · 测量OK · 从机/已对齐/丢同步 div=20"));
    }

    // Active mode pairs by frame number. One stream alone waits for both; frames 12 and 13 wait
    // for a common frame; only a pair filled in the way the links fill it gives the matched
    // status.
    void activeModeWaitingTexts()
    {
        FrozenClockDialog dlg;
        dlg.modeActiveCard->radio->setChecked(true);
        TgReading a = reading(1.0);
        a.hasFrameNo = true;
        a.frameNo = 12;
        a.hasDeviceTime = true;
        a.deviceTime = 7;
        setLatest(dlg, &a, nullptr);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("等待两路主动流"));
        QCOMPARE(dlg.readoutA.detailLabel->text(), QStringLiteral("#12 · T=7 · 测量OK"));
        // Copies A and changes only the frame number, so a frame mismatch is the only difference.
        TgReading b = a;
        b.frameNo = 13;
        setLatest(dlg, &a, &b);
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("等待主动流同帧 A:12 B:13"));
        QCOMPARE(styleColour(dlg.readoutThickness.valueLabel), kTgWarn);
        {
            // Fills the paired readings as the links would, under the data mutex.
            QMutexLocker lock(&dlg.dataMutex);
            dlg.pairedA = a;
            dlg.pairedB = a;
            dlg.hasPairedA = dlg.hasPairedB = true;
        }
        dlg.renderTick();
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("主动同步同帧 #12"));
        // Both paired values are 1.0, so the thickness is 100 − 1 − 1 = 98.
        QCOMPARE(dlg.readoutThickness.valueLabel->text(), QStringLiteral("98.0000"));
        QVERIFY(dlg.trendChart->points.isEmpty()); // stream pairs reach the trend through the buckets
    }

    // renderTick checks the rendering flag on entry. With the flag set, the tick returns without
    // touching the readouts; a normal tick leaves the flag cleared on the way out.
    void renderTickIsNotReentrant()
    {
        FrozenClockDialog dlg;
        const TgReading a = reading(1.0);
        const TgReading b = reading(2.0);
        setLatest(dlg, &a, &b);
        dlg.rendering = true;
        dlg.renderTick();
        QCOMPARE(dlg.readoutA.valueLabel->text(), QStringLiteral("—"));
        dlg.rendering = false;
        dlg.renderTick();
        QCOMPARE(dlg.readoutA.valueLabel->text(), QStringLiteral("1.0000"));
        QVERIFY(!dlg.rendering);
    }

    // Stream pairs reach the chart through the buckets: an open bucket is handed over when the
    // acquisition stops, and the next tick moves the points into the chart.
    void streamPairsReachChartAtStop()
    {
        FrozenClockDialog dlg;
        // Builds a valid stream pair whose B time stamp is 5 µs before A's.
        const auto pair = [](qint64 t, double thickness) {
            TgPair p;
            p.a.timestampUs = t;
            p.b.timestampUs = t - 5;
            p.thicknessValid = true;
            p.thickness = thickness;
            return p;
        };
        // Two samples 10 ms apart go into the same open bucket, so neither reaches the chart on
        // the next tick.
        const qint64 t0 = testNowUs();
        dlg.addTrendSample(pair(t0, 5.0));
        dlg.addTrendSample(pair(t0 + 10000, 2.0));
        dlg.renderTick();
        QVERIFY(dlg.trendChart->points.isEmpty()); // the bucket is still open
        // The following tick must move the handed-over bucket into the chart as two points, the
        // first with value 5.0 and a count of 2.
        dlg.stopAcquisition(); // both links closed: the stop is confirmed at once
        QCOMPARE(dlg.startButton->text(), QStringLiteral("开始采集"));
        dlg.renderTick();
        QCOMPARE(dlg.trendChart->points.size(), 2);
        QCOMPARE(dlg.trendChart->points[0].value, 5.0);
        QCOMPARE(dlg.trendChart->points[0].count, 2);
        // The stats line is checked after ten more ticks. With values 5 and 2 the mean is 3.5 and
        // each lies 1.5 away, so σ = 1.5, the population deviation.
        for (int i = 0; i < 10; ++i)
            dlg.renderTick();
        QCOMPARE(dlg.statsLabel->text(), QStringLiteral("MIN 2.0000    MAX 5.0000    σ 1.5000"));
    }

    // Stream mode: a frame difference beyond 100 is only reported after 200 ms, then once in a
    // box that does not hold up the render tick; it clears after 500 ms back in step, also while
    // the box is still open.
    void syncErrorEpisode()
    {
        FrozenClockDialog dlg;
        qint64 now = testNowUs(); // the window's clock, moved on by hand
        // The lambda captures now by reference, so every later change to now is what the dialog
        // reads.
        dlg.clockUs = [&now] { return now; };
        dlg.modeActiveCard->radio->setChecked(true);
        dlg.acquiring = true; // the watch runs only while acquiring
        TgReading a = reading(1.0);
        TgReading b = reading(1.0);
        a.hasFrameNo = b.hasFrameNo = true;
        // Frames 300 and 100 differ by 200, above the limit of 100.
        a.frameNo = 300;
        b.frameNo = 100;

        // The first sighting only starts the pending state and returns false; the status shows the
        // difference waiting to be confirmed.
        QVERIFY(!dlg.detectSyncError(&a, &b));
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("同步异常待确认：帧差200"));
        QVERIFY(!dlg.detectSyncError(&a, &b)); // still within 200 ms

        now += 120000;
        QVERIFY(!dlg.detectSyncError(&a, &b)); // seen 120 ms ago: not yet an error, no box
        QVERIFY(!dlg.syncError);
        QVERIFY(!dlg.syncErrorBox);
        // 120 ms + 100 ms = 220 ms since the first sighting, past 200 ms, so the error is
        // confirmed and the box opens.
        now += 100000;
        QVERIFY(dlg.detectSyncError(&a, &b));
        // The box is up and returned at once: the render tick that found the error is over.
        QPointer<QMessageBox> box = dlg.syncErrorBox;
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("同步出错"));
        QVERIFY(box->informativeText().startsWith(QStringLiteral("传感器A：300    传感器B：100    帧差：200\n\n")));
        QVERIFY(dlg.syncError);
        QCOMPARE(dlg.pairStatusLabel->text(), QStringLiteral("同步出错：帧号差过大 A:300 B:100 差:200"));

        QVERIFY(dlg.detectSyncError(&a, &b)); // no second box
        // A repeat call while the error stands opens no second box; the dialog still has exactly
        // one QMessageBox child.
        QCOMPARE(dlg.findChildren<QMessageBox *>().size(), 1);
        // Back in step while the box is still open: the error clears after 500 ms all the same.
        b.frameNo = 299;
        QVERIFY(dlg.detectSyncError(&a, &b)); // recovery counting starts
        QVERIFY(dlg.detectSyncError(&a, &b));
        // 350 ms back in step is short of 500 ms, so the error stands.
        now += 350000;
        QVERIFY(dlg.detectSyncError(&a, &b)); // back in step for 350 ms: still the error
        QVERIFY(dlg.syncError);
        // 350 + 200 = 550 ms in step, past 500 ms, so the error clears while the box stays on
        // screen.
        now += 200000;
        QVERIFY(!dlg.detectSyncError(&a, &b));
        QVERIFY(!dlg.syncError);
        QVERIFY(box && box->isVisible()); // it waits for its answer

        // A new episode while the box is open opens no second one; 取消 keeps the stream running.
        b.frameNo = 100;
        // A new mismatch restarts the pending state; 250 ms later it is confirmed again, yet the
        // box already open is the only one.
        QVERIFY(!dlg.detectSyncError(&a, &b));
        now += 250000;
        QVERIFY(dlg.detectSyncError(&a, &b));
        QCOMPARE(dlg.findChildren<QMessageBox *>().size(), 1);
        // Clicking the cancel button closes the box. QTRY waits for the box to be deleted, and
        // acquisition must still be running afterwards.
        findButton(box, QStringLiteral("取消"))->click();
        QTRY_VERIFY(!box);
        QVERIFY(dlg.acquiring);
        QVERIFY(!dlg.syncErrorBoxOpen);
        QVERIFY(dlg.detectSyncError(&a, &b)); // the episode was notified: still no box
        QVERIFY(dlg.findChildren<QMessageBox *>().isEmpty());
        b.frameNo = 299;
        dlg.detectSyncError(&a, &b);
        // Back in step for 600 ms, past the 500 ms needed, so the second episode ends.
        now += 600000;
        QVERIFY(!dlg.detectSyncError(&a, &b));

        // Frame numbers count modulo 65536, so 2 against 65534 wraps to 2 + 65536 − 65534 = 4.
        // That is well under 100, so no mismatch is started and syncMismatchSinceUs stays 0.
        a.frameNo = 2;
        b.frameNo = 65534; // the count wraps at 65536
        QVERIFY(!dlg.detectSyncError(&a, &b));
        QCOMPARE(dlg.syncMismatchSinceUs, 0);
    }

    // Stream mode: the first rate line comes one second after the start, not at once.
    void activeRateLineAfterOneSecond()
    {
        FrozenClockDialog dlg;
        dlg.modeActiveCard->radio->setChecked(true);
        dlg.acquiring = true;
        dlg.headerStatusLabel->setText(QStringLiteral("before"));
        // pairCount gives the rate line a count to report. rateLastUs set 500 ms back is inside
        // the first second, so the header text must stay unchanged.
        dlg.pairCount = 50;
        dlg.rateLastUs = testNowUs() - 500000;
        dlg.updateRateLine();
        QCOMPARE(dlg.headerStatusLabel->text(), QStringLiteral("before"));
        // Another 600 ms back makes 1.1 s since the last rate line, so the header is rewritten
        // with the pair rate and the CSV state.
        dlg.rateLastUs -= 600000;
        dlg.updateRateLine();
        QVERIFY2(dlg.headerStatusLabel->text().startsWith(QStringLiteral("配对 ")), qPrintable(dlg.headerStatusLabel->text()));
        QVERIFY(dlg.headerStatusLabel->text().endsWith(QStringLiteral(" 对/s · CSV 未记录")));
    }

    // No figure ever loses a digit, whatever the window's size: the first size on a 1366 x 768
    // screen, the minimum and sizes in between, with long detail lines in the cards. The chart
    // keeps its time axis above the footer, and the footer's two texts do not overlap.
    void figuresKeepEveryDigit_data()
    {
        // Each row is a window size at which every figure must fit.
        QTest::addColumn<QSize>("size");
        QTest::newRow("first size on 1366x768") << QSize(1311, 684);
        QTest::newRow("minimum") << QSize(900, 600);
        QTest::newRow("1000x700") << QSize(1000, 700);
        QTest::newRow("1240x800") << QSize(1240, 800);
        QTest::newRow("1366x728") << QSize(1366, 728);
    }

    void figuresKeepEveryDigit()
    {
        QFETCH(QSize, size);
        FrozenClockDialog dlg;
        // With base −57.8048, A = −135.8033 and B = 1.0 under formula 0, the thickness is −57.8048
        // + 135.8033 − 1 = 76.9985, and the delta to 1.0 is 75.9985.
        dlg.baseSpin->setValue(-57.8048);
        // Frame numbers, device time and sync details make long detail lines.
        TgReading a = snapshot(-135.8033, 4000000000u);
        // 4000000000 still fits a quint32 and makes a ten-digit frame number in the detail lines.
        TgReading b = snapshot(1.0, 4000000001u);
        a.hasDeviceTime = b.hasDeviceTime = true;
        a.deviceTime = b.deviceTime = 65535;
        dlg.resize(size);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // QTRY waits for the requested size to be applied before readings are shown.
        QTRY_COMPARE(dlg.size(), size);
        setLatest(dlg, &a, &b);
        dlg.renderTick();
        // Renders again after the layout has had a moment, so the labels are measured as laid out
        // at this size.
        QTest::qWait(50);
        dlg.renderTick();
        QCOMPARE(dlg.readoutThickness.valueLabel->text(), QStringLiteral("76.9985"));
        QCOMPARE(dlg.readoutA.valueLabel->text(), QStringLiteral("-135.8033"));
        QCOMPARE(dlg.deltaLabel->text(), QStringLiteral("Δ +75.9985"));
        saveScreenshot(&dlg, QStringLiteral("gauge_figures_%1x%2").arg(size.width()).arg(size.height()));
        for (QLabel *label : {dlg.readoutThickness.valueLabel, dlg.readoutA.valueLabel, dlg.readoutB.valueLabel,
                              dlg.deltaLabel}) {
            // Compares the width the text needs in the label's own font with the room inside its
            // margins; any shortfall means clipped digits.
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            QVERIFY2(needed <= label->contentsRect().width(),
                     qPrintable(QStringLiteral("%1 needs %2 px, has %3").arg(label->text()).arg(needed)
                                    .arg(label->contentsRect().width())));
            // Inside its card, not cut by the card's edge.
            const QRect inCard(label->mapTo(label->parentWidget(), QPoint(0, 0)), label->size());
            QVERIFY(label->parentWidget()->rect().contains(inCard));
        }
        QVERIFY(dlg.readoutThickness.figurePx >= 20); // still a figure to read from afar

        // The chart with its time axis lies above the footer, whose two texts do not overlap.
        QWidget *main = dlg.findChild<QWidget *>(QStringLiteral("tgMain"));
        QVERIFY(main);
        const QRect chart(dlg.trendChart->mapTo(main, QPoint(0, 0)), dlg.trendChart->size());
        const QRect csv(dlg.csvStatusLabel->mapTo(main, QPoint(0, 0)), dlg.csvStatusLabel->size());
        // The chart must keep at least 180 px of height.
        QVERIFY(dlg.trendChart->height() >= 180);
        QVERIFY2(chart.bottom() < csv.top(), qPrintable(QStringLiteral("chart ends at %1, footer starts at %2")
                                                            .arg(chart.bottom()).arg(csv.top())));
        // Finds the footer's protocol label by its text prefix, since it has no object name; the
        // last match wins.
        QLabel *protocol = nullptr;
        for (QLabel *label : main->findChildren<QLabel *>())
            if (label->text().startsWith(QStringLiteral("协议 ")))
                protocol = label;
        QVERIFY(protocol);
        // The protocol text must end left of the CSV status, and the CSV status text must fit its
        // own width.
        QVERIFY(protocol->geometry().right() < dlg.csvStatusLabel->geometry().left());
        QVERIFY(dlg.csvStatusLabel->fontMetrics().horizontalAdvance(dlg.csvStatusLabel->text())
                <= dlg.csvStatusLabel->contentsRect().width());
    }

    // The file dialog of a new recording opens with the window as parent: the window's dark
    // rules stay on the window's own widgets, so every label, column header, field and button of
    // the dialog keeps text that stands out from its background, while the window itself keeps
    // its dark look.
    void saveDialogIsReadable()
    {
        FrozenClockDialog dlg;
        dlg.resize(1480, 900);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTemporaryDir folder; // the dialog starts in the working folder: an empty one
        // Puts one file in the folder, so the dialog's file list has something to show.
        QVERIFY(QFile(folder.filePath(QStringLiteral("厚度_20260101_000000.csv"))).open(QIODevice::WriteOnly));
        const QString before = QDir::currentPath();
        // Makes the temporary folder the working folder while the dialog opens; the old one is
        // restored right after.
        QVERIFY(QDir::setCurrent(folder.path()));

        // measureNextFileDialog records the look of the next file dialog into look and names its
        // screenshot; toggleCsv then opens that dialog.
        FileDialogLook look;
        measureNextFileDialog(&dlg, &look, QStringLiteral("gauge_save_dialog"));
        dlg.toggleCsv();
        QDir::setCurrent(before);
        QCOMPARE(look.title, QStringLiteral("保存厚度记录"));
        // The dialog is not accepted, so no recording starts.
        QVERIFY(!dlg.csvActive());
        QVERIFY(look.listed);
        const QString problems = fileDialogReadabilityProblems(look.contrasts);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));

        // Samples each region 4 px inside its top-left corner on a grab of the window, to check
        // the dark backgrounds stayed on the window.
        const QImage window = dlg.grab().toImage();
        const auto pixelAt = [&](QWidget *w) { return window.pixelColor(w->mapTo(&dlg, QPoint(4, 4))).name(); };
        QCOMPARE(pixelAt(dlg.mainScroll), QStringLiteral("#0e1013"));
        QCOMPARE(pixelAt(dlg.sidebarScroll->widget()), QStringLiteral("#111418"));
        QCOMPARE(pixelAt(dlg.sensorA.headerChip->parentWidget()), QStringLiteral("#14171b"));
    }

    // A recorder whose writer needs longer than the 5 s wait is handed over to itself and
    // deleted once it has written its rows.
    void lateRecorderDeletesItself()
    {
        FrozenClockDialog dlg;
        // The CSV path is a FIFO. Writes to it block once the pipe is full, until the reader
        // thread drains it.
        const QByteArray fifo = QFile::encodeName(home.filePath(QStringLiteral("late.csv")));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        std::atomic<bool> go {false};
        // Opening a FIFO with O_RDONLY blocks until a writer opens it. After that the thread waits
        // for go before reading, so the recorder's writes stall.
        std::thread reader([&] {
            const int fd = ::open(fifo.constData(), O_RDONLY);
            if (fd < 0)
                return;
            while (!go.load())
                QThread::msleep(10);
            char buf[65536];
            // Reads until the writer closes its end and read returns 0.
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        });
        dlg.csvPathChooser = [&fifo] { return QFile::decodeName(fifo); };
        dlg.toggleCsv();
        QPointer<TgCsvRecorder> recorder;
        {
            // The recorder pointer is taken under recorderMutex, the lock that guards it.
            QMutexLocker lock(&dlg.recorderMutex);
            recorder = dlg.recorder;
        }
        // go is set and the thread joined before QFAIL returns, since destroying a joinable
        // std::thread calls std::terminate.
        if (!recorder) {
            go = true;
            reader.join();
            QFAIL("no recorder");
        }
        TgPair pair;
        pair.thicknessValid = true;
        pair.thickness = 1.0;
        // Every row goes onto the recorder's queue while nothing drains the FIFO, so the writer
        // blocks partway.
        for (int i = 0; i < 5000; ++i) // far more than a pipe holds
            dlg.csvEnqueue(pair);
        SeenModal seen;
        // Answers the next message box and records it in seen, so the modal box raised by stopCsv
        // does not hold up the test.
        answerNextMessageBox(&dlg, &seen);
        dlg.stopCsv(); // gives up after 5 s
        QCOMPARE(seen.title, QStringLiteral("CSV 收尾超时"));
        QCOMPARE(dlg.csvButton->text(), QStringLiteral("记录 CSV"));
        QVERIFY(recorder);
        // After the timeout the recorder has no parent, so destroying the dialog will not delete
        // it.
        QCOMPARE(recorder->parent(), nullptr);
        go = true;
        // Releasing the reader lets the writer finish its rows. The QPointer turning null shows
        // the recorder deleted itself, and up to 30 s is allowed for this.
        QTRY_VERIFY_WITH_TIMEOUT(!recorder, 30000);
        reader.join();
    }
};

// QTEST_MAIN builds the application object and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestThicknessGaugeWindow)
#include "tst_ThicknessGaugeWindow.moc"
