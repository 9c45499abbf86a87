// The capture session: start checks and plan, stop, finish with its summary, the rate label.
#include "capture/DataCaptureDialog.h"

#include "capture/CapturePlan.h"
#include "common/Logger.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <limits>

void DataCaptureDialog::onStartClicked()
{
    if (state != Idle)
        return;
    if (!client || !client->isOpen()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("串口未打开."));
        return;
    }
    if (!debugThread) {
        QMessageBox::critical(this, windowTitle(), QStringLiteral("内部错误: debug 线程未初始化."));
        return;
    }
    if (sessionEndClock.isValid() && sessionEndClock.elapsed() < tuning.sessionGuardMs) {
        const int wait = int(tuning.sessionGuardMs - sessionEndClock.elapsed());
        statusLabel->setText(QStringLiteral("距上次会话结束不足 %1ms, 等 %2ms 避开 stream 帧序号竞争…")
                                 .arg(tuning.sessionGuardMs)
                                 .arg(wait));
        setControlsEnabled(false);
        stopButton->setEnabled(false); // nothing to stop yet: the start is only deferred
        QTimer::singleShot(wait, this, [this] {
            setControlsEnabled(true);
            onStartClicked();
        });
        return;
    }

    const QString folder = saveDirEdit->text().trimmed();
    if (folder.isEmpty()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("请先选择保存目录."));
        return;
    }
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("无法创建保存目录."));
        return;
    }

    framesReceived = 0;
    segmentIndex = 0;
    captureClock.invalidate(); // started once the first segment streams
    captureDurationSec = 0;
    csvFiles.clear();
    csvWriteError.clear();
    // The files of the previous capture are no longer listed: nothing is offered until this one
    // has been saved whole.
    lastCaptureSaved = false;
    ++captureSerial;
    uploadButton->setEnabled(false);
    if (!isUploading())
        uploadHintLabel->setText(QStringLiteral("采集完成后可上传."));
    captureMode = modeCombo->currentData().toInt();
    highBaudLevel = highBaudCombo->currentData().toInt();
    CapturePlan plan;
    if (captureMode == FrameCountMode) {
        plan = planFrameCount(frameCountSpin->value(), tuning.framesPerSegment);
    } else if (captureMode == DurationMode) {
        const int unit = durationUnitCombo ? durationUnitCombo->currentData().toInt() : 1;
        plan = planDuration(durationSpin->value() * std::max(1, unit), highBaudLevel, tuning.framesPerSegment);
    } else {
        plan = planContinuous(tuning.framesPerSegment);
    }
    continuousMode = plan.continuous;
    durationSec = plan.durationSec;
    framesRequested = plan.framesRequested;
    partTotal = plan.partTotal;
    segmentQuota = plan.segmentQuota;
    csvRowsInFile = 0;
    csvFileIndex = 1;
    csvPath = firstCsvPath(folder);
    filterMode = filterCombo->currentData().toInt();

    QString error;
    if (!openCsv(&error)) {
        QMessageBox::critical(this, windowTitle(), QStringLiteral("无法创建 CSV 文件: %1").arg(error));
        return;
    }
    csvFiles.append(csvPath);
    currentFileLabel->setText(QStringLiteral("当前文件：%1").arg(QFileInfo(csvPath).fileName()));
    currentFileLabel->setToolTip(csvPath);

    connectDebugThread();
    framesSaved = framesSkipped = 0;
    framesLost = 0;
    framesAsked = 0;
    segmentOpen = false;
    stoppedEarly = false;
    segmentFrames = segmentLost = 0;
    crcRealignCount = stallRecoveryTotal = stallTries = 0;
    recovering = false;
    sensorMayStreamHigh = false;

    if (continuousMode) {
        progressBar->setRange(0, 0);
        countLabel->setText(QStringLiteral("已采集：0 帧 (连续分段, 点停止结束)"));
    } else if (captureMode == FrameCountMode) {
        progressBar->setRange(0, int(std::min<qint64>(framesRequested, std::numeric_limits<int>::max())));
        progressBar->setValue(0);
        countLabel->setText(QStringLiteral("已采集：0 / %1 帧").arg(framesRequested));
    } else {
        progressBar->setRange(0, durationSec);
        progressBar->setValue(0);
        countLabel->setText(QStringLiteral("已采集：0 帧 (目标 %1 秒, 分 %2 段)").arg(durationSec).arg(partTotal));
    }
    updateFilterStats();

    statusLabel->setText(QStringLiteral("正在握手 0xB020..."));
    setControlsEnabled(false);
    state = Capturing;
    emit captureStarted();

    firstSegmentPending = true;
    beginSegment(0);
}

void DataCaptureDialog::onStopClicked()
{
    if (state != Capturing)
        return;
    stoppedEarly = true;
    finishCapture(QStringLiteral("已手动停止"), true, true);
}

void DataCaptureDialog::onDurationTimeout()
{
    if (state != Capturing)
        return;
    stoppedEarly = true;
    finishCapture(QStringLiteral("采集完成 (已到设定时长)"), true, true);
}

void DataCaptureDialog::connectDebugThread()
{
    if (debugConnected || !debugThread)
        return;
    connect(debugThread, &DebugPollThread::frameReceived, this, &DataCaptureDialog::onFrameReceived);
    connect(debugThread, &DebugPollThread::communicationStateChanged, this, &DataCaptureDialog::onCommStateChanged);
    connect(debugThread, &DebugPollThread::pollingAutoDisabled, this, &DataCaptureDialog::onPollingAutoDisabled);
    debugConnected = true;
}

void DataCaptureDialog::disconnectDebugThread()
{
    if (!debugConnected || !debugThread)
        return;
    disconnect(debugThread, &DebugPollThread::frameReceived, this, &DataCaptureDialog::onFrameReceived);
    disconnect(debugThread, &DebugPollThread::communicationStateChanged, this,
               &DataCaptureDialog::onCommStateChanged);
    disconnect(debugThread, &DebugPollThread::pollingAutoDisabled, this, &DataCaptureDialog::onPollingAutoDisabled);
    debugConnected = false;
}

void DataCaptureDialog::pausePolling(unsigned long waitMs)
{
    if (!debugThread)
        return;
    debugThread->setEnabled(false);
    debugThread->waitIdle(waitMs);
    debugThread->setMode(DebugPollThread::RequestMode, tuning.requestModeTimeoutMs);
}

void DataCaptureDialog::finishCapture(const QString &message, bool success, bool notify, const QString &interruption)
{
    if (state == Idle || state == Finishing)
        return;
    state = Finishing;
    firstSegmentPending = false;
    captureDurationSec = captureClock.isValid() ? captureClock.elapsed() / 1000.0 : 0.0;

    stepTimer->stop();
    pendingStep = NoStep;
    rateTimer->stop();
    durationTimer->stop();
    bool betweenSegments = false;
    if (segmentRestartTimer && segmentRestartTimer->isActive()) {
        betweenSegments = true;
        segmentRestartTimer->stop();
    }

    pausePolling(ulong(tuning.finishPollWaitMs));
    disconnectDebugThread();

    if (client && client->isOpen()) {
        // A Stop (or the duration's end) leaves frames unread in the reader: they are not damage.
        if (!betweenSegments)
            takeStreamLosses(!stoppedEarly);
        // In a gap the sensor has ended its segment by itself and the port already runs at the
        // normal rate: nothing is sent, unless the sensor may not be back at that rate. A stream
        // still running is stopped at the high rate and then at the normal one.
        if (sensorMayStreamHigh || (!betweenSegments && !streamComplete))
            stopSensorStream();
        else if (!betweenSegments)
            client->setBaudRate(normalBaud);
    }
    sensorMayStreamHigh = false;
    // Whatever ended it, what the capture asked for and did not receive is lost.
    settleCapture(stoppedEarly);

    closeCsv();
    dropEmptyLastPart();

    const CaptureVerdict verdict = judgeCapture(message, success);

    progressBar->setRange(0, 100);
    progressBar->setValue(verdict.success ? 100 : 0);
    setControlsEnabled(true);

    state = Idle;
    recovering = false;
    reasking = false;
    stallTries = 0;
    sessionEndClock.restart();

    const QString summary = summaryText(verdict.headline);
    statusLabel->setText(summary);

    if (verdict.success && framesSaved > 0 && !csvFiles.isEmpty()) {
        lastCaptureSaved = true;
        uploadGroup->setEnabled(true);
        offerUpload();
    }

    emit captureFinished();
    showEndBox(verdict, notify, interruption, summary);
}

// One verdict for every way a capture ends. A file that could not be written whole is no saved
// capture; a capture that received no frame, or lost more than it received, failed, whatever
// ended it (a Stop and a close included: they stay the reason given); otherwise the path's own
// outcome stands.
DataCaptureDialog::CaptureVerdict DataCaptureDialog::judgeCapture(const QString &message, bool pathOk) const
{
    CaptureVerdict verdict;
    verdict.success = pathOk;
    verdict.headline = message;
    if (!csvWriteError.isEmpty()) {
        verdict.success = false;
        verdict.failure = QStringLiteral("CSV 文件写入失败: %1").arg(csvWriteError);
        if (!message.startsWith(verdict.failure))
            verdict.headline = QStringLiteral("%1, 文件不完整 (结束原因: %2)").arg(verdict.failure, message);
        Logger::instance().log(LogLevel::Error, QStringLiteral("capture: CSV write failed: %1").arg(csvWriteError));
        return verdict;
    }
    const QString shortfall = captureShortfall();
    if (!shortfall.isEmpty()) {
        verdict.success = false;
        verdict.failure = QStringLiteral("采集失败: %1").arg(shortfall);
        verdict.headline = QStringLiteral("%1 (结束原因: %2)").arg(verdict.failure, message);
        Logger::instance().log(LogLevel::Warning, QStringLiteral("capture failed: %1").arg(shortfall));
    }
    return verdict;
}

// The one box of an end: a capture cut off by the line has its own warning (led by the failure,
// when there is one), which does not block the caller (it may be the main window in the middle
// of closing the port); a failure the verdict found gets the warning box with the summary; a
// success the path asked to announce gets the information box.
void DataCaptureDialog::showEndBox(const CaptureVerdict &verdict, bool notify, const QString &interruption,
                                   const QString &summary)
{
    if (!interruption.isEmpty()) {
        // The line's own text says nothing of what the capture lost: the box adds it.
        const QString text = (verdict.failure.isEmpty() ? interruption : verdict.failure + QLatin1Char('\n') + interruption)
                             + lossNote();
        auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    } else if (!verdict.failure.isEmpty()) {
        QMessageBox::warning(this, windowTitle(), summary);
    } else if (verdict.success && notify) {
        QMessageBox::information(this, windowTitle(), summary);
    }
}

// Why a capture that ended without a fault of its own still failed: it received no frame, or it
// lost more frames than it received. Empty when it did not.
QString DataCaptureDialog::captureShortfall() const
{
    if (framesReceived == 0)
        return framesLost > 0 ? QStringLiteral("未收到任何完整帧 (丢失 %1 帧: 数据损坏或未收全)").arg(framesLost)
                              : QStringLiteral("未收到任何帧");
    if (framesLost > framesReceived)
        return QStringLiteral("丢失 %1 帧, 多于收到的 %2 帧 (数据损坏或未收全)").arg(framesLost).arg(framesReceived);
    return QString();
}

// Stops a stream the sensor may still be sending, or be stuck in, at the high rate although the
// port has gone back to the normal one, or may never have left: the stop goes out at the high
// rate, where the sensor listens while it streams, and then once more at the normal rate, where
// the port stays. With the high rate equal to the normal one a single stop goes out.
void DataCaptureDialog::stopSensorStream()
{
    const int normal = normalBaud > 0 ? normalBaud : 115200;
    const int high = baudForLevel(highBaudLevel, normal);
    if (high != normal && client->setBaudRate(high).ok)
        client->stopDebugStream(normal, tuning.stopSettleMs, tuning.stopAckTimeoutMs);
    client->setBaudRate(normal);
    client->stopDebugStream(normal, tuning.stopSettleMs, tuning.stopAckTimeoutMs);
}

QString DataCaptureDialog::readyHint() const
{
    if (csvFiles.size() > 1)
        return QStringLiteral("就绪 (共 %1 个 CSV 文件, 点上传将依次全部上报).").arg(csvFiles.size());
    return QStringLiteral("就绪. 选择场景 + 填备注后点 \"上传\".");
}

// What a capture with losses asked for and lost, as one line of its summary and of its end box;
// empty without losses.
QString DataCaptureDialog::lossNote() const
{
    if (framesLost <= 0)
        return QString();
    return QStringLiteral("\n(期间丢失 %1 帧, 共请求 %2 帧: 数据损坏或未收全, 未写入文件)").arg(framesLost).arg(framesAsked);
}

QString DataCaptureDialog::summaryText(const QString &message) const
{
    const QString elapsedText = QString::number(captureDurationSec, 'f', 1);
    QString summary;
    if (csvFiles.size() > 1) {
        QStringList lines;
        for (const QString &path : csvFiles)
            lines << QStringLiteral("  · %1").arg(QFileInfo(path).fileName());
        summary = QStringLiteral("%1. 累计 %2 帧, 用时 %3 s, 共 %4 个 CSV 文件:\n%5")
                      .arg(message, QString::number(framesReceived), elapsedText, QString::number(csvFiles.size()),
                           lines.join(QLatin1Char('\n')));
    } else {
        summary = QStringLiteral("%1. 采集 %2 帧, 用时 %3 s, 保存到: %4")
                      .arg(message, QString::number(framesReceived), elapsedText, csvPath);
    }
    summary += lossNote();
    if (crcRealignCount > 0)
        summary += QStringLiteral("\n(期间 CRC 错位重对齐 %1 次, 每次丢弃当前段错位后的剩余帧)").arg(crcRealignCount);
    if (stallRecoveryTotal > 0)
        summary += QStringLiteral("\n(期间通信中断 (got 0B) 自愈 %1 次: 等固件看门狗自恢复后重启会话续采)")
                       .arg(stallRecoveryTotal);
    return summary;
}

void DataCaptureDialog::updateRateLabel()
{
    const double elapsed = captureClock.isValid() ? captureClock.elapsed() / 1000.0 : 0.0;
    const int instant = (segmentFrames - rateTickFrames) * 2;
    rateTickFrames = segmentFrames;
    const double average = elapsed > 0 ? double(framesReceived) / elapsed : 0.0;
    rateLabel->setText(QStringLiteral("帧率：%1 fps (瞬时 %2 fps)  用时：%3 s")
                           .arg(QString::number(average, 'f', 1))
                           .arg(QString::number(double(instant), 'f', 1))
                           .arg(QString::number(elapsed, 'f', 1)));
    if (captureMode == DurationMode)
        progressBar->setValue(std::min(int(elapsed), durationSec));
}
