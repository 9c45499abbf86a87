// The parameter panel's buttons: Download (save the RAM cache to Flash), Reload (discard the
// cache and read everything back) and Init (factory defaults, read back). A read back that fails
// or is stopped leaves its rows named as not read, and never reports the step done. What each
// step teaches of the sensor's RAM and Flash goes into the rows' states (ParamFlashStates).
#include "mainwindow/MainWindow.h"

#include "mainwindow/ConnectTuning.h"

#include <QMessageBox>
#include <QThread>

void MainWindow::onSaveParamsClicked()
{
    if (!client.isOpen()) {
        setStatusText(QStringLiteral("无法下载到Flash：请先打开串口"), false);
        QMessageBox::warning(this, QStringLiteral("无法下载到Flash"), QStringLiteral("请先打开串口。"));
        return;
    }
    if (!hasUnsavedFlashChanges()) {
        setStatusText(QStringLiteral("当前没有需要下载到Flash的参数修改"));
        const QStringList unread = unreadParamLabels();
        QMessageBox::information(
            this, QStringLiteral("无需下载到Flash"),
            unread.isEmpty() ? QStringLiteral("当前没有需要下载到 Flash 的参数修改。")
                             : QStringLiteral("当前没有需要下载到 Flash 的参数修改。\n\n以下参数没有从设备读到，"
                                              "无法确认其 Flash 中的值：\n%1\n\n请点「重载」重新读取。")
                                   .arg(unread.join(QLatin1Char('\n'))));
        return;
    }
    const FlashSave save = runFlashSave();
    if (save.outcome == FlashSaveOutcome::Unknown)
        forgetFlashOfUnknownSave();
    reportFlashSave(save);
}

void MainWindow::saveParamsToFlash()
{
    onSaveParamsClicked();
}

void MainWindow::onCancelParamsClicked()
{
    if (!client.isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法重载参数"), QStringLiteral("请先打开串口。"));
        return;
    }
    // The values read are taken for Flash's only after a discard: whenever the cache may differ
    // from Flash (an edit, a row whose Flash is unknown), the discard goes first.
    const bool unsaved = flashStates.mayDifferFromFlash();
    const auto answer = QMessageBox::question(
        this, QStringLiteral("确认重载参数"),
        unsaved ? QStringLiteral("将丢弃参数缓存区当前未固化的修改，并重新从下位机读取参数，是否继续？")
                : QStringLiteral("将重新从下位机读取参数，是否继续？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    const bool paused = pausePollingForTransaction();
    BoolResult discard = BoolResult::success();
    if (unsaved) {
        discard = client.discardParamCache(200);
        if (discard.ok) {
            // The sensor's cache holds its Flash values again: a read stopped or failed below
            // leaves no discarded edit shown as the sensor's.
            showDiscardedCache();
            QThread::msleep(120);
        }
    }
    const ConnectTuning &readBack = connectTuning();
    ParamReadOutcome read;
    if (discard.ok)
        read = readParamsKeepingWindowAlive(paramDefinitions(), unsaved, readBack.readBackTimeoutMs,
                                            readBack.readBackRetries);
    resumePollingAfterTransaction(paused);

    if (!discard.ok) {
        QMessageBox::warning(this, QStringLiteral("重载参数失败"), discard.message);
        return;
    }
    // The port closed meanwhile: its own line says so.
    if (read.portChanged)
        return;
    if (read.stopped) {
        // Held: a poll that recovers afterwards does not take its place.
        holdStatusText(QStringLiteral("已停止重载：%1 项参数未重新读取（面板上标为「未读取」）").arg(read.unread.size() + read.failed.size()));
        return;
    }
    const QStringList &failed = read.failed;
    if (!failed.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("重载参数完成，但部分参数刷新失败"),
                             QStringLiteral("以下参数重新读取失败：\n\n%1\n\n这些参数在面板上标为「未读取」。")
                                 .arg(failed.join(QStringLiteral("\n"))));
        return;
    }
    setStatusText(unsaved ? QStringLiteral("参数缓存区修改已丢弃，并已重新加载设备参数")
                          : QStringLiteral("已重新从设备加载参数"),
                  true);
    resumePollingAfterFullRead();
}

void MainWindow::onInitClicked()
{
    if (!client.isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法初始化"), QStringLiteral("请先打开串口。"));
        return;
    }
    const auto answer = QMessageBox::question(this, QStringLiteral("确认初始化"),
                                              QStringLiteral("初始化会将设备参数恢复为出厂默认值，是否继续？"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    const bool paused = pausePollingForTransaction();
    const BoolResult action = client.restoreFactoryDefaults(200);
    const ConnectTuning &readBack = connectTuning();
    ParamReadOutcome read;
    if (action.ok) {
        // Factory defaults in RAM and Flash: nothing is known until read, and what is read is
        // what Flash holds.
        flashStates.factoryReset();
        refreshParamMarkers();
        QThread::msleep(150);
        read = readParamsKeepingWindowAlive(paramDefinitions(), true, readBack.readBackTimeoutMs,
                                            readBack.readBackRetries);
    }
    resumePollingAfterTransaction(paused);

    if (!action.ok) {
        if (client.isOpen() && !isSensorRefusal(action.message)) {
            // Its answer never came, but the reset may have been done: no row is shown as the
            // sensor's, and what Flash holds is unknown until read.
            flashStates.factoryResetUnknown();
            refreshParamMarkers();
            setStatusText(QStringLiteral("初始化结果未知：%1").arg(action.message), false);
            QMessageBox::warning(this, QStringLiteral("初始化结果未知"),
                                 QStringLiteral("设备没有确认「初始化」（%1），参数可能已经恢复为出厂默认值，也可能没有。\n\n"
                                                "面板上的参数已标为「未读取」，请点「重载」重新读取。")
                                     .arg(action.message));
            return;
        }
        QMessageBox::warning(this, QStringLiteral("初始化失败"), action.message);
        return;
    }
    if (read.portChanged)
        return;
    if (read.stopped) {
        // The reset was carried out, but what the sensor holds now is known only for the rows read.
        holdStatusText(QStringLiteral("初始化指令已执行，但已停止读取参数：%1 项参数未读取（面板上标为「未读取」）")
                           .arg(read.unread.size() + read.failed.size()));
        return;
    }
    const QStringList &failed = read.failed;
    if (!failed.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("初始化完成，但部分参数刷新失败"),
                             QStringLiteral("以下参数读取失败：\n\n%1\n\n这些参数在面板上标为「未读取」。")
                                 .arg(failed.join(QStringLiteral("\n"))));
        return;
    }
    setStatusText(QStringLiteral("设备已恢复为出厂默认参数"), true);
    resumePollingAfterFullRead();
}

void MainWindow::resumePollingAfterFullRead()
{
    // The chip's advice after a silence is to press 重载: a sensor that answered every read is
    // polled again. Not while the monitor window polls on its own, nor in compatibility mode.
    if (pollingWanted || !client.isOpen() || compatMode || !monitorWindow.isNull())
        return;
    resumePolling();
    updateConnectionChips();
}
