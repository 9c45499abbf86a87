// Monitor window: laser, key lock, zero and threshold actions.
#include "capture/MonitorWindow.h"

#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"

#include <QMessageBox>
#include <QTimer>

namespace {

// kRuntimeDetail is appended to the result for laser and key lock, which are runtime settings.
// kCacheDetail is appended for zero and thresholds, which are written to the parameter cache and
// need a download to reach Flash.
const char *const kRuntimeDetail = "（运行时状态，断电后恢复默认）";
const char *const kCacheDetail =
    "已写入参数缓存区，需到「参数」页点「下载」才会保存到 Flash，否则断电后会还原。";

// Needed because the detail constants are plain UTF-8 byte strings rather than QStringLiteral.
QString utf8(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

// Pauses polling around one command. The timer is stopped and pollInFlight cleared before
// client->drain and the action run. startPolling(true) is then queued 120 ms later, on success and
// failure alike. With no open port it warns and returns a failure without touching polling.
BoolResult MonitorWindow::runAction(const QString &name, const std::function<BoolResult()> &action,
                                    const QString &detail)
{
    Logger &log = Logger::instance();
    if (!client || !client->isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法执行"), QStringLiteral("请先打开串口。"));
        log.protocolDetail(QStringLiteral("monitor action skipped name=%1 reason=port not open").arg(name));
        return BoolResult::failure(QStringLiteral("串口未打开"));
    }
    log.protocolDetail(QStringLiteral("monitor action begin name=%1").arg(name));
    pollTimer->stop();
    pollInFlight = false;
    client->drain(40, 300);

    const BoolResult result = action();
    QTimer::singleShot(120, this, [this] { startPolling(true); });

    if (result.ok) {
        setStatusLine(detail.isEmpty() ? QStringLiteral("%1命令已发送。").arg(name)
                                       : QStringLiteral("%1命令已发送。%2").arg(name, detail),
                      true);
        log.log(LogLevel::Info, QStringLiteral("%1命令已发送").arg(name));
    } else {
        // The box first: polls resume while it is open, and the failure line set after it stays
        // readable until the next poll.
        QMessageBox::warning(this, name + QStringLiteral("失败"), result.message);
        setStatusLine(QStringLiteral("%1失败：%2").arg(name, result.message), false);
        log.log(LogLevel::Warning, QStringLiteral("%1失败").arg(name));
        log.protocolDetail(QStringLiteral("monitor action failed name=%1 reason=%2").arg(name, result.message));
    }
    return result;
}

void MonitorWindow::onLaserToggleClicked(bool checked)
{
    const BoolResult result = runAction(
        QStringLiteral("激光控制"), [this, checked] { return client->setLaserEnabled(checked, 250); },
        utf8(kRuntimeDetail));
    // The new state is kept only when the device accepted the command. On failure,
    // refreshToggleButtons returns the button to the last known state.
    if (result.ok)
        laserState = checked;
    refreshToggleButtons();
}

void MonitorWindow::onKeyToggleClicked(bool checked)
{
    const BoolResult result = runAction(
        QStringLiteral("键锁控制"), [this, checked] { return client->setKeyLockEnabled(checked, 250); },
        utf8(kRuntimeDetail));
    if (result.ok)
        keyLockState = checked;
    refreshToggleButtons();
}

void MonitorWindow::onZeroSetClicked()
{
    runZeroAction(QStringLiteral("归零设定"), true);
}

void MonitorWindow::onZeroClearClicked()
{
    runZeroAction(QStringLiteral("取消归零"), false);
}

// Both zero buttons share this path. changedParamCache is set and zero_display re-read inside the
// action, so the read runs while polling is still paused.
void MonitorWindow::runZeroAction(const QString &name, bool enable)
{
    runAction(
        name,
        [this, enable] {
            const BoolResult result = client->setZeroEnabled(enable, 250);
            if (result.ok) {
                changedParamCache = true;
                refreshZeroDisplay();
            }
            return result;
        },
        utf8(kCacheDetail));
}

BoolResult MonitorWindow::refreshZeroDisplay()
{
    // With no host there is nothing to re-read, and that counts as success.
    if (!host.readParamByKey)
        return BoolResult::success();
    return host.readParamByKey(QStringLiteral("zero_display"), true, 250, 3);
}

void MonitorWindow::reloadParams()
{
    // false: the values just read are not taken as the Flash baseline, because the cache change is
    // still unsaved.
    if (host.readAllParams)
        host.readAllParams(false, 250, 3);
}

void MonitorWindow::requestSetThreshold(const QString &label, int code)
{
    if (!client || !client->isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法执行"), QStringLiteral("请先打开串口。"));
        return;
    }
    // The judgement is read first. A reply whose test-valid flag is clear stops the request before
    // any threshold command is sent. A failed read (ok false) does not stop it, and the command is
    // still sent.
    const JudgeValue judge = client->readJudgeValue(150, 2);
    if (judge.ok && !judge.testValid) {
        QMessageBox::warning(this, QStringLiteral("%1校准失败").arg(label), QStringLiteral("超出量程，校准失败"));
        setStatusLine(QStringLiteral("%1校准失败：超出量程").arg(label), false);
        Logger::instance().log(LogLevel::Warning, QStringLiteral("%1校准失败 超出量程 judge=0x%2")
                                                      .arg(label)
                                                      .arg(judge.raw, 4, 16, QLatin1Char('0')));
        return;
    }
    const BoolResult result = runAction(
        QStringLiteral("设置%1").arg(label),
        [this, code] { return client->sendActionCommand(quint16(code), 250); }, utf8(kCacheDetail));
    // Only an accepted command marks the cache as changed, which the close question checks, and
    // reloads all parameters.
    if (result.ok) {
        changedParamCache = true;
        reloadParams();
    }
}
