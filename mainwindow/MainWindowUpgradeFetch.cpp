// An online firmware image is downloaded and checked (digest, size limit, image parse) before
// the upgrade asks about unsaved edits or touches the sensor: a download that fails or is stopped
// leaves the edits and the sensor as they were. The download runs on its own thread; the window
// stays responsive, its progress window shows the steps and stops it.
#include "mainwindow/MainWindow.h"

#include "common/Logger.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "mainwindow/ResponsiveWait.h"
#include "mainwindow/WorkerLifetime.h"

#include <QPushButton>
#include <QThread>
#include <QTimer>

void MainWindow::startFirmwareFetch(const QVariant &source, const QString &sourceName)
{
    pendingUpgrade = PendingUpgrade{source, sourceName, portGeneration};

    if (upgradeDialog)
        upgradeDialog->deleteLater();
    upgradeDialog = new UpgradeProgressDialog(QStringLiteral("固件"), this);
    upgradeDialog->showDownloadPhase();
    upgradeDialog->setStatusText(QStringLiteral("正在获取固件元数据..."));
    upgradeDialog->setBusyMode(true);
    connect(upgradeDialog, &UpgradeProgressDialog::stopRequested, this,
            [this] { stopFirmwareFetch(AfterFetchStop::Nothing); });
    connect(upgradeDialog, &UpgradeProgressDialog::quitRequested, this,
            [this] { stopFirmwareFetch(AfterFetchStop::CloseWindow); });
    // The download window is not modal, so that the ways to stop the download stay within reach:
    // the window itself, the serial strip's close button and closing this window. Everything
    // else the user does meanwhile is dropped.
    fetchStopping = false;
    afterFetchStop = AfterFetchStop::Nothing;
    delete fetchGate;
    fetchGate = new ResponsiveWait;
    fetchGate->letInputThrough(upgradeDialog);
    fetchGate->letCloseThrough(upgradeDialog);
    fetchGate->letInputThrough(toggleButton);
    fetchGate->letCloseThrough(this);
    upgradeDialog->show();

    firmwareFetch = new OnlineCapableBootUpgradeWorker(&client, source, QStringLiteral("firmware"),
                                                       QStringLiteral("online"), sourceName, this);
    firmwareFetch->setFetchOnly(true);
    connect(firmwareFetch, &BootUpgradeWorker::statusChanged, upgradeDialog, &ProgressDialogBase::setStatusText);
    connect(firmwareFetch, &QThread::finished, this, &MainWindow::onFirmwareFetchEnded);
    firmwareFetch->start(QThread::InheritPriority);
}

void MainWindow::stopFirmwareFetch(AfterFetchStop after)
{
    if (!firmwareFetch)
        return;
    afterFetchStop = qMax(afterFetchStop, after);
    if (fetchStopping)
        return;
    fetchStopping = true;
    Logger::instance().log(LogLevel::Info, QStringLiteral("[upgrade] online firmware download stopped by the user"));
    firmwareFetch->requestStop();
    if (upgradeDialog)
        upgradeDialog->setStopping();
    setStatusText(QStringLiteral("正在停止固件下载..."));
}

void MainWindow::onFirmwareFetchEnded()
{
    if (!firmwareFetch)
        return;
    const FirmwareSource fetched = firmwareFetch->fetchedSource();
    retireWorkerThread(firmwareFetch);
    firmwareFetch = nullptr;
    delete fetchGate;
    fetchGate = nullptr;
    const PendingUpgrade pending = pendingUpgrade;
    pendingUpgrade = PendingUpgrade{};

    if (fetchStopping) {
        // Stopped by the user, whatever the download came to meanwhile: nothing is asked or sent.
        fetchStopping = false;
        const AfterFetchStop after = afterFetchStop;
        afterFetchStop = AfterFetchStop::Nothing;
        if (upgradeDialog) {
            upgradeDialog->hide();
            upgradeDialog->deleteLater();
            upgradeDialog = nullptr;
        }
        setStatusText(QStringLiteral("已停止固件下载，设备未改动"));
        // What the stop was part of runs once this slot has returned, and finds the window as it
        // is then.
        if (after == AfterFetchStop::ClosePort)
            QTimer::singleShot(0, this, [this] {
                if (client.isOpen() && !firmwareFetch)
                    toggleSerialPort();
            });
        else if (after == AfterFetchStop::CloseWindow)
            QTimer::singleShot(0, this, &QWidget::close);
        return;
    }

    // The port may have gone while the download ran (the sensor unplugged, a read failing): the
    // upgrade it was meant for does not start on another port or on none.
    QString refusal;
    if (!fetched.ok)
        refusal = fetched.message;
    else if (!client.isOpen())
        refusal = QStringLiteral("串口已关闭，升级未开始");
    else if (portGeneration != pending.portGeneration)
        refusal = QStringLiteral("串口已重新连接，升级未开始");
    if (!refusal.isEmpty()) {
        Logger::instance().log(LogLevel::Warning, QStringLiteral("[upgrade] online firmware not started: %1").arg(refusal));
        if (upgradeDialog)
            upgradeDialog->finishWithResult(QStringLiteral("download_fail"), refusal);
        setStatusText(QStringLiteral("升级失败：%1").arg(refusal), false);
        return;
    }

    // The image is at hand: its window gives way to the question and to the upgrade's own.
    if (upgradeDialog) {
        upgradeDialog->hide();
        upgradeDialog->deleteLater();
        upgradeDialog = nullptr;
    }
    launchUpgrade(pending.source, QStringLiteral("firmware"), QStringLiteral("online"), pending.sourceName, &fetched);
}
