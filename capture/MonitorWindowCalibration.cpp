// Monitor window: starting the exposure calibration and following it through the status polls.
#include "capture/MonitorWindow.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

// Status polls after which a calibration that is not heard of any more is given up.
constexpr int kCalibPollLimit = 240;

// Maps the reason byte of a failed calibration status to the label used in the status line; any
// code other than 1, 2 or 3 gets the unknown label.
QString calibReasonText(quint8 reason)
{
    switch (reason) {
    case 1: return QStringLiteral("没看到目标");
    case 2: return QStringLiteral("激光档卡住(P1)");
    case 3: return QStringLiteral("死区进不去(P2)");
    default: return QStringLiteral("未知");
    }
}

} // namespace

// Warns and stops when no port is open, and ignores clicks while a run is already being followed.
// A successful start turns on calibrating and starts polling at once, so the following pollOnce
// passes reach pollCalibrationStatus.
void MonitorWindow::onCalibStartClicked()
{
    if (!client || !client->isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法执行"), QStringLiteral("请先打开串口。"));
        return;
    }
    if (calibrating)
        return;
    Logger &log = Logger::instance();
    const BoolResult result = client->startExposureCalib(250);
    if (result.ok) {
        calibrating = true;
        // The poll count restarts here, so both the two-poll grace period and the kCalibPollLimit
        // give-up count from this start.
        calibPollCount = 0;
        calibButton->setEnabled(false);
        setCalibStatus(QStringLiteral("校准中…"));
        log.log(LogLevel::Info, QStringLiteral("曝光标定已启动"));
        startPolling(true);
        return;
    }
    // On failure calibrating stays false, and the device's message goes into the warning box, the
    // status line (marked as failure) and the log.
    QMessageBox::warning(this, QStringLiteral("曝光标定启动失败"),
                         QStringLiteral("%1\n\n（旧固件不支持远程标定，请升级到 zor_user V1.77+，或在设备「示教」菜单里手动标定。）")
                             .arg(result.message));
    setCalibStatus(QStringLiteral("启动失败：%1").arg(result.message), false);
    log.log(LogLevel::Warning, QStringLiteral("曝光标定启动失败 reason=%1").arg(result.message));
}

// Called from pollOnce only while calibrating. Each call counts one poll, reads one status, and
// then either refreshes the running text or ends the run through endCalibration.
void MonitorWindow::pollCalibrationStatus()
{
    const ExposureCalibStatus status = client->readExposureCalibStatus(100, 1);
    const int n = ++calibPollCount;
    const QString running = QStringLiteral("校准中…（已处理 %1 帧）").arg(status.frames);

    // A failed read is tolerated until more than kCalibPollLimit polls have passed. With the limit
    // of 240, the 241st poll that fails ends the run as a failure.
    if (!status.ok) {
        if (n > kCalibPollLimit)
            endCalibration(QStringLiteral("状态读取超时，请看设备屏幕确认结果"), false);
        return;
    }
    // On the first two polls the device may still report the state it had before the start, so no
    // state is taken as an end yet; only state 1 shows the frame count.
    if (n <= 2) {
        setCalibStatus(status.state == 1 ? running : QStringLiteral("校准中…"));
        return;
    }
    Logger &log = Logger::instance();
    switch (status.state) {
    case 1:
        setCalibStatus(running);
        break;
    // Success ends the run and marks the parameter cache as changed by this window, so
    // closeEvent's question names this window's operations. The parameters are re-read 1.5 s
    // later.
    case 2:
        endCalibration(QStringLiteral("校准成功（%1 帧）。新灵敏度/激光档位已同步到参数页（橙色），点「下载」保存")
                           .arg(status.frames),
                       true);
        log.log(LogLevel::Info, QStringLiteral("曝光标定成功 frames=%1").arg(status.frames));
        changedParamCache = true;
        QTimer::singleShot(1500, this, [this] { reloadParams(); });
        break;
    case 3:
        endCalibration(QStringLiteral("校准失败 R%1：%2（f%3 p%4）")
                           .arg(int(status.reason))
                           .arg(calibReasonText(status.reason))
                           .arg(status.frames)
                           .arg(status.peak),
                       false);
        log.log(LogLevel::Warning, QStringLiteral("曝光标定失败 R%1 frames=%2 peak=%3")
                                       .arg(int(status.reason))
                                       .arg(status.frames)
                                       .arg(status.peak));
        break;
    // Any other state ends the run only after more than kCalibPollLimit polls, and with no outcome
    // (nullopt) rather than a success or a failure.
    default:
        if (n > kCalibPollLimit)
            endCalibration(QStringLiteral("标定已结束（设备空闲）"), std::nullopt);
        break;
    }
}

// The common end of a run. The button is re-enabled only if the window is still online.
void MonitorWindow::endCalibration(const QString &text, std::optional<bool> success)
{
    calibrating = false;
    calibButton->setEnabled(isOnline());
    setCalibStatus(text, success);
}
