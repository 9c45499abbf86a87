/*
 * Checks SerialSettingsDialog: how the values it is given are clamped or replaced, the baud list,
 * the remembered port until a refresh, the toggle button and enabled controls for each connection
 * state, the status-line styles, and readability at the narrowest width. Widgets are found by
 * accessible name, and the status line as the first word-wrapping label. Screenshots are written
 * only when ZOR_ARTEFACT_DIR is set.
 */
#include "common/AppStyle.h"
#include "common/PortNames.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "dialogs/SerialSettingsDialog.h"
#include "support/TextContrast.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Gives the first child of type T with that accessible name, or null; callers verify the result
// before using it.
template <typename T>
T *byAccessibleName(QWidget *root, const QString &name)
{
    const auto all = root->findChildren<T *>();
    for (T *w : all) {
        if (w->accessibleName() == name)
            return w;
    }
    return nullptr;
}

// The status line is recognised only by its word wrap, so an earlier label that also wraps would
// be taken instead.
QLabel *statusLabelOf(QWidget *root)
{
    const auto labels = root->findChildren<QLabel *>();
    for (QLabel *l : labels) {
        if (l->wordWrap())
            return l;
    }
    return nullptr;
}

QString saveShot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
    // Without the variable, nothing is written and the caller gets an empty path.
    if (dir.isEmpty())
        return QString();
    QDir().mkpath(dir);
    // For example, the directory /tmp/a and the name serial_settings_open give
    // /tmp/a/serial_settings_open.png.
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    w->grab().save(path);
    return path;
}
} // namespace

class TestSerialSettingsDialog : public QObject
{
    Q_OBJECT
private slots:
    void initialValues_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("expectedBaud");
        QTest::addColumn<int>("expectedAddress");
        QTest::addColumn<int>("expectedTimeout");
        // The in-range row is kept as given. A baud rate missing from the list falls back to
        // 115200, the address is clamped to 1..247 (0 gives 1, 300 gives 247) and the timeout to
        // 20..5000 ms (10 gives 20, 6000 gives 5000).
        QTest::newRow("in range") << 460800 << 17 << 300 << "460800" << 17 << 300;
        QTest::newRow("unknown baud, low limits") << 14400 << 0 << 10 << "115200" << 1 << 20;
        QTest::newRow("top baud, high limits") << 1250000 << 300 << 6000 << "1250000" << 247 << 5000;
    }

    void initialValues()
    {
        QFETCH(int, baud);
        QFETCH(int, address);
        QFETCH(int, timeout);
        QFETCH(QString, expectedBaud);
        QFETCH(int, expectedAddress);
        QFETCH(int, expectedTimeout);
        SerialSettingsDialog dialog(QString(), baud, address, timeout);
        QCOMPARE(dialog.windowTitle(), QString("串口设置"));
        QVERIFY(dialog.isModal());
        // The baud is compared as text, so the data column matches the combo's item texts.
        QCOMPARE(QString::number(dialog.selectedBaud()), expectedBaud);
        QCOMPARE(dialog.selectedSlaveAddress(), expectedAddress);
        QCOMPARE(dialog.selectedTimeoutMs(), expectedTimeout);

        auto *baudCombo = byAccessibleName<NoWheelComboBox>(&dialog, "serial_baud");
        QVERIFY(baudCombo);
        QStringList items;
        for (int i = 0; i < baudCombo->count(); ++i)
            items << baudCombo->itemText(i);
        // The whole baud list is compared in order.
        QCOMPARE(items, QStringList({"9600", "19200", "38400", "57600", "115200", "230400", "312500", "460800",
                                     "500000", "625000", "833333", "937500", "1250000"}));
    }

    void rememberedPortStaysUntilRefresh()
    {
        const QStringList present = availablePortNames();
        const QString absent = QStringLiteral("ZOR_ABSENT_PORT_7");
        // A remembered port that is not present is still listed first and selected, so the setting
        // survives until the user refreshes.
        SerialSettingsDialog dialog(absent, 115200, 1, 200);
        auto *portCombo = byAccessibleName<NoWheelComboBox>(&dialog, "serial_port");
        QVERIFY(portCombo);
        QCOMPARE(portCombo->itemText(0), absent);
        QCOMPARE(dialog.selectedPort(), absent);

        // Refreshing rebuilds the list from the ports present now.
        const auto buttons = dialog.findChildren<QPushButton *>();
        QPushButton *refresh = nullptr;
        for (QPushButton *b : buttons) {
            // The refresh button is found by its text; if several buttons match, the last one
            // wins.
            if (b->text() == QStringLiteral("刷新"))
                refresh = b;
        }
        QVERIFY(refresh);
        refresh->click();
        // With no port present, refreshing leaves one placeholder item and an empty selection;
        // otherwise it lists exactly the ports found and selects the first one. This assumes the
        // set of ports does not change during the test.
        if (present.isEmpty()) {
            QCOMPARE(portCombo->count(), 1);
            QCOMPARE(portCombo->itemText(0), QString("未检测到串口"));
            QCOMPARE(dialog.selectedPort(), QString());
        } else {
            QCOMPARE(portCombo->count(), present.size());
            QCOMPARE(dialog.selectedPort(), present.first());
        }
    }

    void toggleFollowsConnectedState()
    {
        SerialSettingsDialog dialog(QString(), 115200, 1, 200);
        QSignalSpy toggles(&dialog, &SerialSettingsDialog::toggleRequested);
        auto *toggle = byAccessibleName<QPushButton>(&dialog, "serial_toggle");
        auto *portCombo = byAccessibleName<NoWheelComboBox>(&dialog, "serial_port");
        auto *baudCombo = byAccessibleName<NoWheelComboBox>(&dialog, "serial_baud");
        auto *addr = byAccessibleName<NoWheelSpinBox>(&dialog, "serial_addr");
        QVERIFY(toggle && portCombo && baudCombo && addr);
        QCOMPARE(toggle->text(), QString("打开"));
        QCOMPARE(toggle->property("role").toString(), QString("connect"));

        // While connected, port and baud are locked but the address stays editable. Clicking only
        // emits toggleRequested and leaves the button enabled, so both clicks are counted.
        dialog.setConnected(true);
        QCOMPARE(toggle->text(), QString("关闭"));
        QCOMPARE(toggle->property("role").toString(), QString("danger"));
        QVERIFY(!portCombo->isEnabled());
        QVERIFY(!baudCombo->isEnabled());
        QVERIFY(addr->isEnabled());
        toggle->click();
        toggle->click();
        QCOMPARE(toggles.count(), 2);

        dialog.setConnected(false);
        QCOMPARE(toggle->text(), QString("打开"));
        QCOMPARE(toggle->property("role").toString(), QString("connect"));
        QVERIFY(portCombo->isEnabled());
        QVERIFY(baudCombo->isEnabled());
    }

    void statusLineColours_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("style");
        QTest::newRow("ok") << "串口已打开：X @ 9600" << true << "color: #107c10; padding: 2px 4px;";
        QTest::newRow("error") << "打开失败, 请检查端口" << false << "color: #c42b1c; padding: 2px 4px;";
        QTest::newRow("empty clears") << "" << false << "color: #5c5c5c; padding: 2px 4px;";
    }

    void statusLineColours()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, style);
        SerialSettingsDialog dialog(QString(), 115200, 1, 200);
        QLabel *status = statusLabelOf(&dialog);
        QVERIFY(status);
        // Markup set first must come out as plain text. Each later call replaces the whole style,
        // and an empty text gets the neutral grey style whatever ok says.
        dialog.setStatus(QStringLiteral("<b>previous</b>"), true);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        dialog.setStatus(text, ok);
        QCOMPARE(status->text(), text);
        QCOMPARE(status->styleSheet(), style);
    }

    // Every state of the open/close button, with the status line of that moment, in the program's
    // look: each text of the dialog readable against what is behind it (the disabled button too)
    // and none cut, also with the dialog as narrow as it goes.
    void everyStateIsReadable_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("status");
        QTest::newRow("closed") << "closed" << "打开" << true << "串口已关闭";
        QTest::newRow("open") << "open" << "关闭" << true << "串口已打开：/dev/ttyUSB0 @ 115200";
        QTest::newRow("connecting") << "connecting" << "取消连接" << true << "设备无响应，尝试从高速采集波特率 230400 恢复...";
        QTest::newRow("cancelling") << "cancelling" << "正在取消…" << false << "正在取消连接...";
        QTest::newRow("failed") << "failed" << "打开" << true << "打开失败, 请检查端口";
    }

    void everyStateIsReadable()
    {
        QFETCH(QString, state);
        QFETCH(QString, button);
        QFETCH(bool, enabled);
        QFETCH(QString, status);
        // The style, font and style sheet are set here, so the contrast is measured in the
        // program's look; the sheet is cleared again after measuring.
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
        qApp->setStyleSheet(appStyleSheet());
        SerialSettingsDialog dialog(QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
                                    115200, 1, 200);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The connected state is applied first; the connecting progress or the plain status comes
        // next, and cancelling last, on top of the connecting state.
        dialog.setConnected(state == QLatin1String("open"));
        if (state == QLatin1String("connecting") || state == QLatin1String("cancelling")) {
            dialog.setConnecting(true);
            dialog.setProgress(status);
        } else {
            dialog.setStatus(status, state != QLatin1String("failed"));
        }
        if (state == QLatin1String("cancelling"))
            dialog.setCancelling();
        // As narrow as the dialog lets itself be made (a long port name takes the room first).
        dialog.resize(1, dialog.height());
        // The layouts follow the new texts (one after another, as the event loop turns).
        QTRY_VERIFY2(clippedTexts(&dialog).isEmpty(), qPrintable(clippedTexts(&dialog).join('\n')));
        auto *toggle = byAccessibleName<QPushButton>(&dialog, "serial_toggle");
        QCOMPARE(toggle->text(), button);
        QCOMPARE(toggle->isEnabled(), enabled);
        const QList<TextContrast> contrasts = measureTextContrast(&dialog, true);
        saveShot(&dialog, QStringLiteral("serial_settings_%1").arg(state));
        qApp->setStyleSheet(QString());
        // The toggle's own text must appear among the measured texts, so a disabled button cannot
        // be skipped without notice.
        bool toggleMeasured = false;
        for (const TextContrast &c : contrasts) {
            toggleMeasured = toggleMeasured || c.what == button;
            QVERIFY2(c.ratio >= 4.5, qPrintable(describeContrasts(contrasts)));
        }
        QVERIFY2(toggleMeasured, qPrintable(describeContrasts(contrasts)));
    }

    // The test writes only in its own temporary folder: the check-mark icon that the style
    // sheet draws into the cache folder too (every test runs with a home of its own there).
    void styleIconStaysInTheTemporaryFolder()
    {
        const QString icon = checkIconPath();
        // The check-mark icon must lie under the home folder, and the home folder under the
        // temporary folder.
        QVERIFY2(icon.startsWith(QDir::homePath() + QLatin1Char('/')), qPrintable(icon));
        QVERIFY2(QDir::homePath().startsWith(QDir::tempPath() + QLatin1Char('/')), qPrintable(QDir::homePath()));
    }

    void screenshot()
    {
        SerialSettingsDialog dialog(QStringLiteral("ZOR_ABSENT_PORT_7"), 460800, 1, 200);
        dialog.setConnected(false);
        dialog.setStatus(QStringLiteral("请先选择端口"), false);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        saveShot(&dialog, QStringLiteral("serial_settings_dialog"));
    }
};

QTEST_MAIN(TestSerialSettingsDialog)
#include "tst_SerialSettingsDialog.moc"
