// Monitor window: connection state, suspension, the 250 ms poll and closing.
#include "capture/MonitorWindow.h"

#include "capture/JudgeDisplayCard.h"
#include "capture/MeasurementDisplayCard.h"
#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

namespace {

// Clears the re-entry flag when a poll pass ends, however it ends.
class ClearReentryFlag
{
public:
    // Sets the flag when constructed and clears it in the destructor, so pollInFlight is false
    // again after every way out of pollOnce, an exception included.
    explicit ClearReentryFlag(bool &flag) : flag(flag) { flag = true; }
    ~ClearReentryFlag() { flag = false; }
    ClearReentryFlag(const ClearReentryFlag &) = delete;
    ClearReentryFlag &operator=(const ClearReentryFlag &) = delete;

private:
    bool &flag;
};

} // namespace

// Online needs a client, no suspension and an open port; the buttons and every poll decision
// depend on this.
bool MonitorWindow::isOnline() const
{
    return client && !suspended && client->isOpen();
}

// The device buttons follow the online state, and the calibration button also stays off while a
// run is followed. The suspension badge and message take precedence over the online and offline
// texts.
void MonitorWindow::applyConnectionState()
{
    const bool online = isOnline();
    for (QPushButton *button :
         {laserButton, keyLockButton, zeroSetButton, zeroClearButton, nearButton, farButton, fgs2Button})
        button->setEnabled(online);
    calibButton->setEnabled(online && !calibrating);

    if (suspended) {
        setConnectionBadge(false, suspendBadge);
        setStatusLine(suspendMessage);
    } else if (online) {
        setConnectionBadge(true, QStringLiteral("在线"));
        setStatusLine(QStringLiteral("监控窗口已接管实时轮询。"), true);
    } else {
        setConnectionBadge(false, QStringLiteral("离线"));
        setStatusLine(QStringLiteral("串口未打开，监控数据暂停。"));
    }
}

// When the port opens, polling resumes unless suspended. When it closes, polling stops and the
// displays are reset. A port that is open but suspended stops polling and keeps the displays.
void MonitorWindow::onSerialStateChanged(bool open)
{
    // A closed port ends what this window's actions left in the cache of that connection.
    if (!open)
        changedParamCache = false;
    applyConnectionState();
    if (open && !suspended)
        startPolling(true);
    else
        stopPolling(!open);
}

void MonitorWindow::onParamCacheSettled()
{
    changedParamCache = false;
}

// Badge and message are stored before applyConnectionState so that it shows them. Suspending stops
// the timer but leaves the displays and any followed calibration as they are.
void MonitorWindow::setSuspended(bool isSuspended, const QString &badge, const QString &message)
{
    suspended = isSuspended;
    suspendBadge = badge;
    suspendMessage = message;
    applyConnectionState();
    if (!suspended) {
        startPolling(true);
    } else {
        pollTimer->stop();
        pollInFlight = false;
    }
}

// When offline, only refreshes the buttons and badge. Otherwise starts the timer if it is idle,
// and with pollNow queues one pollOnce through the event loop with a zero-delay single shot
// instead of calling it here.
void MonitorWindow::startPolling(bool pollNow)
{
    if (!isOnline()) {
        applyConnectionState();
        return;
    }
    if (!pollTimer->isActive())
        pollTimer->start();
    if (pollNow)
        QTimer::singleShot(0, this, &MonitorWindow::pollOnce);
}

// With resetDisplays it clears both cards and the toggle states, and it aborts a followed
// calibration with a failure status. calibrating is cleared directly here rather than through
// endCalibration.
void MonitorWindow::stopPolling(bool resetDisplays)
{
    pollTimer->stop();
    pollInFlight = false;
    if (!resetDisplays)
        return;
    measurementCard->setMeasurement(std::nullopt, std::nullopt);
    judgeCard->setJudge(std::nullopt);
    laserState.reset();
    keyLockState.reset();
    refreshToggleButtons();
    if (calibrating) {
        calibrating = false;
        setCalibStatus(QStringLiteral("已断开，标定中断"), false);
    }
}

// Returns at once while a pass is running or when offline. The measure value is read first, then
// the judge value, and the calibration status last, all in the same pass.
void MonitorWindow::pollOnce()
{
    if (pollInFlight || !isOnline())
        return;
    ClearReentryFlag clearReentryFlag(pollInFlight);
    Logger &log = Logger::instance();
    log.protocolDetail(QStringLiteral("MonitorWindow pollOnce begin"));

    const MeasureValue measure = client->readMeasureValue(100, 1);
    const JudgeValue judge = client->readJudgeValue(100, 1);

    // Each card is updated only by its own successful read, so a failed read leaves the last value
    // on display.
    if (measure.ok)
        measurementCard->setMeasurement(measure.mm, int(measure.raw));
    if (judge.ok)
        judgeCard->setJudge(JudgeReading{judge.raw, judge.outputOn, judge.testValid, judge.data});

    if (measure.ok || judge.ok) {
        QStringList parts;
        // For example, a measure of 1.5 gives "1.500 mm", and a judge raw value of 26 gives
        // "0X001A", because toUpper acts on the whole part, prefix included.
        if (measure.ok)
            parts << QStringLiteral("测量值 %1 mm").arg(measure.mm, 0, 'f', 3);
        if (judge.ok)
            parts << QStringLiteral("判定值 0x%1").arg(judge.raw, 4, 16, QLatin1Char('0')).toUpper();
        setStatusLine(parts.join(QStringLiteral(" / ")), true);
        log.protocolDetail(QStringLiteral("MonitorWindow pollOnce ok measure.ok=%1 judge.ok=%2")
                               .arg(measure.ok ? 1 : 0)
                               .arg(judge.ok ? 1 : 0));
    } else {
        // When both reads fail, the judge's message is shown, or the measure's message when the
        // judge's is empty.
        const QString reason = judge.message.isEmpty() ? measure.message : judge.message;
        setStatusLine(QStringLiteral("监控轮询失败：%1").arg(reason), false);
        log.protocolDetail(QStringLiteral("MonitorWindow pollOnce failed measureReason=%1 judgeReason=%2")
                               .arg(measure.message, judge.message));
    }

    if (calibrating)
        pollCalibrationStatus();
}

// Refreshes the buttons and badge each time the window is shown.
void MonitorWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    applyConnectionState();
}

// If the host reports unsaved parameters, asks whether to save them to Flash. Cancel keeps the
// window open, Yes saves through the host callback when one is set, and No closes without saving.
// Polling then stops and closed() is emitted before the dialog closes.
void MonitorWindow::closeEvent(QCloseEvent *event)
{
    if (host.needsSaveBeforeClose && host.needsSaveBeforeClose()) {
        // The edits may come from this window's operations or from the main window's panel.
        const QString made = changedParamCache
                                 ? QStringLiteral("监控窗口里的归零 / 近端 / 远端 / 基准等操作已写入参数缓存区，\n断电后会还原。")
                                 : QStringLiteral("主窗口参数面板里的修改已写入参数缓存区，还未下载到 Flash，\n断电后会还原。");
        const auto answer = QMessageBox::question(
            this, QStringLiteral("参数有未保存修改"), made + QStringLiteral("\n\n是否现在下载到 Flash？"),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
        if (answer == QMessageBox::Cancel) {
            event->ignore();
            return;
        }
        if (answer == QMessageBox::Yes && host.saveParamsToFlash)
            host.saveParamsToFlash();
    }
    pollTimer->stop();
    pollInFlight = false;
    emit closed();
    // Marks that closing is under way, so a reject() reached from QDialog::closeEvent goes
    // straight to QDialog::reject instead of calling close() again.
    inCloseEvent = true;
    QDialog::closeEvent(event);
    inCloseEvent = false;
}

// Escape and other rejects go through close(), so the unsaved-parameter question is asked however
// the window is left.
void MonitorWindow::reject()
{
    if (inCloseEvent)
        QDialog::reject();
    else
        close();
}
