// Unsaved parameter edits before the sensor's RAM cache is lost: before the port closes (strip,
// settings dialog, hand-over to the gauge, window close) and before an upgrade restarts the sensor.
// Each asks the same way: save, or discard (the discard is sent, so that the sensor holds what
// the panel shows), or stop. A save whose answer did not come may have been carried out: it is
// said to be of unknown outcome, and going on lets the discard's read-back tell what Flash holds.
#include "mainwindow/MainWindow.h"

#include "capture/MonitorWindow.h"
#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "mainwindow/ConnectTuning.h"

#include <QMessageBox>
#include <QThread>

namespace {
// The sensor's pause after a discard before its values are read back, as after 重载's.
constexpr int kReloadAfterDiscardMs = 120;
} // namespace

MainWindow::UnsavedParamsOutcome MainWindow::settleUnsavedParams(const UnsavedParamsTexts &texts)
{
    if (!needsSaveBeforeClose())
        return UnsavedParamsOutcome::Settled;
    const auto answer = QMessageBox::question(this, QStringLiteral("参数有未保存修改"), texts.question,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                              QMessageBox::Yes);
    if (answer == QMessageBox::Cancel)
        return UnsavedParamsOutcome::Cancelled;
    // The box ran an event loop: the port may have gone meanwhile, and with it the edits.
    if (!client.isOpen())
        return UnsavedParamsOutcome::Settled;
    if (answer == QMessageBox::Yes) {
        const FlashSave save = runFlashSave();
        if (save.outcome == FlashSaveOutcome::Unknown)
            return settleAfterUnknownSave(texts, save.message);
        reportFlashSave(save);
        // The box ran an event loop too.
        if (!client.isOpen())
            return UnsavedParamsOutcome::Settled;
        if (!texts.ifSaveFails.isEmpty() && needsSaveBeforeClose()) {
            const auto again = QMessageBox::question(this, QStringLiteral("保存失败"), texts.ifSaveFails,
                                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (again != QMessageBox::Yes)
                return UnsavedParamsOutcome::Cancelled;
        }
    }
    return discardUnsavedParams(texts.ifDiscardFails) ? UnsavedParamsOutcome::Settled
                                                      : UnsavedParamsOutcome::DiscardFailed;
}

MainWindow::UnsavedParamsOutcome MainWindow::settleAfterUnknownSave(const UnsavedParamsTexts &texts,
                                                                   const QString &reason)
{
    // Whether Flash holds the edits is found by the discard's read-back: the sensor's cache goes
    // back to its Flash, so what is read is what Flash holds. Until then nothing is claimed lost.
    const QMap<QString, qint64> edits = flashStates.unsavedValues();
    if (!texts.goOn.isEmpty()) {
        const auto answer = QMessageBox::question(
            this, QStringLiteral("下载到Flash结果未知"),
            QStringLiteral("设备没有确认「下载到Flash」（%1），修改可能已经保存到 Flash，也可能没有。\n\n"
                           "继续时会先让设备丢弃参数缓存区并读回参数：读回的就是 Flash 中保存的值，"
                           "随后会告诉你修改是否已保存。\n\n%2")
                .arg(reason, texts.goOn),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            forgetFlashOfUnknownSave();
            return UnsavedParamsOutcome::Cancelled;
        }
        if (!client.isOpen())
            return UnsavedParamsOutcome::Settled;
    }
    QStringList unread;
    if (!discardUnsavedParams(texts.ifDiscardFails, &unread)) {
        // The rows read back show what the cache holds; where that is an edit, Flash may hold it.
        forgetFlashOfUnknownSave();
        return UnsavedParamsOutcome::DiscardFailed;
    }
    reportReadBackAfterUnknownSave(edits, unread);
    return UnsavedParamsOutcome::Settled;
}

void MainWindow::forgetFlashOfUnknownSave()
{
    // A save whose answer never came may have put every edit into Flash: those rows stay unsaved,
    // and typing the old value back no longer makes one look saved.
    flashStates.saveUnknown();
    refreshParamMarkers();
}

void MainWindow::reportReadBackAfterUnknownSave(const QMap<QString, qint64> &edits, const QStringList &unread)
{
    QStringList held;
    QStringList lost;
    QStringList unknown;
    for (auto it = edits.cbegin(); it != edits.cend(); ++it) {
        const ParamEntry &entry = params[it.key()];
        if (unread.contains(entry.def.label))
            unknown << entry.def.label;
        else if (entry.cachedRaw == it.value())
            held << entry.def.label;
        else
            lost << entry.def.label;
    }
    QString text = QStringLiteral("设备没有确认「下载到Flash」。丢弃参数缓存区后从设备读回的参数：\n\n");
    if (!held.isEmpty())
        text += QStringLiteral("与修改一致，已保存在 Flash 中：%1\n").arg(held.join(QStringLiteral("、")));
    if (!lost.isEmpty())
        text += QStringLiteral("与修改不一致，没有保存到 Flash，已丢弃：%1\n").arg(lost.join(QStringLiteral("、")));
    if (!unknown.isEmpty())
        text += QStringLiteral("未能读回，无法确认：%1\n").arg(unknown.join(QStringLiteral("、")));
    const bool allHeld = lost.isEmpty() && unknown.isEmpty();
    const QString line = allHeld ? QStringLiteral("下载到Flash已由读回确认：修改已保存")
                                 : QStringLiteral("下载到Flash未确认：部分修改没有保存或未能读回");
    setStatusText(line, allHeld);
    if (allHeld)
        QMessageBox::information(this, QStringLiteral("下载到Flash结果"), text.trimmed());
    else
        QMessageBox::warning(this, QStringLiteral("下载到Flash结果"), text.trimmed());
}

bool MainWindow::discardUnsavedParams(const QString &ifDiscardFails, QStringList *unreadOut)
{
    // Values that Flash does not hold (the user declined to save, or the save failed) would stay
    // in the sensor's RAM until it loses power, and the next connect would read them back as if
    // they were saved. Its cache goes back to its Flash first.
    if (!needsSaveBeforeClose())
        return true;
    const bool paused = pausePollingForTransaction();
    const BoolResult discard = client.discardParamCache(200);
    // What the panel shows afterwards is read from the sensor, as 重载 does: a save before it
    // whose answer did not come may have reached Flash, and a discard whose answer did not come
    // may have been carried out all the same.
    QStringList unread;
    const ConnectTuning &readBack = connectTuning();
    ParamReadOutcome read;
    if (discard.ok) {
        // Until the reads below say better, the sensor holds the Flash values last known.
        showDiscardedCache();
        QThread::msleep(kReloadAfterDiscardMs);
        // Its cache equals its Flash now: the values read are the new baseline.
        read = readParamsKeepingWindowAlive(paramDefinitions(), true, readBack.readBackTimeoutMs,
                                            readBack.readBackRetries);
    } else {
        read = readParamsKeepingWindowAlive(paramDefinitions(), false, readBack.readBackTimeoutMs,
                                            readBack.readBackRetries);
    }
    // Stopped reads leave their parameters unread, as failed ones do.
    unread = read.failed + read.unread;
    resumePollingAfterTransaction(paused);
    if (unreadOut)
        *unreadOut = unread;
    // The port closed meanwhile, and the edits went with the sensor's connection.
    if (read.portChanged)
        return true;
    if (discard.ok) {
        if (!unread.isEmpty())
            setStatusText(QStringLiteral("参数缓存区修改已丢弃，但以下参数重新读取失败：%1").arg(unread.join(QStringLiteral("、"))),
                          false);
        return true;
    }
    if (unread.isEmpty() && !hasUnsavedFlashChanges()) {
        // Its answer was lost, but the sensor holds its Flash values again: it was carried out.
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("parameter cache discard unanswered (%1), but the values read back equal "
                                              "the Flash values")
                                   .arg(discard.message));
        return true;
    }
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("discarding the parameter cache failed: %1").arg(discard.message));
    // Said as far as it is known: whether the edits are still in the sensor depends on the reads.
    const QString line = unread.isEmpty()
                             ? QStringLiteral("丢弃参数缓存区修改失败：%1").arg(discard.message)
                             : QStringLiteral("丢弃参数缓存区修改失败：%1；设备参数未能全部读回，缓存区状态未知").arg(discard.message);
    const QString consequence =
        unread.isEmpty() ? ifDiscardFails
                         : QStringLiteral("以下参数未能从设备读回，面板上的值可能与设备不符：\n%1\n\n请稍后点「重载」重新读取。")
                               .arg(unread.join(QLatin1Char('\n')));
    holdStatusText(line);
    QMessageBox::warning(this, QStringLiteral("丢弃修改失败"),
                         QStringLiteral("未能丢弃参数缓存区里未保存的修改：%1\n\n%2").arg(discard.message, consequence));
    // Polling ran on while the box was open, and a report of it may have taken the line: the
    // sensor still holding the edits is what the user must go on seeing.
    holdStatusText(line);
    return false;
}

MainWindow::UnsavedParamsOutcome MainWindow::confirmPortCloseWithUnsavedParams()
{
    return settleUnsavedParams(
        {QStringLiteral("参数缓存区里还有未下载到 Flash 的修改，断开串口后会丢失。\n\n是否现在下载到 Flash？"),
         QStringLiteral("下载到 Flash 失败，仍要关闭串口吗？"), portCloseDiscardConsequence(),
         QStringLiteral("仍要关闭串口吗？")});
}

QString MainWindow::portCloseDiscardConsequence()
{
    return QStringLiteral("这些修改仍留在设备中，直到设备断电；下次连接时它们会显示为已保存的值。");
}

void MainWindow::closePortAfterSettling(UnsavedParamsOutcome outcome, const QString &line, std::optional<bool> ok)
{
    closePortWithoutStatus();
    // A discard that failed on the way out says more than the port's state: the sensor still
    // holds the edits. Its red line stays.
    if (outcome != UnsavedParamsOutcome::DiscardFailed)
        setStatusText(line, ok);
}

bool MainWindow::settleUnsavedParamsBeforeUpgrade()
{
    // The sensor restarts through its bootloader and loads its parameters from Flash: edits only
    // in its RAM cache are gone afterwards, and the panel must not go on showing them.
    const UnsavedParamsOutcome outcome = settleUnsavedParams(
        {QStringLiteral("参数缓存区里还有未下载到 Flash 的修改，升级时设备会重启，这些修改会丢失。\n\n是否先下载到 Flash？"),
         QStringLiteral("下载到 Flash 失败，仍要升级吗？（未保存的修改将被丢弃）"),
         QStringLiteral("升级已取消，这些修改仍留在设备的参数缓存区中。"), QStringLiteral("仍要升级吗？")});
    return outcome == UnsavedParamsOutcome::Settled && client.isOpen();
}

// Whether the failure is the sensor's exception reply: it refused, and nothing was done.
// Every code is tried through the client's own texts.
bool MainWindow::isSensorRefusal(const QString &message)
{
    QByteArray frame("\x01\xC2\x00\x00\x00", 5);
    for (int code = 0; code < 256; ++code) {
        frame[2] = char(code);
        if (DeviceProtocolClient::modbusExceptionText(frame) == message)
            return true;
    }
    return false;
}

MainWindow::FlashSave MainWindow::runFlashSave()
{
    const bool paused = pausePollingForTransaction();
    const BoolResult result = client.saveParamsToFlash(200);
    resumePollingAfterTransaction(paused);
    if (result.ok) {
        // The rows read or written are in Flash now; rows not read stay unknown, and are named.
        flashStates.saved();
        // Saved: nothing the monitor window did is unsaved any more.
        if (monitorWindow)
            monitorWindow->onParamCacheSettled();
        refreshParamMarkers();
        const QStringList unread = unreadParamLabels();
        if (unread.isEmpty())
            setStatusText(QStringLiteral("参数缓存区内容已下载到Flash"), true);
        else
            setStatusText(QStringLiteral("参数缓存区内容已下载到Flash，但 %1 项参数未读取，其保存的值未知：%2")
                              .arg(unread.size())
                              .arg(unread.join(QStringLiteral("、"))),
                          false);
        return {FlashSaveOutcome::Saved, QString(), unread};
    }
    // An answer that never came, came late or came garbled says nothing about Flash: the sensor
    // may have saved. Only its refusal, or a port that is gone, says that nothing was saved.
    if (client.isOpen() && !isSensorRefusal(result.message)) {
        setStatusText(QStringLiteral("下载到Flash结果未知：%1").arg(result.message), false);
        return {FlashSaveOutcome::Unknown, result.message, QStringList()};
    }
    setStatusText(QStringLiteral("下载到Flash失败：%1").arg(result.message), false);
    return {FlashSaveOutcome::Refused, result.message, QStringList()};
}

void MainWindow::reportFlashSave(const FlashSave &save)
{
    switch (save.outcome) {
    case FlashSaveOutcome::Saved:
        if (save.unread.isEmpty())
            QMessageBox::information(this, QStringLiteral("下载到Flash完成"),
                                     QStringLiteral("参数缓存区内容已下载到 Flash。"));
        else
            QMessageBox::warning(this, QStringLiteral("下载到Flash完成，但部分参数未读取"),
                                 QStringLiteral("参数缓存区内容已下载到 Flash。\n\n以下参数没有从设备读到，面板上显示的不是"
                                                "设备中的值，无法确认 Flash 中保存的值：\n%1\n\n请点「重载」重新读取。")
                                     .arg(save.unread.join(QLatin1Char('\n'))));
        break;
    case FlashSaveOutcome::Refused:
        QMessageBox::warning(this, QStringLiteral("下载到Flash失败"), save.message);
        break;
    case FlashSaveOutcome::Unknown:
        QMessageBox::warning(this, QStringLiteral("下载到Flash结果未知"),
                             QStringLiteral("设备没有确认「下载到Flash」（%1），无法确定修改是否已保存到 Flash。\n\n"
                                            "可以再点一次「下载」：重复下载不会改变已保存的内容。")
                                 .arg(save.message));
        break;
    }
}
