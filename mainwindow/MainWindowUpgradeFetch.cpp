// An online firmware image is downloaded and checked (digest, size limit, image parse) before
// the upgrade asks about unsaved edits or touches the sensor: a download that fails leaves the
// edits and the sensor as they were. The download runs on its own thread; the window stays
// responsive, its progress window (application-modal) shows the steps.
#include "mainwindow/MainWindow.h"

#include "common/Logger.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "mainwindow/WorkerLifetime.h"

#include <QThread>

void MainWindow::startFirmwareFetch(const QVariant &source, const QString &sourceName)
{
    pendingUpgrade = PendingUpgrade{source, sourceName, portGeneration};

    if (upgradeDialog)
        upgradeDialog->deleteLater();
    upgradeDialog = new UpgradeProgressDialog(QStringLiteral("固件"), this);
    upgradeDialog->showDownloadPhase();
    upgradeDialog->setStatusText(QStringLiteral("正在获取固件元数据..."));
    upgradeDialog->setBusyMode(true);
    upgradeDialog->show();

    firmwareFetch = new OnlineCapableBootUpgradeWorker(&client, source, QStringLiteral("firmware"),
                                                       QStringLiteral("online"), sourceName, this);
    firmwareFetch->setFetchOnly(true);
    connect(firmwareFetch, &BootUpgradeWorker::statusChanged, upgradeDialog, &ProgressDialogBase::setStatusText);
    connect(firmwareFetch, &QThread::finished, this, &MainWindow::onFirmwareFetchEnded);
    firmwareFetch->start(QThread::InheritPriority);
}

void MainWindow::onFirmwareFetchEnded()
{
    if (!firmwareFetch)
        return;
    const FirmwareSource fetched = firmwareFetch->fetchedSource();
    retireWorkerThread(firmwareFetch);
    firmwareFetch = nullptr;
    const PendingUpgrade pending = pendingUpgrade;
    pendingUpgrade = PendingUpgrade{};

    // The port may have gone while the download ran (the sensor unplugged, a read failing): the
    // upgrade it was meant for does not start on another port or on none.
    QString refusal;
    if (!fetched.ok)
        refusal = fetched.message;
    else if (!client.isOpen() || portGeneration != pending.portGeneration)
        refusal = QStringLiteral("串口已关闭，升级未开始");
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
