// Starting and stopping acquisition in the three modes, the paired snapshot requests with
// their self-correcting phase, pairing of streamed frames and the stream's sync watch.

#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/TgWaitCursor.h"

#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSyncMath.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>

int ThicknessGaugeDialog::pollIntervalMs() const
{
    // Spin values below 20 ms are raised to 20; without the spin box the period is 100 ms.
    return pollIntervalSpin ? qMax(pollIntervalSpin->value(), 20) : 100;
}

void ThicknessGaugeDialog::toggleAcquisition()
{
    if (acquiring) {
        stopAcquisition();
        return;
    }
    // Both links must exist and be connected; otherwise the user is only told, and nothing is
    // started.
    if (linkA && linkB && linkA->isConnected() && linkB->isConnected()) {
        startAcquisition();
        return;
    }
    QMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请先连接两个传感器。"), QMessageBox::Ok);
}

void ThicknessGaugeDialog::startAcquisition()
{
    // Pairing state, the chart, the trend feed and every counter are cleared before any link is
    // touched, so neither the new run nor a failed start shows data of the previous run.
    resetPairing();
    if (trendChart) {
        trendChart->points.clear();
        trendChart->update();
    }
    configureTrendWindow();
    trendFeed.reset();
    lastTrendPointUs = lastCsvPairUs = 0;
    pairCount = 0;
    unpairedDropCount = 0;
    unpairedUnknown = 0;
    noDataA = noDataB = false;
    // A sensor is silent from the first request on: in snapshot mode the first pair of requests
    // goes out one poll period after the start (pollSyncPair takes the time then).
    const bool snapshotCard = modeSnapshotCard && modeSnapshotCard->isChecked() &&
                              !(modePollingCard && modePollingCard->isChecked());
    // snapshotCard follows the branch order below, where polling wins when both cards are checked.
    // Snapshot mode leaves streamStartUs at 0 so that pollSyncPair stamps it on its first tick;
    // the other modes stamp it now.
    streamStartUs = snapshotCard ? 0 : clockUs();
    rateLastPairCount = rateLastCsvRows = 0;
    rateLastUs = clockUs();
    phaseOffsetMs = 0;
    syncError = false;
    closeSyncErrorBox();
    syncErrorNotified = false;
    syncMismatchSinceUs = syncRecoverSinceUs = 0;
    syncErrorText.clear();
    shownThicknessText = QStringLiteral("—");

    // The cursor covers the blocking link calls and is lifted before any message box is shown.
    TgWaitCursor cursor;
    BoolResult result = BoolResult::success();
    if (modePollingCard && modePollingCard->isChecked()) {
        const int interval = pollIntervalMs();
        // B is started only when A succeeded; on any failure the common path below calls
        // stopAcquisition, which stops both links again.
        result = linkA->startPolling(interval);
        if (result.ok)
            result = linkB->startPolling(interval);
    } else if (modeSnapshotCard && modeSnapshotCard->isChecked()) {
        // The divider keeps only the low 8 bits of the spin value; without the spin box it is 20.
        const quint8 divider = quint8(latchDividerSpin ? latchDividerSpin->value() & 0xFF : 20);
        result = linkA->startSyncSnapshot(divider);
        if (result.ok)
            result = linkB->startSyncSnapshot(divider);
        if (result.ok) {
            // The interval and divider are kept for nextPhaseOffset, which turns a frame
            // difference into a request offset. Bumping pollGeneration makes any delayed request
            // left from an earlier run do nothing.
            syncPollIntervalMs = pollIntervalMs();
            syncLatchDivider = divider;
            ++pollGeneration;
            // The timer is created on the first snapshot start and reused by later starts.
            if (!syncTimer) {
                syncTimer = new QTimer(this);
                connect(syncTimer, &QTimer::timeout, this, &ThicknessGaugeDialog::pollSyncPair);
            }
            syncTimer->start(syncPollIntervalMs);
        }
    } else {
        // Both queries are sent before either is waited on, so the two links work at the same
        // time.
        const auto handleA = linkA->queryConfig();
        const auto handleB = linkB->queryConfig();
        const BoolResult queryA = ThicknessSensorLink::waitResult(handleA);
        const BoolResult queryB = ThicknessSensorLink::waitResult(handleB);
        if (queryA.ok && queryB.ok) {
            if (includeFrameCheck)
                includeFrameCheck->setChecked(true);
            // Bit 0 (frame number) is always set, and bit 1 adds the timestamp: with the timestamp
            // checked the format is 3, otherwise 1.
            const quint8 format = quint8(1 | ((includeTimestampCheck && includeTimestampCheck->isChecked()) ? 2 : 0));
            // The cursor is lifted for the bandwidth prompt. Because a TgWaitCursor restores only
            // once, the cursor is then set and restored again by hand around the upload start.
            cursor.restore();
            // Declining the prompt returns with acquiring still false and no link started.
            if (!confirmSerialBandwidth(format))
                return;
            QApplication::setOverrideCursor(Qt::WaitCursor);
            const quint8 skipOn = quint8(skipOnSpin ? skipOnSpin->value() & 0xFF : 0);
            const quint8 skipOff = quint8(skipOffSpin ? skipOffSpin->value() & 0xFF : 0);
            // Paired from A's first frame on: B's stream may begin after A's link has parsed frames
            // that B sends too. Ended by the stop, also when a start fails.
            streamRunning = true;
            result = linkA->startActiveUpload(format, skipOn, skipOff);
            if (result.ok)
                result = linkB->startActiveUpload(format, skipOn, skipOff);
            QApplication::restoreOverrideCursor();
        } else {
            // Names the failing side or sides: both, A only or B only.
            const QString who = (!queryA.ok && !queryB.ok) ? QStringLiteral("传感器A、B")
                                : !queryA.ok               ? QStringLiteral("传感器A")
                                                           : QStringLiteral("传感器B");
            result = BoolResult::failure(
                QStringLiteral("%1配置通信失败，无法按带帧号格式启动采集。请检查串口线或转换器接触、COM口、站号和波特率；"
                               "此错误不代表设备仍在主动上发。")
                    .arg(who));
        }
    }
    cursor.restore();

    // A failure in any mode goes through stopAcquisition, so a link that did start is stopped
    // again and the frame buffers are settled before the error is shown.
    if (!result.ok) {
        stopAcquisition();
        QMessageBox::critical(this, QStringLiteral("启动失败"), result.message, QMessageBox::Ok);
        return;
    }
    // Only a full success marks the run as active, relabels the button and locks the controls.
    acquiring = true;
    startButton->setText(QStringLiteral("停止采集"));
    setControlsEnabled(false);
    saveSettings();
}

void ThicknessGaugeDialog::resetPairing()
{
    // These flags and buffers are taken under dataMutex because onReading, called from the links'
    // reading callbacks, reads them under the same lock.
    QMutexLocker lock(&dataMutex);
    hasLatestA = hasLatestB = hasPairedA = hasPairedB = false;
    streamRunning = false;
    streamStopping = false;
    frameBufferA.reset();
    frameBufferB.reset();
    lastPhaseStampA = lastPhaseStampB = 0;
}

void ThicknessGaugeDialog::stopAcquisition()
{
    trendFeed.flushToPending(); // the open bucket is not lost
    // Bumping pollGeneration turns a still-pending delayed request of pollSyncPair into a no-op.
    ++pollGeneration;
    if (syncTimer)
        syncTimer->stop();
    phaseOffsetMs = 0;
    // The stream is marked as stopping, and the send time is handed to both frame buffers, before
    // the stop commands go out.
    beginStreamStop();

    BoolResult resultA;
    BoolResult resultB;
    {
        TgWaitCursor cursor;
        // Both stop commands are issued before either is waited on.
        const auto handleA = linkA->stopAcquisition();
        const auto handleB = linkB->stopAcquisition();
        resultA = ThicknessSensorLink::waitResult(handleA);
        resultB = ThicknessSensorLink::waitResult(handleB);
    }
    // Only when both stops are confirmed does acquisition end and are the buffers settled.
    // Otherwise acquiring stays true, the button offers a retry and the controls stay locked.
    if (resultA.ok && resultB.ok) {
        acquiring = false;
        // A link that closed by itself meanwhile confirms at once: its line went away.
        const auto end = [](ThicknessSensorLink *link) {
            return link->isConnected() ? TgFrameBuffer::End::Confirmed : TgFrameBuffer::End::LineLost;
        };
        settleFrameBuffers(end(linkA), end(linkB));
        startButton->setText(QStringLiteral("开始采集"));
    } else {
        acquiring = true;
        startButton->setText(QStringLiteral("重试停止"));
    }
    setControlsEnabled(!acquiring);
}

void ThicknessGaugeDialog::beginStreamStop()
{
    QMutexLocker lock(&dataMutex);
    // Outside active-upload runs streamRunning is false and nothing is marked.
    if (!streamRunning)
        return;
    streamStopping = true;
    const qint64 now = clockUs();
    frameBufferA.stopSent(frameBufferB, now);
    frameBufferB.stopSent(frameBufferA, now);
}

void ThicknessGaugeDialog::settleFrameBuffers(TgFrameBuffer::End endA, TgFrameBuffer::End endB)
{
    int dropped = 0;
    {
        QMutexLocker lock(&dataMutex);
        // Each buffer is ended with its own way of ending and then settled against the other.
        // Every call returns the frames it dropped unpaired, and these are summed into dropped.
        dropped = frameBufferA.end(endA, frameBufferB);
        dropped += frameBufferB.end(endB, frameBufferA);
        dropped += frameBufferA.settle(frameBufferB) + frameBufferB.settle(frameBufferA);
        // A step still in doubt at the end is not vouched for: it may have been a restart.
        frameBufferA.settleDoubt();
        frameBufferB.settleDoubt();
        // Bit 0 of unpairedUnknown means A's count is in doubt and bit 1 means B's; for example,
        // only B in doubt gives 2. When neither is in doubt, the previous value is left as it was.
        if (frameBufferA.countUnknown() || frameBufferB.countUnknown())
            unpairedUnknown = (frameBufferA.countUnknown() ? 1 : 0) | (frameBufferB.countUnknown() ? 2 : 0);
        streamRunning = false;
        streamStopping = false;
    }
    unpairedDropCount += dropped;
}

void ThicknessGaugeDialog::pollSyncPair()
{
    // On the first tick of a snapshot run, the stream start is stamped here because
    // startAcquisition left it at 0.
    if (streamStartUs == 0)
        streamStartUs = clockUs();
    // A non-negative offset polls A first and a negative one polls B first; the magnitude is the
    // delay in ms before the other request. For example, an offset of -15 polls B now and A 15 ms
    // later.
    const int offset = phaseOffsetMs;
    ThicknessSensorLink *first = offset >= 0 ? linkA : linkB;
    ThicknessSensorLink *second = offset >= 0 ? linkB : linkA;
    first->requestSnapshotPoll();
    const int delay = std::abs(offset);
    if (delay == 0) {
        second->requestSnapshotPoll();
        return;
    }
    // The captured generation lets a stop, a disconnect or a new start cancel the delayed request.
    // Because the single-shot uses this dialog as its context, it also does not run once the
    // dialog is gone.
    const qint64 generation = pollGeneration;
    QTimer::singleShot(delay, this, [this, second, generation] {
        if (pollGeneration == generation)
            second->requestSnapshotPoll();
    });
}

bool ThicknessGaugeDialog::confirmSerialBandwidth(quint8 format)
{
    const auto periodA = linkA->readSamplePeriod();
    const auto periodB = linkB->readSamplePeriod();
    // If either sample period cannot be read, the check is skipped and the start goes ahead.
    if (!periodA.ok || !periodB.ok)
        return true;
    // The larger of the two period codes, clamped to 0..4, selects the period used for the
    // estimate.
    const int index = qBound(0, int(qMax(periodA.code, periodB.code)), 4);
    // Frames per second are 1e6 divided by the period in µs; for example, a 1000 µs period gives
    // 1000 frames per second.
    const double frames = 1000000.0 / samplePeriodMicros(index);
    const int bytes = ThicknessSensorLink::pushFrameLength(format);
    const int baudA = linkA->baudRate();
    const int baudB = linkB->baudRate();
    // The busier of the two lines decides; a load below 0.85 passes without asking.
    const double worst = qMax(serialLineLoad(bytes, frames, baudA), serialLineLoad(bytes, frames, baudB));
    if (worst < 0.85)
        return true;
    const QString text =
        QStringLiteral("按当前设置，主动上发需要占用约 %1% 的串口带宽：\n\n  采样周期 %2（约 %3 帧/秒）\n  每帧 %4 字节（%5）\n"
                       "  波特率 A=%6 B=%7\n\n超过约 85% 就会开始丢帧，两路帧号错开后会一直停在「等待主动流同帧」，"
                       "趋势图上一个厚度点都出不来。\n\n建议：把两台的波特率提高（如 460800），或取消勾选「获取时间戳」"
                       "（每帧少 2 字节）。\n\n仍要继续吗？")
            .arg(worst * 100.0, 0, 'f', 0)
            .arg(ThicknessSensorLink::samplePeriodText(quint8(index)))
            .arg(frames, 0, 'f', 0)
            .arg(bytes)
            .arg((format & 2) ? QStringLiteral("帧号+时间戳") : QStringLiteral("仅帧号"))
            .arg(baudA)
            .arg(baudB);
    // No is the default button, and anything but Yes cancels the start.
    return QMessageBox::warning(this, QStringLiteral("串口带宽不足"), text, QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

void ThicknessGaugeDialog::installReadingCallbacks()
{
    // Each callback passes its link as sender so that onReading can tell A from B; teardown clears
    // these callbacks again.
    for (ThicknessSensorLink *link : {linkA, linkB})
        if (link)
            link->setReadingCallback(
                [this](ThicknessSensorLink *from, const TgReading &reading) { onReading(from, reading); });
}

void ThicknessGaugeDialog::onReading(ThicknessSensorLink *link, const TgReading &reading)
{
    bool paired = false;
    int dropped = 0;
    TgPair pair;
    {
        QMutexLocker lock(&dataMutex);
        // With either link gone, the reading is dropped before it is stored.
        if (!linkA || !linkB)
            return;
        // Any reading not from linkA is treated as B's.
        const bool fromA = link == linkA;
        if (fromA) {
            latestA = reading;
            hasLatestA = true;
        } else {
            latestB = reading;
            hasLatestB = true;
        }

        // Phase tracking runs only when both links are in snapshot mode and both have delivered a
        // reading.
        const bool snapshotMode = linkA->mode() == ThicknessSensorLink::SyncSnapshot &&
                                  linkB->mode() == ThicknessSensorLink::SyncSnapshot;
        if (snapshotMode && hasLatestA && hasLatestB) {
            const auto usable = [](const TgReading &r) {
                return r.hasFrameNo && r.hasSync && r.aligned && !r.syncLost;
            };
            // The phase is corrected once per pair of new snapshots: both timestamps must differ
            // from those last used, so a fresh reading on one side only does not correct twice.
            if (usable(latestA) && usable(latestB) && latestA.timestampUs != lastPhaseStampA &&
                latestB.timestampUs != lastPhaseStampB) {
                lastPhaseStampA = latestA.timestampUs;
                lastPhaseStampB = latestB.timestampUs;
                // d is A's frame number minus B's, cast to a signed 32-bit value; for example, A
                // at 1005 and B at 1002 give 3. nextPhaseOffset combines it with the divider and
                // poll interval into the next offset.
                const qint32 d = qint32(latestA.frameNo - latestB.frameNo);
                phaseOffsetMs = nextPhaseOffset(phaseOffsetMs, d, syncLatchDivider, syncPollIntervalMs);
            }
        }

        // streamRunning keeps pairing on while a stop is under way and a link has already left
        // ActiveUpload mode.
        const bool streamMode = streamRunning || (linkA->mode() == ThicknessSensorLink::ActiveUpload &&
                                                  linkB->mode() == ThicknessSensorLink::ActiveUpload);
        // Only stream frames are paired here: they carry a frame number and no sync flag.
        if (streamMode && reading.hasFrameNo && !reading.hasSync) {
            TgFrameBuffer &own = fromA ? frameBufferA : frameBufferB;
            TgFrameBuffer &other = fromA ? frameBufferB : frameBufferA;
            ThicknessSensorLink *otherLink = fromA ? linkB : linkA;
            // The other sensor's stop is confirmed (or its line went away): all it sent has been
            // delivered.
            if (streamStopping && otherLink->mode() != ThicknessSensorLink::ActiveUpload)
                dropped += other.end(
                    otherLink->isConnected() ? TgFrameBuffer::End::Confirmed : TgFrameBuffer::End::LineLost, own);
            const quint32 n = reading.frameNo;
            // The own buffer learns of frame n, with its timestamp and line timing, before any
            // lookup, and returns the frames it dropped.
            dropped += own.noteStream(n, other, reading.timestampUs, reading.lineQuietUs, reading.framesQueuedAfter);
            // A step in doubt makes the count unknown until the other stream vouches for it.
            unpairedUnknown = (frameBufferA.countUnknown() ? 1 : 0) | (frameBufferB.countUnknown() ? 2 : 0);
            TgReading partner;
            // A partner already recorded as lost is consumed, and the other side's older lost
            // entries are discarded.
            const bool partnerLost = other.takeLost(n);
            other.forgetLostBefore(n);
            if (partnerLost) {
                // The partner left unpaired already and was decided then: nothing to wait for.
            } else if (other.take(n, &partner)) {
                own.take(n, nullptr);
                pairedA = fromA ? reading : partner;
                pairedB = fromA ? partner : reading;
                hasPairedA = hasPairedB = true;
                pair.a = pairedA;
                pair.b = pairedB;
                pair.thicknessValid = false;
                pair.thickness = 0.0;
                // No thickness is computed during a sync error or when either reading is invalid;
                // the pair is still counted and passed on, marked invalid.
                if (!syncError && pairedA.valid && pairedB.valid) {
                    pair.thicknessValid = true;
                    // Example: signs +1 and -1, base 10, A 2.0, B 1.5 and compensation 0.1 give
                    // 2.0 + 10 - 1.5 + 0.1 = 10.6.
                    pair.thickness = formulaSignA * pairedA.value + formulaBase + pairedB.value * formulaSignB +
                                     formulaCompensation;
                }
                paired = true;
            } else if (other.ended) {
                // Its partner will not come: lost when the other stream covered it.
                dropped += own.endUnpaired(n, other);
            } else {
                // Otherwise the reading waits in its own buffer for its partner.
                own.insert(n, reading);
            }
            // expire runs on every stream frame and adds the frames it drops at this reading's
            // timestamp to dropped.
            dropped += own.expire(reading.timestampUs, other);
        }
    }
    // The counters, the trend and the CSV queue are updated after dataMutex is released.
    if (dropped != 0)
        unpairedDropCount += dropped;
    if (paired) {
        ++pairCount;
        addTrendSample(pair);
        csvEnqueue(pair);
    }
}

// Runs every render tick, also while the sync-error box is open: the box is not modal for the
// event loop, so the ticks, the recovery of the thickness and the header go on behind it.
bool ThicknessGaugeDialog::detectSyncError(const TgReading *a, const TgReading *b)
{
    // Outside active-upload runs, or without frame numbers on both sides, both timers are cleared
    // and no error is reported.
    if (!acquiring || !modeActiveCard || !modeActiveCard->isChecked() || !a || !b || !a->hasFrameNo ||
        !b->hasFrameNo) {
        syncMismatchSinceUs = syncRecoverSinceUs = 0;
        return false;
    }
    // A difference beyond ±100 frames starts or continues a mismatch.
    const int diff = frameDiff16(a->frameNo, b->frameNo);
    if (std::abs(diff) > 100) {
        syncRecoverSinceUs = 0;
        const qint64 now = clockUs();
        // The first mismatching tick only shows a warning. The error is raised once the mismatch
        // has lasted 200 ms, or at once if an error is already active.
        if (syncMismatchSinceUs == 0) {
            syncMismatchSinceUs = now;
            if (!syncError) {
                setPairStatus(QStringLiteral("同步异常待确认：帧差%1").arg(diff), kTgWarn);
                return false;
            }
        }
        // Example: mismatch first seen at t, then ticks at t+100 ms return false and at t+250 ms
        // raise the error.
        if (!syncError && now - syncMismatchSinceUs < 200000)
            return false;
        syncError = true;
        syncErrorText = QStringLiteral("同步出错：帧号差过大 A:%1 B:%2 差:%3").arg(a->frameNo).arg(b->frameNo).arg(diff);
        showSyncError();
        // The box opens once per episode and never while one is already open.
        if (!syncErrorNotified && !syncErrorBoxOpen)
            openSyncErrorBox(a->frameNo, b->frameNo, diff);
        syncErrorNotified = true;
        return true;
    }
    // A tick within ±100 frames resets the mismatch timer. An active error keeps blocking the
    // thickness until frames have matched for an uninterrupted 500 ms.
    syncMismatchSinceUs = 0;
    if (!syncError) {
        syncRecoverSinceUs = 0;
        return false;
    }
    const qint64 now = clockUs();
    // The first matching tick only starts the recovery timer; a mismatch in between resets it.
    if (syncRecoverSinceUs == 0) {
        syncRecoverSinceUs = now;
        return true;
    }
    if (now - syncRecoverSinceUs < 500000)
        return true;
    // After 500 ms of matching frames the error clears, and thickness is computed again from the
    // next pairs.
    syncError = false;
    syncRecoverSinceUs = 0;
    syncErrorText.clear();
    // The episode ends; an open box stays until it is answered, and a new episode meanwhile opens
    // no second one.
    syncErrorNotified = false;
    return false;
}

void ThicknessGaugeDialog::openSyncErrorBox(quint32 frameA, quint32 frameB, int diff)
{
    auto *box = new QMessageBox(this);
    // WA_DeleteOnClose frees the box once it is answered or rejected.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("同步出错"));
    box->setText(QStringLiteral("主动上发同步帧号持续相差过大。"));
    box->setInformativeText(QStringLiteral("传感器A：%1    传感器B：%2    帧差：%3\n\n关闭主动上发，或取消并继续接收原始数据。"
                                           "同步异常期间不计算厚度；两路帧号恢复正常并稳定后自动恢复厚度计算。")
                                .arg(frameA)
                                .arg(frameB)
                                .arg(diff));
    QPushButton *stopButton = box->addButton(QStringLiteral("关闭主动上发"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    syncErrorBox = box;
    syncErrorBoxOpen = true;
    // The answer arrives later, from the event loop: the state is taken as it is then.
    connect(box, &QMessageBox::finished, this, [this, box, stopButton] {
        // Choosing stop while acquisition still runs calls stopAcquisition. syncErrorNotified is
        // set to whether the error still holds, so an ongoing episode opens no second box.
        const bool stop = box->clickedButton() == stopButton;
        syncErrorBoxOpen = false;
        syncErrorNotified = syncError;
        if (stop && acquiring)
            stopAcquisition();
    });
    // Window-modal, without a nested event loop: the render timer keeps firing.
    box->open();
}

void ThicknessGaugeDialog::closeSyncErrorBox()
{
    // Rejecting the box emits finished with no button clicked, so the handler runs without
    // stopping.
    if (syncErrorBox)
        syncErrorBox->reject();
    syncErrorBoxOpen = false;
}

void ThicknessGaugeDialog::showSyncError()
{
    // The thickness shows a dash, and the pair status shows the stored error text or a generic
    // message when none is set.
    setThicknessText(QStringLiteral("—"), kTgBad);
    setPairStatus(syncErrorText.isEmpty() ? QStringLiteral("同步出错：停止厚度计算") : syncErrorText, kTgBad);
}
