// Firmware and LUT upgrades, LUT read-back and what follows them: the progress windows, the
// reload of the sensor after new firmware, and the hand-back of the serial port.
#include "mainwindow/MainWindow.h"
#include "mainwindow/ConnectTuning.h"

#include "common/AppPaths.h"
#include "common/Logger.h"
#include "device/LutReadWorker.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "dialogs/LutReadProgressDialog.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "mainwindow/ConnectTuning.h"
#include "mainwindow/WorkerLifetime.h"
#include "plots/RealtimePlotWidget.h"

#include <QMessageBox>
#include <QThread>

namespace {
const char kUpgradeBadge[] = "升级中";
const char kUpgradeMessage[] = "升级进行中，监控轮询已暂停。";
const char kLutReadBadge[] = "读取中";
const char kLutReadMessage[] = "LUT读取进行中，监控轮询已暂停。";

QString displayKindOf(const QString &kind)
{
    return kind == QLatin1String("firmware") ? QStringLiteral("固件") : QStringLiteral("LUT");
}

// One attempt of the reload after a firmware upgrade.
struct ReloadAttempt
{
    int waitMs;
    bool reopen;
    int readTimeoutMs;
    int readRetries;
};

const ReloadAttempt kReloadSchedule[] = {
    {500, false, 250, 5},
    {800, true, 300, 5},
    {1200, true, 400, 6},
};
} // namespace

void MainWindow::pausePollingForWorker()
{
    pollingWanted = false;
    debugCommFailed = false;
    pollThread->setEnabled(false);
    pollThread->waitIdle(800);
    // The run chip tells whether this window polls, whoever else uses the port meanwhile.
    plotWidget->setRunning(false);
}

void MainWindow::startUpgrade(const QVariant &source, const QString &kind, const QString &sourceType,
                              const QString &sourceName)
{
    Logger::instance().log(LogLevel::Info, QStringLiteral("[upgrade] startUpgrade kind=%1 sourceType=%2 sourceName=%3")
                                               .arg(kind, sourceType, sourceName));
    if (refuseWhileWorkerRuns() || refuseUnusableUpgradeFile(source, kind, sourceType))
        return;
    if (kind == QLatin1String("firmware") && sourceType == QLatin1String("online")) {
        startFirmwareFetch(source, sourceName);
        return;
    }
    launchUpgrade(source, kind, sourceType, sourceName, nullptr);
}

void MainWindow::launchUpgrade(const QVariant &source, const QString &kind, const QString &sourceType,
                               const QString &sourceName, const FirmwareSource *fetched)
{
    if (!settleUnsavedParamsBeforeUpgrade())
        return;
    pausePollingForWorker();
    setBusy(true, QString::fromUtf8(kUpgradeBadge), QString::fromUtf8(kUpgradeMessage));

    const QString displayKind = displayKindOf(kind);
    setStatusText(QStringLiteral("开始%1升级...").arg(displayKind));
    upgradeKind = kind;
    if (kind == QLatin1String("lut"))
        setLutChip(QStringLiteral("LUT: --"), false, QStringLiteral("LUT 升级中，完成后重新校验"));

    // The window of the previous operation has done its work.
    if (upgradeDialog)
        upgradeDialog->deleteLater();
    upgradeDialog = new UpgradeProgressDialog(displayKind, this);
    upgradeDialog->setStatusText(QStringLiteral("准备升级..."));
    upgradeDialog->setBusyMode(true);
    upgradeDialog->show();

    upgradeWorker = new OnlineCapableBootUpgradeWorker(&client, source, kind, sourceType, sourceName, this);
    if (fetched)
        upgradeWorker->setResolvedSource(*fetched);
    connect(upgradeWorker, &BootUpgradeWorker::statusChanged, upgradeDialog, &ProgressDialogBase::setStatusText);
    connect(upgradeWorker, &BootUpgradeWorker::progressChanged, upgradeDialog, &ProgressDialogBase::setProgress);
    connect(upgradeWorker, &BootUpgradeWorker::busyModeChanged, upgradeDialog, &ProgressDialogBase::setBusyMode);
    connect(upgradeWorker, &BootUpgradeWorker::resultReady, this, &MainWindow::onUpgradeFinished);
    upgradeWorker->start(QThread::InheritPriority);
}

bool MainWindow::refuseUnusableUpgradeFile(const QVariant &source, const QString &kind, const QString &sourceType)
{
    // The file is read before anything is asked or sent: edits are not dropped, nor the sensor
    // sent into its loader, for an image that cannot be sent. (An online image is downloaded and
    // checked before the question too: see startFirmwareFetch.)
    if (sourceType != QLatin1String("file"))
        return false;
    const QString path = source.toString();
    const BoolResult image = kind == QLatin1String("firmware") ? BootUpgradeWorker::checkFirmwareFile(path)
                                                               : BootUpgradeWorker::checkLutFile(path);
    if (image.ok)
        return false;
    Logger::instance().log(LogLevel::Warning, QStringLiteral("[upgrade] refused file %1: %2").arg(path, image.message));
    setStatusText(QStringLiteral("升级失败：%1").arg(image.message), false);
    QMessageBox::warning(this, QStringLiteral("无法升级"), image.message);
    return true;
}

bool MainWindow::refuseWhileWorkerRuns()
{
    // Two workers must never share the port.
    if (!upgradeWorker && !lutReadWorker && !firmwareFetch)
        return false;
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("[upgrade] refused: another operation is running (kind=%1)").arg(upgradeKind));
    setStatusText(QStringLiteral("已有升级或 LUT 读取正在进行，请等待其结束"), false);
    return true;
}

void MainWindow::startLutRead()
{
    if (refuseWhileWorkerRuns())
        return;
    pausePollingForWorker();
    setStatusText(QStringLiteral("开始读取 LUT..."));
    setBusy(true, QString::fromUtf8(kLutReadBadge), QString::fromUtf8(kLutReadMessage));
    upgradeKind = QStringLiteral("lut_read");

    const QString path = makeLutOutputPath(QString());

    if (lutReadDialog)
        lutReadDialog->deleteLater();
    lutReadDialog = new LutReadProgressDialog(this);
    lutReadDialog->setStatusText(QStringLiteral("准备读取 LUT..."));
    lutReadDialog->setProgress(0);
    lutReadDialog->show();

    lutReadWorker = new LutReadWorker(&client, path, this);
    connect(lutReadWorker, &LutReadWorker::statusChanged, lutReadDialog, &ProgressDialogBase::setStatusText);
    connect(lutReadWorker, &LutReadWorker::progressChanged, lutReadDialog, &ProgressDialogBase::setProgress);
    connect(lutReadWorker, &LutReadWorker::busyModeChanged, lutReadDialog, &ProgressDialogBase::setBusyMode);
    connect(lutReadWorker, &LutReadWorker::resultReady, this, &MainWindow::onLutReadFinished);
    lutReadWorker->start(QThread::InheritPriority);
}

void MainWindow::onUpgradeFinished(QString resultCode, QString message)
{
    if (upgradeDialog)
        upgradeDialog->finishWithResult(resultCode, message);

    const QString kind = upgradeKind;
    const bool success = resultCode == QLatin1String("success");
    const bool firmware = kind == QLatin1String("firmware");
    bool reloaded = false;
    BoolResult reload = BoolResult::success();
    if (success && firmware && client.isOpen()) {
        setStatusText(QStringLiteral("固件升级成功，正在重新读取设备信息和参数..."));
        reload = reloadAfterUpgrade();
        reloaded = true;
    } else if (success && client.isOpen()) {
        // The sensor reloads its LUT after the jump back; give it a moment before polling.
        QThread::msleep(300);
    }

    setBusy(false, QString::fromUtf8(kUpgradeBadge), QString::fromUtf8(kUpgradeMessage));
    refreshAfterWorker();
    // Whether written whole or broken off, the table in the sensor is not the one checked before.
    if (kind == QLatin1String("lut"))
        recheckLutAfterUpgrade();

    if (!success) {
        setStatusText(QStringLiteral("升级失败：%1").arg(message), false);
    } else if (!firmware) {
        setStatusText(QStringLiteral("升级完成"), true);
    } else if (!reloaded) {
        // The port went away during the upgrade: nothing could be read back.
        setStatusText(QStringLiteral("固件升级完成，但串口已关闭，设备信息和参数未重新读取"));
    } else if (!reload.ok) {
        setStatusText(QStringLiteral("固件升级完成，但设备信息或参数重读失败"), false);
        QMessageBox::warning(this, QStringLiteral("固件升级完成"),
                             QStringLiteral("固件升级成功，但重新读取设备型号/版本或参数失败。\n\n%1").arg(reload.message));
    } else {
        setStatusText(QStringLiteral("固件升级完成，已重新加载设备型号/版本和参数"), true);
    }

    if (upgradeWorker) {
        retireWorkerThread(upgradeWorker);
        upgradeWorker = nullptr;
    }
    upgradeKind.clear();
}

void MainWindow::refreshAfterWorker()
{
    // The worker may have closed the port (the sensor vanished on its way into or out of the
    // loader): the whole window follows the port's real state.
    if (!client.isOpen()) {
        onPortClosed();
        return;
    }
    updateUiState();
    if (!compatMode)
        resumePolling();
}

BoolResult MainWindow::reloadAfterUpgrade()
{
    setCompatMode(false, QString());
    identityText = QStringLiteral("机型/版本：读取中...");
    updateIdentityChip();

    bool identified = false;
    QString lastError;
    for (const ReloadAttempt &attempt : kReloadSchedule) {
        QThread::msleep(attempt.waitMs);
        if (attempt.reopen) {
            const BoolResult reopened = client.reopenAfterReset(0.15, 4, 0.15);
            if (!reopened.ok) {
                lastError = reopened.message;
                continue;
            }
        }
        const BoolResult identity = readDeviceIdentity(attempt.readTimeoutMs, attempt.readRetries);
        if (identity.ok) {
            identified = true;
            break;
        }
        lastError = identity.message;
    }

    if (!identified) {
        enterLegacyCompatMode(lastError);
        return BoolResult::failure(QStringLiteral("设备型号/版本读取失败，已切换到旧版固件兼容模式，参数未重载。"));
    }

    // The sensor restarted and loaded its cache from Flash, which the new program may have
    // changed: the values read are Flash's, and nothing else is known of them.
    flashStates.restarted();
    refreshParamMarkers();
    const ConnectTuning &tuning = connectTuning();
    const ParamReadOutcome read =
        readParamsKeepingWindowAlive(paramDefinitions(), true, tuning.reloadParamTimeoutMs, tuning.reloadParamRetries);
    updateUiState();
    if (read.failed.isEmpty() && read.unread.isEmpty())
        return BoolResult::success();
    if (read.stopped)
        return BoolResult::failure(
            QStringLiteral("参数读取已停止，以下参数未重新读取：\n%1").arg((read.failed + read.unread).join(QLatin1Char('\n'))));
    return BoolResult::failure(
        QStringLiteral("以下参数读取失败：\n%1").arg((read.failed + read.unread).join(QLatin1Char('\n'))));
}

void MainWindow::onLutReadFinished(QString resultCode, QString message, QString outputPath)
{
    if (lutReadDialog)
        lutReadDialog->finishWithResult(resultCode, message);

    setBusy(false, QString::fromUtf8(kUpgradeBadge), QString::fromUtf8(kUpgradeMessage));
    refreshAfterWorker();

    const bool unchecked = resultCode == QLatin1String("check_fail");
    if (resultCode == QLatin1String("success"))
        setStatusText(QStringLiteral("LUT 读取完成：%1").arg(outputPath));
    else
        setStatusText(QStringLiteral("LUT 读取失败：%1").arg(message));

    if (lutReadWorker) {
        retireWorkerThread(lutReadWorker);
        lutReadWorker = nullptr;
    }
    upgradeKind.clear();

    if (unchecked)
        offerUncheckedLut(message, outputPath);
}

void MainWindow::offerUncheckedLut(const QString &message, const QString &outputPath)
{
    // The read-back is over and its state cleared before the question: the box's event loop may
    // run anything, and nothing here depends on the device any more.
    QWidget *parent = lutReadDialog && lutReadDialog->isVisible() ? static_cast<QWidget *>(lutReadDialog.data())
                                                                  : static_cast<QWidget *>(this);
    if (!LutReadProgressDialog::askKeepUncheckedTable(parent, message)) {
        LutReadWorker::discardUncheckedRead(outputPath);
        Logger::instance().log(LogLevel::Info, QStringLiteral("lut read: unchecked table not saved"));
        return;
    }
    QString error;
    if (!LutReadWorker::keepUncheckedRead(outputPath, &error)) {
        LutReadWorker::discardUncheckedRead(outputPath);
        setStatusText(QStringLiteral("LUT 文件保存失败：%1").arg(error), false);
        return;
    }
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("lut read: unchecked table saved on request, file=%1").arg(outputPath));
    setStatusText(QStringLiteral("LUT 已保存（未通过表头校验）：%1").arg(outputPath));
}
