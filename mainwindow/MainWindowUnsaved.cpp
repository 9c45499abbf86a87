// Unsaved parameter edits before the sensor's RAM cache is lost: before the port closes (strip,
// settings dialog, hand-over to the gauge, window close) and before an upgrade restarts the sensor.
// Each asks the same way: save, or discard (the discard is sent, so that the sensor holds what
// the panel shows), or stop.
#include "mainwindow/MainWindow.h"

#include "common/Logger.h"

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
        onSaveParamsClicked();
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

bool MainWindow::discardUnsavedParams(const QString &ifDiscardFails)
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
    if (discard.ok) {
        // Until the reads below say better, the sensor holds the Flash values last known.
        for (auto it = params.begin(); it != params.end(); ++it) {
            const auto saved = flashBaseline.constFind(it.key());
            if (saved != flashBaseline.constEnd() && *saved != it->cachedRaw)
                setEditorValue(*it, *saved);
        }
        QThread::msleep(kReloadAfterDiscardMs);
        // Its cache equals its Flash now: the values read are the new baseline.
        unread = readAllParams(true, 250, 3);
    } else {
        unread = readAllParams(false, 250, 3);
    }
    resumePollingAfterTransaction(paused);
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
         QStringLiteral("下载到 Flash 失败，仍要关闭串口吗？"), portCloseDiscardConsequence()});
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
         QStringLiteral("升级已取消，这些修改仍留在设备的参数缓存区中。")});
    return outcome == UnsavedParamsOutcome::Settled && client.isOpen();
}
