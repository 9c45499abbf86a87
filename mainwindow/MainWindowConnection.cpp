// Connection workflow: open, identity, loader and baud recovery, compatibility mode, close.
#include "mainwindow/MainWindow.h"

#include "capture/DataCaptureDialog.h"
#include "capture/MonitorWindow.h"
#include "common/Logger.h"
#include "gauge/ThicknessGaugeDialog.h"
#include "common/PortNames.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/SerialSettingsDialog.h"
#include "plots/RealtimePlotWidget.h"

#include "mainwindow/ConnectTuning.h"
#include "mainwindow/ResponsiveWait.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

// Runs a device call directly on this thread when no probe is active; during a probe it is handed
// to the ResponsiveWait so the window keeps painting. After a cancel, it returns a
// value-initialized result of the call's own type without touching the line.
template <typename F>
auto MainWindow::deviceCall(F &&call) -> decltype(call())
{
    if (!probeWait)
        return call();
    // Once the user stopped the probe, no further call goes to the line: each one fails at once.
    if (connectCancelled)
        return decltype(call()){};
    return probeWait->run(std::forward<F>(call));
}

// Settles the port name, opens the port at baudRate, quiets polling, then probes identity and
// parameters. It ends in one of three states: polling resumed, legacy compatibility mode, or a
// warning that lists the parameters it could not read. Every early return leaves a status message
// or refreshes the UI.
void MainWindow::openSerialPort()
{
    // A probe or reads in progress turn the event loop: a second connect must not start inside them.
    if (deviceWaitActive())
        return;
    // A cancel left over from an earlier connect would otherwise stop this probe at its first
    // device call.
    connectCancelled = false;
    // The combo is consulted only when no port is remembered; "--" is the placeholder
    // refreshSerialPorts shows when it has nothing to list.
    if (portName.isEmpty() && portCombo) {
        const QString text = portCombo->currentText().trimmed();
        if (!text.isEmpty() && text != QLatin1String("--"))
            portName = text;
    }
    if (portName.isEmpty()) {
        setStatusText(QStringLiteral("打开串口失败：请先在“设置 → 串口设置”中选择串口"), false);
        // Both a successful open (++portGeneration below) and onPortClosed bump the generation, so
        // a changed value means the dialog already acted on the port.
        const int generation = portGeneration;
        showSerialSettingsDialog();
        // The dialog has its own open/close button: when it opened or closed the port, that was
        // the user's whole answer.
        if (portName.isEmpty() || client.isOpen() || generation != portGeneration)
            return;
    }

    // The gauge window holds its own connection, so the same port is not opened twice.
    if (thicknessDialog && thicknessDialog->holdsPort(portName)) {
        setStatusText(QStringLiteral("打开串口失败：%1 正被“双传感器测厚”窗口占用").arg(portName), false);
        QMessageBox::warning(this, QStringLiteral("串口被占用"),
                             QStringLiteral("%1 正被“双传感器测厚”窗口使用。\n\n请先在该窗口点“断开连接”，再回主窗口打开串口。")
                                 .arg(portName));
        updateUiState();
        return;
    }

    const BoolResult opened = client.openPort(portName, baudRate);
    if (!opened.ok) {
        // Every failure names the port it was about.
        const QString reason = opened.message.contains(portName)
                                   ? opened.message
                                   : QStringLiteral("%1：%2").arg(portName, opened.message);
        setStatusText(QStringLiteral("打开串口失败：%1").arg(reason), false);
        QMessageBox::critical(this, QStringLiteral("打开串口失败"), QStringLiteral("无法打开串口：%1").arg(reason));
        updateUiState();
        return;
    }
    // Any snapshot of the generation taken before this open is now stale.
    ++portGeneration;

    // Polling is stopped before probing so the poll thread's traffic does not interleave with the
    // probe's requests; waitIdle(800) lets a poll already underway finish first.
    pollingWanted = false;
    debugCommFailed = false;
    failedPollsInRow = 0;
    sensorSilent = false;
    pollThread->setEnabled(false);
    pollThread->waitIdle(800);
    if (monitorWindow)
        monitorWindow->onSerialStateChanged(true);
    plotWidget->clearAll();
    // Compatibility mode left over from a previous connection is cleared before this device is
    // identified.
    setCompatMode(false, QString());
    identityText = QStringLiteral("机型/版本：读取中...");
    updateIdentityChip();

    // A close during the probe (onPortClosed) or a reopen changes portGeneration, which the check
    // after the probe compares against this snapshot.
    const int generation = portGeneration;
    const ConnectProbe probe = probeDevice();
    const BoolResult &r = probe.identity;
    // The window turned its event loop meanwhile.
    if (connectCancelled) {
        // Stopped by the user: nothing of this connect stays, the remembered port included.
        if (client.isOpen())
            closePortWithoutStatus();
        setStatusText(QStringLiteral("已取消连接：%1").arg(portName));
        // A window close asked for during the probe is deferred; the zero-delay timer closes the
        // window only after this method has returned to the event loop.
        if (closeAfterProbe) {
            closeAfterProbe = false;
            QTimer::singleShot(0, this, &QWidget::close);
        }
        return;
    }
    // The port was closed or reopened while the probe ran, so this connect has nothing left to
    // finish.
    if (generation != portGeneration || !client.isOpen()) {
        updateUiState();
        return;
    }

    // A port on which nothing answered is not remembered in place of one that worked.
    if (r.ok || client.heardSinceOpen()) {
        QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
        settings.setValue(QStringLiteral("serial/last_port"), portName);
        settings.setValue(QStringLiteral("serial/last_baud"), baudRate);
    }
    // No identity means the device is treated as old firmware: polling stays off and only the
    // upgrade path is offered.
    if (!r.ok) {
        enterLegacyCompatMode(r.message);
        setStatusText(QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(portName));
        return;
    }

    // Parameters that failed and parameters never read count alike; any entry keeps polling off
    // and is listed in the warning.
    const QStringList failed = probe.params.failed + probe.params.unread;
    if (failed.isEmpty()) {
        pushThresholdsToPlot();
        resumePolling();
        setStatusText(QStringLiteral("串口已打开：%1").arg(portName), true);
        // The LUT check is queued so that it starts after this method returns, outside the connect
        // flow.
        QTimer::singleShot(0, this, &MainWindow::runLutHealthCheck);
    } else {
        setStatusText(QStringLiteral("串口已打开，但部分参数读取失败"), false);
        QMessageBox::warning(this, QStringLiteral("初始通信失败"),
                             QStringLiteral("以下参数读取失败：\n\n%1").arg(failed.join(QStringLiteral("\n"))));
    }
}

// Installs a ResponsiveWait as probeWait so that every deviceCall made by the identity and
// parameter reads goes through it. It shows the busy state and the cancel button, and returns the
// identity result together with the parameter results.
MainWindow::ConnectProbe MainWindow::probeDevice()
{
    // On a line where nothing answers (or that loses replies) the reads and recoveries below, and
    // the parameter reads after them, take seconds: their device calls run off this thread while
    // the window paints each step, and the user's input waits for none of them (it is dropped
    // until the probe ends). The monitor window does not poll meanwhile.
    // Two ways to stop it are let through: the status bar's "取消连接" (and the serial settings
    // dialog's button when the connect started there), and closing the window. Each step below
    // is checked against them when its call returns.
    ResponsiveWait wait;
    // probeWait points at a stack object. The guard below is declared after wait and so is
    // destroyed first, clearing probeWait while wait still exists.
    probeWait = &wait;
    wait.letInputThrough(cancelConnectButton);
    // Set only by toggleFromSettingsDialog for the length of its openSerialPort call.
    if (connectingDialog)
        wait.letInputThrough(connectingDialog->openCloseButton());
    wait.letCloseThrough(this);
    const QString badge = QStringLiteral("连接中");
    const QString message = QStringLiteral("正在连接设备，监控轮询已暂停。");
    setBusy(true, badge, message);
    cancelConnectButton->setText(QStringLiteral("取消连接"));
    cancelConnectButton->setEnabled(true);
    cancelConnectButton->show();
    // The guard runs on every way out of this method, so the busy state and the cancel button
    // never outlive the probe.
    const auto done = qScopeGuard([&] {
        probeWait = nullptr;
        cancelConnectButton->hide();
        setBusy(false, badge, message);
        updateUiState();
    });
    updateUiState();
    setStatusText(QStringLiteral("串口已打开：%1，正在读取设备信息...").arg(portName));

    ConnectProbe probe;
    const int generation = portGeneration;
    probe.identity = probeDeviceIdentity();
    // Parameters are read only when identity succeeded and the user did not cancel, the port was
    // not swapped, and it is still open; otherwise probe.params stays default.
    if (probe.identity.ok && !connectCancelled && generation == portGeneration && client.isOpen()) {
        const ConnectTuning &tuning = connectTuning();
        probe.params =
            readParamsKeepingWindowAlive(paramDefinitions(), true, tuning.paramTimeoutMs, tuning.paramRetries);
    }
    return probe;
}

// Reads the identity, then tries up to three recoveries in order: leaving a bootloader that
// answered the short read, leaving a bootloader when nothing answered, and stopping a debug stream
// left at a higher baud rate. Between stages, a cancel replaces the result with "已取消连接".
BoolResult MainWindow::probeDeviceIdentity()
{
    const BoolResult stopped = BoolResult::failure(QStringLiteral("已取消连接"));
    const ConnectTuning &tuning = connectTuning();
    BoolResult r = readDeviceIdentity(tuning.identityTimeoutMs, tuning.identityRetries);
    if (connectCancelled)
        return stopped;
    // 0xFFFF is the loader code that readDeviceIdentity displays as unknown; only then is the boot
    // mode queried.
    if (r.ok && loaderVersionCode == 0xFFFF && client.isOpen()) {
        // A bootloader answers the short version read too (its second byte is the mode byte),
        // so an identity that came only from the short block may be the loader's: bring the
        // sensor back to its user program before going on.
        const BootModeResult mode = deviceCall([&] { return client.queryBootMode(120, 2); });
        if (mode.ok && mode.mode == QLatin1String("loader")) {
            const BoolResult rec = recoverFromLoader();
            if (rec.ok) {
                Logger::instance().log(LogLevel::Info, rec.message);
                setStatusText(QStringLiteral("%1，正在读取设备信息...").arg(rec.message));
                // After a successful jump to the user program, the identity is read again so that
                // it describes the user firmware rather than the loader.
                r = readDeviceIdentity(tuning.identityTimeoutMs, tuning.identityRetries);
            }
        }
    }
    if (connectCancelled)
        return stopped;
    if (!r.ok) {
        // recoverFromLoader returns a failure with an empty message when the device reports user
        // mode, so this step is harmless on a user program that just did not answer.
        const BoolResult rec = recoverFromLoader();
        if (rec.ok) {
            Logger::instance().log(LogLevel::Info, rec.message);
            setStatusText(QStringLiteral("%1，正在读取设备信息...").arg(rec.message));
            r = readDeviceIdentity(tuning.identityTimeoutMs, tuning.identityRetries);
        }
    }
    if (connectCancelled)
        return stopped;
    if (!r.ok) {
        const BoolResult rec = recoverFromHighBaud();
        if (rec.ok) {
            Logger::instance().log(LogLevel::Info, rec.message);
            setStatusText(QStringLiteral("%1，正在读取参数...").arg(rec.message));
            // recoverFromHighBaud succeeds only after its own readDeviceIdentity succeeded, so the
            // identity fields are already filled in.
            r = BoolResult::success();
        } else {
            Logger::instance().protocolDetail(QStringLiteral("debugStream recovery failed: %1").arg(rec.message));
        }
    }
    return connectCancelled ? stopped : r;
}

// Only acts while a probe runs, and only the first time. It sets a flag that makes every later
// deviceCall fail at once; openSerialPort then closes the port and reports the cancel.
void MainWindow::cancelConnect()
{
    if (!probeWait || connectCancelled)
        return;
    connectCancelled = true;
    // The call on the line ends within its own reply wait; then the probe stops.
    cancelConnectButton->setText(QStringLiteral("正在取消…"));
    cancelConnectButton->setEnabled(false);
    if (connectingDialog)
        connectingDialog->setCancelling();
    setStatusText(QStringLiteral("正在取消连接..."));
}

void MainWindow::closeSerialPort()
{
    closePortWithoutStatus();
    setStatusText(QStringLiteral("串口已关闭"));
}

// Polling is disabled and allowed to go idle before the port is closed, so the poll thread does
// not use a closed line; onPortClosed then resets all connection state.
void MainWindow::closePortWithoutStatus()
{
    pollingWanted = false;
    debugCommFailed = false;
    pollThread->setEnabled(false);
    pollThread->waitIdle(800);
    client.closePort();
    onPortClosed();
}

void MainWindow::onPortClosed()
{
    // The one place that learns that the port is closed, whoever closed it (the strip, the
    // settings dialog, the hand-over to the gauge, or a worker that lost the sensor).
    ++portGeneration;
    pollingWanted = false;
    debugCommFailed = false;
    failedPollsInRow = 0;
    sensorSilent = false;
    pollThread->setEnabled(false);
    compatMode = false;
    compatReason.clear();
    // Editors drop device values so nothing from the closed device can be written to the next one.
    resetEditorsToDefaults();
    updateUiState();
    resetLutChip();
    if (monitorWindow)
        monitorWindow->onSerialStateChanged(false);
    if (captureDialog)
        captureDialog->onPortClosed(); // a running capture ends as interrupted
}

void MainWindow::toggleSerialPort()
{
    // The close request is handed to stopFirmwareFetch, which closes the port once the download
    // has stopped.
    if (firmwareFetch) {
        // The port the download is meant for is being closed: the download stops first.
        stopFirmwareFetch(AfterFetchStop::ClosePort);
        return;
    }
    if (client.isOpen()) {
        // The port is checked again because the user's answer to the unsaved-parameters prompt can
        // itself end with the port closed.
        const UnsavedParamsOutcome outcome = confirmPortCloseWithUnsavedParams();
        if (outcome != UnsavedParamsOutcome::Cancelled && client.isOpen())
            closePortAfterSettling(outcome, QStringLiteral("串口已关闭"), {});
        return;
    }
    // The strip opens exactly the port it shows.
    if (portCombo) {
        const QString shown = portCombo->currentText().trimmed();
        if (!shown.isEmpty() && shown != QLatin1String("--"))
            portName = shown;
    }
    openSerialPort();
}

void MainWindow::onSerialPortComboChanged(QString text)
{
    // While a port is open, portName must keep naming that port, so combo changes are ignored.
    if (client.isOpen())
        return;
    text = text.trimmed();
    if (!text.isEmpty() && text != QLatin1String("--"))
        portName = text;
}

void MainWindow::onSerialBaudComboChanged(QString text)
{
    if (client.isOpen())
        return;
    // Text that is not a base-10 number, or a value of zero or less, leaves baudRate unchanged;
    // for example "abc" and "0" are both ignored.
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok && value > 0)
        baudRate = value;
}

// Rebuilds the port combo from the system list. Selection prefers the remembered port, then the
// previously shown text.
void MainWindow::refreshSerialPorts()
{
    if (!portCombo)
        return;
    const QString current = portCombo->currentText().trimmed();
    const QStringList ports = availablePortNames();
    // Signals are blocked so that clear() and addItems() do not reach onSerialPortComboChanged and
    // overwrite portName; the earlier blocking state is restored at the end.
    const bool blocked = portCombo->blockSignals(true);
    portCombo->clear();
    QStringList items = ports;
    // The port in use or remembered stays listed (and shown) even when the system does not
    // list it (a pseudo-terminal, a vanished adapter), as in the serial settings dialog.
    if (!portName.isEmpty() && !items.contains(portName, Qt::CaseSensitive))
        items.prepend(portName);
    if (items.isEmpty()) {
        portCombo->addItem(QStringLiteral("--"));
    } else {
        portCombo->addItems(items);
        if (!portName.isEmpty())
            portCombo->setCurrentIndex(items.indexOf(portName));
        else if (!current.isEmpty() && items.contains(current, Qt::CaseSensitive))
            portCombo->setCurrentIndex(items.indexOf(current));
    }
    portCombo->blockSignals(blocked);
}

// Reads the version block, trying the full block first and then the short one, followed by the
// model name and the CPU id. Only a failure of the version read fails the identity; the model name
// and CPU id are optional and are merely logged when missing.
BoolResult MainWindow::readDeviceIdentity(int timeoutMs, int retries)
{
    if (!client.isOpen()) {
        reportedModelName.clear();
        identityText = QStringLiteral("机型/版本：--");
        updateIdentityChip();
        return BoolResult::failure(QStringLiteral("串口未打开"));
    }

    DeviceVersionInfo v = deviceCall([&] { return client.readVersionBlock(timeoutMs, retries); });
    if (!v.ok)
        v = deviceCall([&] { return client.readVersionBlockShort(timeoutMs, retries); });
    if (!v.ok) {
        identityText = QStringLiteral("机型/版本：读取失败");
        updateIdentityChip();
        return BoolResult::failure(v.message.isEmpty() ? QStringLiteral("读取失败") : v.message);
    }

    // Stored here, before modelDisplayName runs, because that function reads userVersionCode and
    // reportedModelName.
    userVersionCode = v.userVersion;

    const StringResult m = deviceCall([&] { return client.readModelName(timeoutMs, retries); });
    if (m.ok) {
        reportedModelName = m.value;
    } else {
        reportedModelName.clear();
        Logger::instance().log(LogLevel::Info,
                               QStringLiteral("device model name read failed (legacy fw?): %1").arg(m.message));
    }

    const QString model = modelDisplayName(v.modelCode);
    const QString user = versionText(v.userVersion);
    // For example, a loader code of 0x0203 shows as "2.3", and 0xFFFF shows as "未知".
    const QString loader = v.loaderVersion == 0xFFFF ? QStringLiteral("未知") : versionText(v.loaderVersion);
    const QString raw = QString::fromLatin1(v.raw.toHex()).toUpper();

    modelCode = v.modelCode;
    userVersionCode = v.userVersion;
    loaderVersionCode = v.loaderVersion;

    const CpuIdResult c = deviceCall([&] { return client.readCpuId(timeoutMs, retries); });
    if (c.ok) {
        cpuId = c.hex;
        Logger::instance().log(LogLevel::Info, QStringLiteral("device cpu_id=%1").arg(c.hex));
    } else {
        cpuId.clear();
        Logger::instance().log(LogLevel::Info,
                               QStringLiteral("device cpu_id read failed (legacy fw?): %1").arg(c.message));
    }

    identityText = QStringLiteral("机型：%1  User：%2  Loader：%3").arg(model, user, loader);
    updateIdentityChip();

    // Pads to four lowercase hex digits; for example, 0x12 becomes "0012".
    auto hex4 = [](quint16 code) { return QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')); };
    Logger::instance().log(LogLevel::Info,
                           QStringLiteral("device identity: model=%1 (0x%2), user=%3 (0x%4), loader=%5 (0x%6), raw=%7")
                               .arg(model, hex4(v.modelCode), user, hex4(v.userVersion), loader,
                                    hex4(v.loaderVersion), raw));
    return BoolResult::success();
}

// Returns a failure with an empty message when the port is closed or the device says it runs its
// user program. A mode query that fails, or that returns any other mode, goes on to the bootloader
// ping, and only a confirmed ping leads to the jump.
BoolResult MainWindow::recoverFromLoader()
{
    if (!client.isOpen())
        return BoolResult::failure(QString());
    const BootModeResult mode = deviceCall([&] { return client.queryBootMode(120, 2); });
    if (mode.ok && mode.mode == QLatin1String("user"))
        return BoolResult::failure(QString());

    // If the ping fails, its message is passed on and no jump is sent.
    const BoolResult ping = deviceCall([&] { return client.pingBootloader(1200, 1, 0.05); });
    if (!ping.ok)
        return BoolResult::failure(ping.message);

    Logger::instance().log(LogLevel::Info, QStringLiteral("device confirmed in loader (BL handshake); auto jump-to-user"));
    setStatusText(QStringLiteral("设备停在 loader 模式，正在自动恢复到 user 固件..."), false);

    const LoaderResult jump = deviceCall([&] { return client.sendLoaderJumpToUser(0); });
    if (jump.ok)
        return BoolResult{true, QStringLiteral("已从 loader 自动恢复到 user")};
    Logger::instance().protocolDetail(QStringLiteral("loader auto-recover jump-to-user failed: %1").arg(jump.message));
    return BoolResult::failure(jump.message);
}

// Tries each baud rate in the table that is strictly above the normal rate, once each. For each
// one it switches the local rate, asks the device to stop its debug stream, switches back, and
// rereads the identity. A baudRate of zero or less counts as 115200.
BoolResult MainWindow::recoverFromHighBaud()
{
    const int normal = baudRate > 0 ? baudRate : 115200;
    QStringList tried;
    for (int rate : DeviceProtocolClient::baudTable()) {
        // The tried list also filters out duplicates in the table, so no rate is probed twice.
        if (rate <= normal || tried.contains(QString::number(rate)))
            continue;
        // The cancel flag is honoured only inside a probe; outside one, connectCancelled has no
        // meaning here.
        if (probeWait && connectCancelled)
            break;
        tried << QString::number(rate);
        Logger::instance().protocolDetail(
            QStringLiteral("debugStream recovery probe baud=%1 normalBaud=%2").arg(rate).arg(normal));
        setStatusText(QStringLiteral("设备无响应，尝试从高速采集波特率 %1 恢复...").arg(rate), false);

        const BoolResult switched = deviceCall([&] { return client.setBaudRate(rate); });
        if (!switched.ok) {
            Logger::instance().protocolDetail(
                QStringLiteral("debugStream recovery switch baud=%1 failed: %2").arg(rate).arg(switched.message));
            continue;
        }
        // The results of these two calls are not checked; only the identity read that follows
        // decides whether the rate worked.
        deviceCall([&] { return client.stopDebugStream(normal, 30, 120); });
        deviceCall([&] { return client.setBaudRate(normal); });
        const ConnectTuning &tuning = connectTuning();
        if (readDeviceIdentity(tuning.probeIdentityTimeoutMs, tuning.probeIdentityRetries).ok)
            return BoolResult{true, QStringLiteral("已从高速采集波特率 %1 恢复").arg(rate)};
    }
    // After every rate fails, the line is put back at the normal rate. If the table holds no
    // higher rate, the message lists nothing.
    deviceCall([&] { return client.setBaudRate(normal); });
    return BoolResult::failure(
        QStringLiteral("已尝试高速采集波特率恢复(%1)，设备仍无响应").arg(tried.join(QStringLiteral(", "))));
}

// Unlike setCompatMode, also resets the editors and refreshes the identity chip and the UI.
void MainWindow::enterLegacyCompatMode(const QString &reason)
{
    compatMode = true;
    compatReason = reason.trimmed();
    resetEditorsToDefaults();
    identityText = QStringLiteral("机型/版本：旧版固件兼容模式");
    updateIdentityChip();
    updateUiState();
}

// Only sets the two fields; the UI is not refreshed.
void MainWindow::setCompatMode(bool on, const QString &reason)
{
    compatMode = on;
    compatReason = reason.trimmed();
}

// A reported model name wins. Otherwise, a user version above 300 shows the hex code with a
// failure note, without using the table. Otherwise the modelNames table is used, and failing that
// the hex code; toUpper covers the whole string, so code 0x12 gives "0X0012".
QString MainWindow::modelDisplayName(quint16 code) const
{
    if (!reportedModelName.isEmpty())
        return reportedModelName;
    const QString hexCode = QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0'));
    if (userVersionCode != 0 && userVersionCode > 300)
        return QStringLiteral("0x%1 (型号名读取失败)").arg(hexCode).toUpper();
    const auto it = modelNames.constFind(code);
    if (it != modelNames.constEnd())
        return it.value();
    return QStringLiteral("0x%1").arg(hexCode).toUpper();
}

QString MainWindow::versionText(quint16 code)
{
    // High byte, then low byte, with no padding; for example, 0x0102 gives "1.2" and 0x010A gives
    // "1.10".
    return QStringLiteral("%1.%2").arg(code >> 8).arg(code & 0xFF);
}

void MainWindow::updateIdentityChip()
{
    identityChip->setText(identityText.isEmpty() ? QStringLiteral("机型/版本：--") : identityText);
    identityChip->setToolTip(identityToolTip);
}

// Only drains and resets the client's stream; the port stays open.
void MainWindow::resetDebugPolling(const QString &context)
{
    if (!client.isOpen())
        return;
    client.drainAndResetStream(120, 1200);
    Logger::instance().protocolDetail(
        QStringLiteral("debug polling reset context=%1 (drain only, no reopen)").arg(context));
}

// The dialog's single button either cancels a running probe, closes an open port, or connects with
// the dialog's settings. It reports the outcome through setConnected and setStatus.
void MainWindow::toggleFromSettingsDialog(SerialSettingsDialog *dialog)
{
    // While the dialog's own connect probes, its button stops it.
    if (probeWait) {
        cancelConnect();
        return;
    }
    if (client.isOpen()) {
        const UnsavedParamsOutcome outcome = confirmPortCloseWithUnsavedParams();
        if (outcome == UnsavedParamsOutcome::Cancelled) {
            // The dialog is told the port's real state, since a cancelled close leaves it open.
            dialog->setConnected(client.isOpen());
            return;
        }
        if (client.isOpen())
            closePortAfterSettling(outcome, QStringLiteral("串口已关闭"), {});
        dialog->setConnected(false);
        dialog->setStatus(QStringLiteral("串口已关闭"), true);
        return;
    }
    if (dialog->selectedPort().isEmpty()) {
        dialog->setStatus(QStringLiteral("请先选择端口"), false);
        return;
    }
    // The dialog's settings are applied before opening; they replace the window's port, baud rate,
    // slave address and timeout.
    portName = dialog->selectedPort();
    baudRate = dialog->selectedBaud();
    slaveAddress = dialog->selectedSlaveAddress();
    timeoutMs = dialog->selectedTimeoutMs();
    dialog->setConnecting(true);
    // connectingDialog lets probeDevice pass this dialog's button through the wait, so the user
    // can cancel from the dialog. It is cleared as soon as openSerialPort returns.
    connectingDialog = dialog;
    openSerialPort();
    connectingDialog = nullptr;
    dialog->setConnecting(false);
    const bool open = client.isOpen();
    dialog->setConnected(open);
    if (open) {
        // The dialog's line says what the connection chip and the status line say: an open port
        // is not yet a sensor that answers.
        if (compatMode && !client.heardSinceOpen())
            dialog->setStatus(QStringLiteral("串口已打开：%1 @ %2，但设备无应答").arg(portName).arg(baudRate), false);
        else if (compatMode)
            dialog->setStatus(
                QStringLiteral("串口已打开：%1，已启用旧版固件兼容模式，可直接进行固件升级").arg(portName), true);
        else if (!unreadParamLabels().isEmpty())
            dialog->setStatus(QStringLiteral("串口已打开，但部分参数读取失败"), false);
        else
            dialog->setStatus(QStringLiteral("串口已打开：%1 @ %2").arg(portName).arg(baudRate), true);
    } else if (connectCancelled)
        dialog->setStatus(QStringLiteral("已取消连接，串口已关闭"), true);
    else
        dialog->setStatus(QStringLiteral("打开失败, 请检查端口"), false);
}

// device_sn falls back to the model code when no CPU id was read; for example, model 0x12 gives
// "MODEL-0012". Each parameter is exported as its cached raw value converted to a double.
QJsonObject MainWindow::deviceIdentityJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("device_sn"),
                cpuId.isEmpty() ? QStringLiteral("model-%1").arg(modelCode, 4, 16, QLatin1Char('0')).toUpper()
                                : cpuId);
    if (!cpuId.isEmpty())
        json.insert(QStringLiteral("cpu_id"), cpuId);
    json.insert(QStringLiteral("model_code_raw"), int(modelCode));
    json.insert(QStringLiteral("firmware_version"), versionText(userVersionCode));
    json.insert(QStringLiteral("version_code_raw"), int(userVersionCode));
    json.insert(QStringLiteral("device_identity"), identityText);
    json.insert(QStringLiteral("controller_build"), QStringLiteral("v1.1.0"));
    QJsonObject values;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        values.insert(it.key(), QJsonValue(double(it->cachedRaw)));
    json.insert(QStringLiteral("params"), values);
    return json;
}

bool MainWindow::releasePortToThicknessGauge(const QStringList &ports)
{
    // Returns true when there is nothing to hand over; false means the user kept the port.
    if (!client.isOpen())
        return true;
    const QString openPort = client.portName();
    if (openPort.isEmpty())
        return true;
    bool matches = false;
    for (const QString &p : ports) {
        // Port names are compared case-insensitively, so "com3" matches an open "COM3".
        if (p.compare(openPort, Qt::CaseInsensitive) == 0)
            matches = true;
    }
    if (!matches)
        return true;

    const QString captureWarning =
        captureRunning ? QStringLiteral("\n\n⚠ 当前有一场数据采集正在进行，关闭串口会中断它，已采集的数据不会继续增长。建议先停止采集再继续。")
                       : QString();
    const auto answer = QMessageBox::question(
        this, QStringLiteral("串口冲突"),
        QStringLiteral("主窗口正在使用串口 %1，而“双传感器测厚”需要独占该串口。\n\n是否关闭主窗口的串口连接，把 %1 交给测厚窗口？%2")
            .arg(openPort, captureWarning),
        QMessageBox::Yes | QMessageBox::No, captureRunning ? QMessageBox::No : QMessageBox::Yes);
    if (answer != QMessageBox::Yes)
        return false;

    // A failed save does not stop the hand-over: what is still unsaved is discarded.
    const UnsavedParamsOutcome outcome = settleUnsavedParams(
        {QStringLiteral("参数缓存区里还有未下载到 Flash 的修改，断开串口后会丢失。\n\n是否现在下载到 Flash？"), QString(),
         portCloseDiscardConsequence()});
    if (outcome == UnsavedParamsOutcome::Cancelled)
        return false;
    closePortAfterSettling(outcome, QStringLiteral("主窗口串口已关闭：%1 已交给双传感器测厚窗口").arg(openPort), true);
    return true;
}
