// Stream segments: starting one (with the recovery when the sensor does not answer), the frame
// handler with its filter, the guard gap between segments, CRC realignment and stall recovery.
#include "capture/DataCaptureDialog.h"

#include "capture/CaptureFrameFilter.h"
#include "capture/CapturePlan.h"
#include "common/Logger.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
CapturePlan currentPlan(bool continuous, qint64 framesRequested, int partTotal)
{
    CapturePlan plan;
    plan.continuous = continuous;
    plan.framesRequested = framesRequested;
    plan.partTotal = partTotal;
    return plan;
}
} // namespace

bool DataCaptureDialog::moreSegmentsPlanned() const
{
    return continuousMode || (partTotal > 1 && segmentIndex + 1 < partTotal);
}

DataCaptureDialog::SegmentStart DataCaptureDialog::startSegment(int index)
{
    const bool restart = recovering || reasking;
    if (!restart) {
        segmentQuota = segmentQuotaFor(currentPlan(continuousMode, framesRequested, partTotal), index,
                                       tuning.framesPerSegment);
        segmentOpen = true;
        segmentFrames = 0;
        segmentLost = 0;
        segmentReasks = 0;
        rateTickFrames = 0;
    }
    // A segment started again (after a stall, or a stream that ended short) asks only for the
    // frames it still misses.
    streamRequest = std::clamp(segmentQuota - segmentFrames - segmentLost, 1, 65535);
    streamFrames = 0;
    streamTimeouts = 0;
    streamLostCounted = 0;
    streamComplete = false;
    lastStartError.clear();
    if (!client || !client->isOpen()) {
        lastStartError = QStringLiteral("串口未打开");
        return SegmentFailed;
    }

    const DebugStreamStartResult r = client->startDebugStream(
        quint16(streamRequest), quint8(highBaudLevel), tuning.streamSettleMs, tuning.streamAckTimeoutMs);
    if (r.ok) {
        streamRunning(r);
        return SegmentStarted;
    }
    // Without an answer the sensor may still have started (a lost acknowledgement) or still send
    // an older stream: until a start succeeds, an end of the capture stops it at the high rate.
    sensorMayStreamHigh = true;
    if (index > 0 && !restart) {
        lastStartError = r.message;
        return SegmentFailed;
    }
    // The sensor may still be sending an older stream at the high rate: let it run out, then try
    // again. The steps run from the event loop, one blocking call set at a time.
    const int normal = normalBaud > 0 ? normalBaud : 115200;
    statusLabel->setText(QStringLiteral("0xB020 未应答 (%1), 正在等待设备上一段流结束…").arg(r.message));
    scheduleStep(baudForLevel(highBaudLevel, normal) != normal ? StepToggleDrain : StepDrainRetry);
    return SegmentRecovering;
}

void DataCaptureDialog::streamRunning(const DebugStreamStartResult &r)
{
    normalBaud = r.oldBaud;
    highBaud = r.newBaud;
    sensorMayStreamHigh = false; // the port runs at the sensor's rate: a plain stop reaches it
    segmentClock.restart();
    if (debugThread) {
        debugThread->setMode(DebugPollThread::StreamMode, tuning.streamReadTimeoutMs);
        debugThread->setEnabled(true);
    }
}

void DataCaptureDialog::scheduleStep(PendingStep step)
{
    pendingStep = step;
    stepTimer->start();
}

// One step of a start recovery or a realignment. A Stop, a close or a closed port handled since
// the last step has already finished the capture (and stopped the stream, restoring the normal
// rate): then nothing more is done.
void DataCaptureDialog::runPendingStep()
{
    const PendingStep step = pendingStep;
    pendingStep = NoStep;
    if (state != Capturing || step == NoStep)
        return;
    const bool open = client && client->isOpen();
    if (step == StepRealign) {
        if (open) {
            client->drain(tuning.realignDrainIdleMs, tuning.realignDrainTotalMs);
            client->setBaudRate(normalBaud);
        }
        completeArm();
        return;
    }
    if (!open) {
        lastStartError = QStringLiteral("串口未打开");
        segmentStartFailed();
        return;
    }

    const int normal = normalBaud > 0 ? normalBaud : 115200;
    const quint16 frames = quint16(streamRequest);
    auto retry = [&] {
        return client->startDebugStream(frames, quint8(highBaudLevel), tuning.streamSettleMs,
                                        tuning.streamAckTimeoutMs);
    };
    DebugStreamStartResult r;
    switch (step) {
    case StepToggleDrain:
        client->setBaudRate(baudForLevel(highBaudLevel, normal));
        client->drain(tuning.highDrainIdleMs, tuning.highDrainTotalMs);
        scheduleStep(StepNormalRetry);
        return;
    case StepNormalRetry:
        client->setBaudRate(normal);
        client->drain(tuning.normalDrainIdleMs, tuning.normalDrainTotalMs);
        r = retry();
        if (!r.ok) {
            scheduleStep(StepDrainRetry);
            return;
        }
        break;
    default: // StepDrainRetry
        client->drain(tuning.highDrainIdleMs, tuning.highDrainTotalMs);
        r = retry();
        if (!r.ok) {
            lastStartError = r.message;
            segmentStartFailed();
            return;
        }
        break;
    }
    streamRunning(r);
    segmentStarted();
}

// Starts segment `index`; its outcome, now or after the recovery steps, goes to segmentStarted
// or segmentStartFailed.
void DataCaptureDialog::beginSegment(int index)
{
    switch (startSegment(index)) {
    case SegmentStarted:
        segmentStarted();
        break;
    case SegmentFailed:
        segmentStartFailed();
        break;
    case SegmentRecovering:
        break;
    }
}

void DataCaptureDialog::segmentStarted()
{
    if (firstSegmentPending) {
        firstSegmentPending = false;
        captureClock.restart();
        rateTimer->start();
        if (captureMode == DurationMode && partTotal == 1)
            durationTimer->start(durationSec * 1000);
        if (partTotal <= 1 && !continuousMode)
            statusLabel->setText(QStringLiteral("采集中... (baud %1 → %2)").arg(normalBaud).arg(highBaud));
        else
            statusLabel->setText(
                QStringLiteral("采集中%1 (baud %2 → %3)…").arg(partSuffix(0)).arg(normalBaud).arg(highBaud));
        return;
    }
    if (recovering)
        statusLabel->setText(QStringLiteral("片段 %1 会话已重启, 续采中 (baud %2 → %3)…")
                                 .arg(segmentIndex + 1)
                                 .arg(normalBaud)
                                 .arg(highBaud));
    else if (reasking)
        statusLabel->setText(QStringLiteral("片段 %1 补采缺失的 %2 帧 (第 %3/%4 次, baud %5 → %6)…")
                                 .arg(segmentIndex + 1)
                                 .arg(streamRequest)
                                 .arg(segmentReasks)
                                 .arg(tuning.missingReasks)
                                 .arg(normalBaud)
                                 .arg(highBaud));
    else
        statusLabel->setText(
            QStringLiteral("采集中%1 (baud %2 → %3)…").arg(partSuffix(segmentIndex)).arg(normalBaud).arg(highBaud));
}

void DataCaptureDialog::segmentStartFailed()
{
    const QString reason = lastStartError.isEmpty() ? QStringLiteral("0xB020 握手未应答") : lastStartError;
    if (firstSegmentPending) {
        firstSegmentPending = false;
        disconnectDebugThread();
        // The sensor may have started after all, or still send an older stream at the high rate.
        if (client && client->isOpen() && sensorMayStreamHigh)
            stopSensorStream();
        sensorMayStreamHigh = false;
        closeCsv();
        state = Idle;
        setControlsEnabled(true);
        statusLabel->setText(QStringLiteral("启动失败: %1").arg(reason));
        emit captureFinished();
        QMessageBox::critical(this, windowTitle(), QStringLiteral("启动数据采集失败: %1").arg(reason));
        return;
    }
    if (reasking) {
        // The sensor answers no new start after its stream ended short: it may be stuck in that
        // stream at the high rate. That is a stall.
        reasking = false;
        recovering = true;
        Logger::instance().log(LogLevel::Warning, QStringLiteral("补采未应答, 进入段自愈 (片段 %1): %2")
                                                      .arg(QString::number(segmentIndex + 1), reason));
    }
    if (recovering && stallTries < tuning.stallTries) {
        scheduleStallRecovery();
    } else if (recovering) {
        recovering = false;
        finishCapture(QStringLiteral("第 %1 段通信中断, 自愈 %2 次仍无响应 (%3), 已收尾保留已采数据; 设备可能需断电重启")
                          .arg(QString::number(segmentIndex + 1), QString::number(stallRecoveryTotal), reason),
                      true, false);
    } else {
        finishCapture(QStringLiteral("第 %1 段启动失败 (%2), 已收尾").arg(QString::number(segmentIndex + 1), reason),
                      false, true);
    }
}

void DataCaptureDialog::onFrameReceived(DebugFrameInfo frame)
{
    if (state != Capturing || !csvFile.isOpen())
        return;
    // Between segments no stream runs: a frame still queued from the last one is not counted
    // against the next segment's quota.
    if (betweenStreams())
        return;

    ++segmentFrames;
    ++streamFrames;
    ++framesReceived;
    streamTimeouts = 0;
    if (recovering && streamFrames >= tuning.recoveryConfirmFrames) {
        recovering = false;
        stallTries = 0;
        statusLabel->setText(QStringLiteral("片段 %1 已自动恢复, 继续采集中…").arg(segmentIndex + 1));
    }

    if (captureKeepsFrame(filterMode, frame)) {
        writeCsvRow(frame);
        ++framesSaved;
        ++csvRowsInFile;
        if (csvWriteError.isEmpty() && csvRowsInFile >= tuning.rowsPerFile) {
            QString error;
            if (!rollCsv(&error)) {
                finishCapture(QStringLiteral("CSV 文件滚动失败: %1").arg(error), true, false);
                return;
            }
        }
        if (!csvWriteError.isEmpty()) {
            finishCapture(QStringLiteral("CSV 文件写入失败: %1").arg(csvWriteError), false, false);
            return;
        }
    } else {
        ++framesSkipped;
    }

    showProgressLabels();

    if (segmentFrames + segmentLost < segmentQuota)
        return;
    streamComplete = true; // every frame asked for came
    completeSegment();
}

void DataCaptureDialog::completeSegment()
{
    settleSegment(false);
    if (recovering) {
        recovering = false;
        stallTries = 0;
    }
    reasking = false;
    if (moreSegmentsPlanned()) {
        armNextSegment(false, QStringLiteral("片段 %1 完成, 等待 %2ms 守护后继续…")
                                  .arg(segmentIndex + 1)
                                  .arg(tuning.guardGapMs));
        return;
    }
    const QString message = (captureMode == DurationMode && partTotal > 1)
                                ? QStringLiteral("采集完成 (共 %1 段)").arg(partTotal)
                                : QStringLiteral("采集完成");
    finishCapture(message, true, true);
}

void DataCaptureDialog::showProgressLabels()
{
    if (continuousMode) {
        countLabel->setText(QStringLiteral("已采集：%1 帧%2").arg(framesReceived).arg(partSuffix(segmentIndex)));
    } else if (captureMode == FrameCountMode) {
        progressBar->setValue(int(std::min<qint64>(framesReceived, std::numeric_limits<int>::max())));
        if (partTotal <= 1)
            countLabel->setText(QStringLiteral("已采集：%1 / %2 帧").arg(segmentFrames).arg(segmentQuota));
        else
            countLabel->setText(QStringLiteral("已采集：%1 / %2 帧%3")
                                    .arg(framesReceived)
                                    .arg(framesRequested)
                                    .arg(partSuffix(segmentIndex)));
    } else if (partTotal <= 1) {
        countLabel->setText(QStringLiteral("已采集：%1 帧").arg(framesReceived));
    } else {
        countLabel->setText(QStringLiteral("已采集：%1 帧%2").arg(framesReceived).arg(partSuffix(segmentIndex)));
    }
    updateFilterStats();
}

void DataCaptureDialog::ensureRestartTimer()
{
    if (segmentRestartTimer)
        return;
    segmentRestartTimer = new QTimer(this);
    segmentRestartTimer->setSingleShot(true);
    connect(segmentRestartTimer, &QTimer::timeout, this, &DataCaptureDialog::resumeNextSegment);
}

void DataCaptureDialog::armNextSegment(bool realign, const QString &status)
{
    // The segment is over: a stall episode in it ends with it.
    recovering = false;
    reasking = false;
    stallTries = 0;
    pausePolling(ulong(tuning.pollPauseWaitMs));
    pendingStatus = status;
    if (realign && client && client->isOpen()) {
        // The drain runs as the next step, so the text shows and a Stop in between is obeyed.
        statusLabel->setText(QStringLiteral("CRC 错位, 正在等设备发完当前段并重新对齐…"));
        scheduleStep(StepRealign);
        return;
    }
    if (client && client->isOpen())
        client->setBaudRate(normalBaud);
    completeArm();
}

void DataCaptureDialog::completeArm()
{
    ++segmentIndex;
    statusLabel->setText(pendingStatus);
    ensureRestartTimer();
    segmentRestartTimer->start(tuning.guardGapMs);
}

void DataCaptureDialog::resumeNextSegment()
{
    if (state != Capturing)
        return;
    if (!csvFile.isOpen()) {
        finishCapture(QStringLiteral("内部错误: 续段时 CSV 未打开, 已收尾保留已采数据"), true, false);
        return;
    }
    beginSegment(segmentIndex);
}

bool DataCaptureDialog::betweenStreams() const
{
    return (segmentRestartTimer && segmentRestartTimer->isActive()) || stepTimer->isActive();
}

void DataCaptureDialog::onCommStateChanged(bool ok, QString reason)
{
    // A report of the last stream that was queued before it was paused changes nothing.
    if (state != Capturing || betweenStreams())
        return;
    if (!ok && reason.endsWith(streamEndedText())) {
        onStreamRanItsCourse();
        return;
    }
    if (ok || !reason.contains(QStringLiteral("流式 debug 帧超时")))
        streamTimeouts = 0;
    else
        ++streamTimeouts;
    // The stream delivered frames and has been silent since its time on the line ran out: the
    // sensor has finished it and left frames out. (A stream silent from its start is a stall.)
    if (streamFrames > 0 && streamTimeouts >= tuning.streamEndTimeouts && streamOverdue()) {
        onStreamEndedShort();
        return;
    }
    statusLabel->setText(ok ? QStringLiteral("采集中...") : QStringLiteral("通信异常: %1").arg(reason));
}

bool DataCaptureDialog::takeStreamLosses(bool withHeldBytes)
{
    if (!client || !client->isOpen())
        return false;
    const DebugStreamProgress progress = client->debugStreamProgress();
    const int known = withHeldBytes ? progress.lost : progress.passedOver;
    const int lost = std::max(0, known - streamLostCounted);
    streamLostCounted = std::max(streamLostCounted, known);
    segmentLost += lost;
    return progress.complete();
}

void DataCaptureDialog::settleSegment(bool cutByUser)
{
    if (!segmentOpen)
        return;
    segmentOpen = false;
    const int asked = cutByUser ? std::min(segmentQuota, segmentFrames + segmentLost) : segmentQuota;
    segmentLost = std::max(0, asked - segmentFrames);
    framesAsked += asked;
    framesLost = std::max<qint64>(0, framesAsked - framesReceived);
}

void DataCaptureDialog::settleCapture(bool cutByUser)
{
    settleSegment(cutByUser);
    if (!cutByUser && !continuousMode)
        framesAsked = std::max(framesAsked, framesRequested);
    framesLost = std::max<qint64>(0, framesAsked - framesReceived);
}

void DataCaptureDialog::onStreamRanItsCourse()
{
    pausePolling(ulong(tuning.pollPauseWaitMs));
    takeStreamLosses();
    streamComplete = true;
    completeSegment();
}

bool DataCaptureDialog::streamOverdue() const
{
    if (!segmentClock.isValid())
        return false;
    return segmentClock.elapsed() >= streamLineMs(streamRequest, highBaud) + tuning.streamReadTimeoutMs;
}

void DataCaptureDialog::onStreamEndedShort()
{
    pausePolling(ulong(tuning.pollPauseWaitMs));
    takeStreamLosses();
    // The sensor has ended the stream, and with it a stall episode: the restart was answered.
    recovering = false;
    stallTries = 0;
    const int missing = segmentQuota - segmentFrames - segmentLost;
    if (missing <= 0 || segmentReasks >= tuning.missingReasks) {
        // Asked often enough: what is still missing is lost, and the capture goes on.
        streamComplete = true;
        completeSegment();
        return;
    }
    ++segmentReasks;
    reasking = true;
    // Most likely the sensor is back at its normal rate; if it hangs in the stream after all, an
    // end from here stops it at the high rate too.
    sensorMayStreamHigh = true;
    if (client && client->isOpen())
        client->setBaudRate(normalBaud);
    Logger::instance().log(LogLevel::Warning, QStringLiteral("stream ended short (片段 %1): %2 of %3 frames missing, asking again (%4/%5)")
                                                  .arg(segmentIndex + 1)
                                                  .arg(missing)
                                                  .arg(segmentQuota)
                                                  .arg(segmentReasks)
                                                  .arg(tuning.missingReasks));
    statusLabel->setText(QStringLiteral("片段 %1 的流提前结束, 缺 %2 帧, 等待 %3ms 后补采…")
                             .arg(segmentIndex + 1)
                             .arg(missing)
                             .arg(tuning.guardGapMs));
    ensureRestartTimer();
    segmentRestartTimer->start(tuning.guardGapMs);
}

void DataCaptureDialog::onPollingAutoDisabled(QString reason)
{
    if (state != Capturing || betweenStreams())
        return;
    const QString text = reason.isEmpty() ? QStringLiteral("debug 轮询连续失败") : reason;

    // Whatever the last error, a stream whose bytes have all come has run its course: the
    // segment is done, short or not.
    if (takeStreamLosses() || segmentFrames + segmentLost >= segmentQuota) {
        streamComplete = true;
        completeSegment();
        return;
    }

    if (text.contains(QStringLiteral("CRC"))) {
        ++crcRealignCount;
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("流式 CRC 错位 (累计 %1 次): %2").arg(crcRealignCount).arg(text));
        if (moreSegmentsPlanned()) {
            // The rest of the broken segment is drained, not fetched again: it counts as lost.
            settleSegment(false);
            armNextSegment(true, QStringLiteral("片段 %1 CRC 错位, 已保留有效帧, 重新对齐后继续 (累计错位 %2 次)…")
                                     .arg(segmentIndex + 1)
                                     .arg(crcRealignCount));
        } else {
            // The rest of the last segment is lost as well (the end counts it, and the verdict
            // judges it).
            finishCapture(QStringLiteral("采集结束 (本段 CRC 错位提前收尾, 已保留有效帧; 累计错位 %1 次)")
                              .arg(crcRealignCount),
                          true, false);
        }
        return;
    }

    // The stream stalled: the sensor may be stuck in it at the high rate.
    sensorMayStreamHigh = true;
    if (client && client->isOpen() && stallTries < tuning.stallTries) {
        recovering = true;
        reasking = false; // a new start for missing frames that then sent nothing is a stall too
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("流超时/got 0B, 进入段自愈 (片段 %1): %2").arg(segmentIndex + 1).arg(text));
        scheduleStallRecovery();
        return;
    }

    endInterrupted(text);
}

void DataCaptureDialog::onPortClosed()
{
    if (state == Capturing)
        endInterrupted(QStringLiteral("串口已关闭"));
}

// The capture cannot go on (the stream stalled for good, or the port is gone): it ends as
// interrupted, keeping its files, and its warning box says so (see showEndBox).
void DataCaptureDialog::endInterrupted(const QString &text)
{
    recovering = false;
    const QString healed = stallRecoveryTotal > 0
                               ? QStringLiteral(" (已自愈 %1 次仍失败, 设备可能需断电重启)").arg(stallRecoveryTotal)
                               : QString();
    const QString retried = stallRecoveryTotal > 0
                                ? QStringLiteral("已尝试自动重连 %1 次未成功，设备可能需断电重启。\n").arg(stallRecoveryTotal)
                                : QString();
    finishCapture(QStringLiteral("通信中断，采集已停止：%1%2").arg(text, healed), true, false,
                  QStringLiteral("采集中断：%1\n%2波特率已恢复，可重新开始采集。").arg(text, retried));
}

void DataCaptureDialog::scheduleStallRecovery()
{
    ++stallTries;
    ++stallRecoveryTotal;
    pausePolling(ulong(tuning.pollPauseWaitMs));
    if (client && client->isOpen())
        client->setBaudRate(normalBaud);
    const qint64 since = segmentClock.isValid() ? segmentClock.elapsed() : -1;
    const int wait = stallWaitMs(stallTries, segmentQuota, since, tuning);
    statusLabel->setText(QStringLiteral("片段 %1 通信中断 (got 0B), 等设备自恢复后重启续采 (尝试 %2/%3, 约 %4s)…")
                             .arg(segmentIndex + 1)
                             .arg(stallTries)
                             .arg(tuning.stallTries)
                             .arg((wait + 999) / 1000));
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("stream stall recovery #%1 (try %2/%3): wait %4ms sinceArm %5ms")
                               .arg(stallRecoveryTotal)
                               .arg(stallTries)
                               .arg(tuning.stallTries)
                               .arg(wait)
                               .arg(since));
    ensureRestartTimer();
    segmentRestartTimer->start(wait);
}
