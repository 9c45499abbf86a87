// Live debug frames, the LUT health check at connect and the live LUT alarm.
#include "mainwindow/MainWindow.h"

#include "mainwindow/ConnectTuning.h"

#include "common/Logger.h"
#include "mainwindow/LutHealthCheck.h"
#include "plots/RealtimePlotWidget.h"

#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>

namespace {
constexpr qint32 kInvalidPosLut = 9999999;
constexpr int kInvalidRunForAlarm = 30;
// Polls that fail in a row before the connection chip says that the sensor does not answer: one
// lost reply on a noisy line is not yet a silent sensor.
constexpr int kFailedPollsForSilence = 3;
} // namespace

void MainWindow::runLutHealthCheck()
{
    if (!client.isOpen() || deviceWaitActive())
        return;
    evaluateLutHealth(client.readLutHealth(connectTuning().lutHealthIdleSec));
}

void MainWindow::evaluateLutHealth(const LutHealth &h)
{
    if (!h.ok) {
        Logger::instance().protocolDetail(QStringLiteral("readLutHealth 跳过启动校验: %1").arg(h.message));
        setLutChip(QStringLiteral("LUT: --"), false, QStringLiteral("启动校验跳过: %1").arg(h.message));
        return;
    }

    const LutHealthReport report = checkLutHealth(h);
    const QStringList &problems = report.problems;
    const QString &summary = report.summary;
    if (problems.isEmpty()) {
        setLutChip(QStringLiteral("LUT: OK"), false, summary);
        return;
    }
    const QString problemList = QStringLiteral("• ") + problems.join(QStringLiteral("\n• "));
    setLutChip(QStringLiteral("LUT: 异常"), true, summary + QStringLiteral("\n\n问题:\n") + problemList);
    if (!lutWarningShown) {
        lutWarningShown = true;
        QMessageBox::warning(this, QStringLiteral("设备 LUT 异常"),
                             QStringLiteral("连接时检测到 LUT 表异常, 该设备 pos_lut 输出可能始终为 9999999.\n\n问题:\n%1"
                                            "\n\n摘要:\n%2\n\n请通过 \"工具 → LUT 参数...\" 恢复出厂 LUT 或重新标定.")
                                 .arg(problemList, summary));
    }
}

void MainWindow::onDebugFrameReceived(DebugFrameInfo frame)
{
    QVariantMap info;
    if (!frame.waveform.isEmpty())
        info.insert(QStringLiteral("y_max"), *std::max_element(frame.waveform.cbegin(), frame.waveform.cend()));
    info.insert(QStringLiteral("y_fit_xc"), double(frame.y_fit_xc));
    info.insert(QStringLiteral("xc"), double(frame.xc));
    info.insert(QStringLiteral("pos_lut"), int(frame.pos_lut));
    info.insert(QStringLiteral("sens"), int(frame.sens));
    info.insert(QStringLiteral("aese"), int(frame.aese));
    info.insert(QStringLiteral("status"), QString());
    plotWidget->appendFrame(frame.waveform, info);
    // A frame is an answer: after polling was paused for a transaction the poll thread starts
    // afresh and reports no recovery of its own, so a failure from before ends here.
    noteDebugPollAnswered();

    if (frame.pos_lut == kInvalidPosLut) {
        if (posLutInvalidRun < kInvalidRunForAlarm) {
            ++posLutInvalidRun;
            if (posLutInvalidRun == kInvalidRunForAlarm) {
                setLutChip(QStringLiteral("LUT: 异常"), true,
                           QStringLiteral("连续 %1 帧 pos_lut=9999999\n(LUT 越界或未标定)").arg(kInvalidRunForAlarm));
                if (!lutWarningShown) {
                    // Set before the box: frames keep arriving inside its event loop.
                    lutWarningShown = true;
                    QMessageBox::warning(
                        this, QStringLiteral("LUT 输出异常"),
                        QStringLiteral("连续 %1 帧 pos_lut 输出 9999999, 设备 LUT 可能未标定或当前测量位置已超量程.\n\n"
                                       "处理建议:\n  • 检查目标是否在标定范围内\n  • 通过 \"工具 → LUT 参数...\" "
                                       "恢复出厂 LUT 或重新标定")
                            .arg(kInvalidRunForAlarm));
                }
            }
        }
        return;
    }
    if (lutAlarmActive && posLutInvalidRun >= kInvalidRunForAlarm)
        setLutChip(QStringLiteral("LUT: 恢复"), false, QStringLiteral("pos_lut 已恢复有效"));
    posLutInvalidRun = 0;
}

void MainWindow::onDebugCommStateChanged(bool ok, QString reason)
{
    if (!(client.isOpen() && pollingWanted)) {
        debugCommFailed = false;
        return;
    }
    if (ok) {
        noteDebugPollAnswered();
        return;
    }
    debugCommFailed = true;
    if (++failedPollsInRow >= kFailedPollsForSilence)
        setSensorSilent(true);
    plotWidget->setRunning(false);
    const QString text = reason.isEmpty() ? QStringLiteral("debug数据获取失败") : reason;
    const QString kind = (text.contains(QStringLiteral("超时")) || text.contains(QLatin1String("timeout"), Qt::CaseInsensitive))
                             ? QStringLiteral("失败")
                             : QStringLiteral("异常");
    paintStatusText(QStringLiteral("串口已打开，但通信%1：%2").arg(kind, text), false);
}

void MainWindow::noteDebugPollAnswered()
{
    failedPollsInRow = 0;
    setSensorSilent(false);
    if (!debugCommFailed || !client.isOpen() || !pollingWanted)
        return;
    debugCommFailed = false;
    // A held line stays while what it tells of is still so: edits the sensor may hold, or rows
    // not read.
    if (!heldStatusLine.isEmpty() && (needsSaveBeforeClose() || !unreadParamLabels().isEmpty()))
        paintStatusText(heldStatusLine, false);
    else
        setStatusText(QStringLiteral("串口已打开：%1").arg(portName), true);
    plotWidget->setRunning(true);
}

void MainWindow::onDebugPollingAutoDisabled(QString reason)
{
    pollingWanted = false;
    debugCommFailed = false;
    plotWidget->setRunning(false);
    updateConnectionChips();
    setStatusText(reason.isEmpty() ? QStringLiteral("debug轮询已自动停止") : reason, false);
}

void MainWindow::pushThresholdsToPlot()
{
    if (!plotWidget)
        return;
    auto displayValue = [this](const QString &key) -> std::optional<double> {
        const auto it = params.constFind(key);
        if (it == params.constEnd())
            return std::nullopt;
        return it->def.toDisplayValue(it->cachedRaw).toDouble();
    };
    plotWidget->setNearFarThresholds(displayValue(QStringLiteral("near_thr")), displayValue(QStringLiteral("far_thr")));
}

void MainWindow::setLutChip(const QString &text, bool alarm, const QString &toolTip)
{
    lutChip->setText(text);
    lutChip->setToolTip(toolTip);
    lutChip->setStyleSheet(alarm ? QStringLiteral("color: #c42b1c; font-weight: 600;") : QString());
    lutAlarmActive = alarm;
}

void MainWindow::recheckLutAfterUpgrade()
{
    // What the chip said, and any run of invalid frames, was of the table before: the new one is
    // checked as at a connect, and may warn once again.
    resetLutChip();
    if (!client.isOpen())
        return;
    if (compatMode) {
        setLutChip(QStringLiteral("LUT: --"), false, QStringLiteral("LUT 已更新，旧版固件兼容模式下不做校验"));
        return;
    }
    setLutChip(QStringLiteral("LUT: --"), false, QStringLiteral("LUT 已更新，正在重新校验..."));
    QTimer::singleShot(0, this, &MainWindow::runLutHealthCheck);
}

void MainWindow::resetLutChip()
{
    posLutInvalidRun = 0;
    lutWarningShown = false;
    setLutChip(QStringLiteral("LUT: --"), false, QString());
}
