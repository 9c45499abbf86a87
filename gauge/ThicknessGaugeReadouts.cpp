// The render tick: sensor readouts, the thickness figure with its pair status, statistics,
// the rate line and the pairs of the polling modes for the trend and the CSV file.

#include "gauge/ThicknessGaugeDialog.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgCsvRecorder.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSyncMath.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QMutexLocker>
#include <QLocale>

namespace {

// Sets the referenced flag on construction and clears it on destruction, so every return path out
// of `renderTick` resets `rendering`. It clears rather than restores the flag, which is correct
// because it is only constructed while the flag is false.
class RenderGuard
{
public:
    explicit RenderGuard(bool &flag) : flag(flag) { flag = true; }
    ~RenderGuard() { flag = false; }

private:
    bool &flag;
};

const QString kChipStyle = QStringLiteral("color:%1; font-size:11px; font-family:%2; background:transparent;");
const QString kDetailStyle = QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;");

} // namespace

// A call that arrives while a tick is still running returns at once instead of nesting.
void ThicknessGaugeDialog::renderTick()
{
    if (rendering)
        return;
    RenderGuard guard(rendering);

    drainTrendPoints();
    updateRateLine();
    // Connection chips are redrawn only when a link's connected state differs from what the chips
    // last showed (`chipsShowA`/`chipsShowB`), not on every tick.
    if ((linkA && linkA->isConnected()) != chipsShowA || (linkB && linkB->isConnected()) != chipsShowB)
        updateConnectionChips();

    const bool activeMode = modeActiveCard && modeActiveCard->isChecked();
    const bool snapshotMode = modeSnapshotCard && modeSnapshotCard->isChecked();

    bool haveA = false;
    bool haveB = false;
    bool haveDA = false;
    bool haveDB = false;
    TgReading copyA;
    TgReading copyB;
    TgReading dA;
    TgReading dB;
    // The shared readings are copied under `dataMutex`, so the rest of the tick works on one
    // consistent snapshot without holding the lock. In active mode the pair to show comes from
    // `pairedA`/`pairedB`; in the polling modes it is simply the latest reading of each sensor.
    int dividerCopy = 20;
    {
        QMutexLocker lock(&dataMutex);
        haveA = hasLatestA;
        haveB = hasLatestB;
        copyA = latestA;
        copyB = latestB;
        if (activeMode) {
            haveDA = hasPairedA;
            haveDB = hasPairedB;
            dA = pairedA;
            dB = pairedB;
        } else {
            haveDA = haveA;
            haveDB = haveB;
            dA = latestA;
            dB = latestB;
        }
    }
    dividerCopy = syncLatchDivider;

    // The sensor cards always show each sensor's latest reading, even in active mode where the
    // thickness uses the paired frames.
    renderSensor(readoutA, haveA ? &copyA : nullptr);
    renderSensor(readoutB, haveB ? &copyB : nullptr);

    // A sensor that has sent nothing since the start, while the other streamed for a few seconds
    // (or, when neither sent anything, for a few seconds of the window's clock).
    if (acquiring && streamStartUs > 0) {
        // A sensor counts as silent once it has no reading and `kNoDataUs` has passed since
        // `streamStartUs`. That time is measured by the other sensor's last timestamp if it has
        // one, otherwise by the clock. For example, if B's last reading is stamped exactly
        // `kNoDataUs` after the start and A has none, A is marked. The OR keeps
        // `noDataA`/`noDataB` set once raised.
        const auto silentSinceStart = [this](bool have, bool haveOther, const TgReading &other) {
            const qint64 reference = haveOther ? other.timestampUs : clockUs();
            return !have && reference - streamStartUs >= kNoDataUs;
        };
        noDataA = noDataA || silentSinceStart(haveA, haveB, copyB);
        noDataB = noDataB || silentSinceStart(haveB, haveA, copyA);
    }
    // The no-data display applies only while a sensor still has no reading; a later reading
    // replaces it even though the flag stays set.
    const bool noReadingA = noDataA && !haveA;
    const bool noReadingB = noDataB && !haveB;
    if (noReadingA)
        markNoDataReadout(readoutA);
    if (noReadingB)
        markNoDataReadout(readoutB);

    // A sensor whose link closed (its port went away, or the links were closed) shows its last
    // reading as an old one, not as a live "OK", whether or not an acquisition still runs; while
    // acquiring, so does a sensor whose last reading is older than the staleness limit.
    const qint64 staleUs = qint64(staleLimitMs(!activeMode, pollIntervalMs())) * 1000;
    const qint64 nowTick = clockUs();
    // `linkSeen` latches true after a link has once been connected. A link that never connected is
    // therefore not reported as lost.
    linkSeenA = linkSeenA || (linkA && linkA->isConnected());
    linkSeenB = linkSeenB || (linkB && linkB->isConnected());
    // A sensor counts as lost only if it has a reading, its link was once seen connected, and the
    // link is now disconnected. Lost takes precedence over the timeout mark.
    const bool lostA = haveA && linkSeenA && linkA && !linkA->isConnected();
    const bool lostB = haveB && linkSeenB && linkB && !linkB->isConnected();
    if (lostA)
        markStaleReadout(readoutA, QStringLiteral("断开"), QStringLiteral("串口已断开 · 最后读数"));
    else if (acquiring && haveA && nowTick - copyA.timestampUs > staleUs)
        markStaleReadout(readoutA, QStringLiteral("超时"), QStringLiteral("数据超时 · 最后读数"));
    if (lostB)
        markStaleReadout(readoutB, QStringLiteral("断开"), QStringLiteral("串口已断开 · 最后读数"));
    else if (acquiring && haveB && nowTick - copyB.timestampUs > staleUs)
        markStaleReadout(readoutB, QStringLiteral("超时"), QStringLiteral("数据超时 · 最后读数"));

    // Statistics are recomputed on every tenth tick that has a chart, which keeps `stats()` off
    // most ticks.
    if (trendChart) {
        ++renderTickCount;
        if (renderTickCount % 10 == 0 && statsLabel) {
            const TgTrendStats stats = trendChart->stats();
            if (stats.hasValues)
                statsLabel->setText(QStringLiteral("MIN %1    MAX %2    σ %3")
                                        .arg(stats.min, 0, 'f', 4)
                                        .arg(stats.max, 0, 'f', 4)
                                        .arg(stats.sigma, 0, 'f', 4));
            else
                statsLabel->setText(QStringLiteral("MIN —    MAX —    σ —"));
        }
    }

    // The recorder pointer and its error text are read under `recorderMutex`. The status label is
    // then written after the lock is released.
    bool haveRecorder = false;
    QString writeError;
    {
        QMutexLocker lock(&recorderMutex);
        haveRecorder = recorder != nullptr;
        if (recorder)
            writeError = recorder->writeError();
    }
    if (haveRecorder && !writeError.isEmpty())
        setCsvStatus(QStringLiteral("CSV 写入失败 · %1 行 · %2").arg(csvRows()).arg(writeError), kTgBad);
    else if (haveRecorder)
        setCsvStatus(QStringLiteral("CSV 记录中 · %1 行 · %2").arg(csvRows()).arg(QFileInfo(csvPath).fileName()),
                     kTgGood);
    else
        setCsvStatus(QStringLiteral("CSV 未记录"), kTgTextFaint);

    // From here the checks run in a fixed order: disconnection, no data, sync error, waiting for
    // data, invalid readings, snapshot alignment, timeout, and only then the computed thickness.
    // Each earlier case returns with a dash figure and its own status, so a later case never hides
    // an earlier one.
    if (lostA || lostB) {
        setThicknessText(QStringLiteral("—"), kTgBad);
        setPairStatus(QStringLiteral("%1串口已断开，请重新连接")
                          .arg(lostA && lostB ? QStringLiteral("传感器A、B")
                               : lostA        ? QStringLiteral("传感器A")
                                              : QStringLiteral("传感器B")),
                      kTgBad);
        return;
    }

    if (noReadingA || noReadingB) {
        const QString who = noReadingA && noReadingB ? QStringLiteral("传感器A、B")
                            : noReadingA             ? QStringLiteral("传感器A")
                                                     : QStringLiteral("传感器B");
        setThicknessText(QStringLiteral("—"), kTgBad);
        // After the stop it says why the run made no pair.
        setPairStatus(acquiring ? QStringLiteral("%1 无数据").arg(who) : QStringLiteral("%1 无数据，未配对").arg(who),
                      kTgBad);
        return;
    }

    // A true result means `detectSyncError` has already filled in the display. Otherwise a sync
    // error still latched from an earlier tick is shown again.
    if (detectSyncError(haveA ? &copyA : nullptr, haveB ? &copyB : nullptr))
        return;
    if (syncError) {
        showSyncError();
        return;
    }

    // Active mode needs both latest streams and a matched pair. While it waits for the pair, the
    // status shows each sensor's latest frame number.
    if (activeMode) {
        if (!haveA || !haveB) {
            setThicknessText(QStringLiteral("—"), kTgTextMuted);
            setPairStatus(QStringLiteral("等待两路主动流"), kTgTextMuted);
            return;
        }
        if (!(haveDA && haveDB)) {
            setThicknessText(QStringLiteral("—"), kTgWarn);
            setPairStatus(QStringLiteral("等待主动流同帧 A:%1 B:%2").arg(copyA.frameNo).arg(copyB.frameNo), kTgWarn);
            return;
        }
    } else if (!(haveA && haveB)) {
        setThicknessText(QStringLiteral("—"), acquiring ? kTgBad : kTgTextMuted);
        setPairStatus(QStringLiteral("等待串口数据"), kTgTextMuted);
        return;
    }

    // From here on (dA, dB) is the pair to show.
    const auto trendAndCsv = [&](bool valid, double thickness) {
        const qint64 t = qMax(dA.timestampUs, dB.timestampUs);
        if (t > lastTrendPointUs) {
            lastTrendPointUs = t;
            if (trendChart) {
                TgTrendPoint point;
                point.timeUs = t;
                point.value = valid ? thickness : 0.0;
                point.valid = valid;
                point.count = valid ? 1 : 0;
                point.sum = valid ? thickness : 0.0;
                point.sumSq = valid ? thickness * thickness : 0.0;
                trendChart->points.append(point);
                trendChart->trim();
                trendChart->update();
            }
        }
        enqueueLatestPair(dA, dB, valid, thickness);
    };

    // If either reading is invalid, the status names each sensor's error, or OK for a valid one.
    // In the polling modes the invalid pair is still recorded, marked not valid; active mode
    // records nothing here.
    if (!dA.valid || !dB.valid) {
        setThicknessText(QStringLiteral("—"), kTgBad);
        setPairStatus(QStringLiteral("通信正常；A:%1  B:%2")
                          .arg(dA.valid ? QStringLiteral("OK") : dA.error, dB.valid ? QStringLiteral("OK") : dB.error),
                      kTgBad);
        if (!activeMode)
            trendAndCsv(false, 0.0);
        return;
    }

    // Snapshot mode shows a thickness only when both sensors report sync, are aligned, have not
    // lost the sync pulse, and latched the same frame number.
    if (snapshotMode) {
        if (!(dA.hasSync && dA.aligned && dB.hasSync && dB.aligned)) {
            setThicknessText(QStringLiteral("—"), kTgBad);
            setPairStatus(QStringLiteral("等待两台同步对齐"), kTgBad);
            return;
        }
        if (dA.syncLost || dB.syncLost) {
            setThicknessText(QStringLiteral("—"), kTgBad);
            setPairStatus(QStringLiteral("同步脉冲丢失"), kTgBad);
            return;
        }
        // On a frame mismatch the figure keeps its text and only turns the warning colour. `hold`
        // tells the status whether an earlier thickness is still on show. The automatic adjustment
        // range is max(3, 2 × divider): 40 for the default divider of 20, 3 for a divider of 1. A
        // positive phase means B is read later, a negative one A; zero means the phase is still
        // being worked out.
        if (dA.frameNo != dB.frameNo) {
            const bool hold = shownThicknessText != QStringLiteral("—");
            const qint32 d = qint32(dA.frameNo - dB.frameNo);
            const qint64 limit = qMax(3, 2 * dividerCopy);
            const int phase = phaseOffsetMs;
            QString suffix;
            if (qAbs(qint64(d)) > limit)
                suffix = QStringLiteral("，帧差%1超过自动调整范围").arg(d);
            else if (phase > 0)
                suffix = QStringLiteral("，自动调整：B延后%1ms").arg(phase);
            else if (phase < 0)
                suffix = QStringLiteral("，自动调整：A延后%1ms").arg(-phase);
            else
                suffix = QStringLiteral("，正在计算读取相位");
            if (readoutThickness.valueLabel)
                readoutThickness.valueLabel->setStyleSheet(
                    QStringLiteral("color:%1; font-family:%2; font-size:%3px; font-weight:600;background:transparent;")
                        .arg(kTgWarn, kTgMonoFamily)
                        .arg(readoutThickness.figurePx));
            setPairStatus(QStringLiteral("同步帧不同 A:%1 B:%2%3%4")
                              .arg(dA.frameNo)
                              .arg(dB.frameNo)
                              .arg(suffix, hold ? QStringLiteral("（保留上次同帧厚度）") : QString()),
                          kTgWarn);
            return;
        }
    }

    // Both readings of the pair must be within the same staleness limit as the sensor cards.
    const qint64 now = clockUs();
    const qint64 limitUs = qint64(staleLimitMs(!activeMode, pollIntervalMs())) * 1000;
    if (now - dA.timestampUs > limitUs || now - dB.timestampUs > limitUs) {
        setThicknessText(QStringLiteral("—"), kTgBad);
        setPairStatus(QStringLiteral("数据超时"), kTgBad);
        return;
    }

    const double base = baseSpin ? baseSpin->value() : 100.0;
    const double compensation = compensationSpin ? compensationSpin->value() : 0.0;
    // If a spin pointer is null, the spin's default value is used instead.
    const double thickness = formulaThickness(formulaSigns(), dA.value, base, dB.value, compensation);
    setThicknessText(QString::number(thickness, 'f', 4), QStringLiteral("#ffffff"));
    if (deltaLabel) {
        // A "+" is prepended only for deltas of zero or more, because negative numbers already
        // carry their "-". For example, 1.0123 against 1.0 gives "Δ +0.0123". `fitFigure` runs
        // after the new text is in place.
        const double delta = thickness - (knownThicknessSpin ? knownThicknessSpin->value() : 1.0);
        deltaLabel->setText(QStringLiteral("Δ %1%2")
                                .arg(delta >= 0 ? QStringLiteral("+") : QString(), QString::number(delta, 'f', 4)));
        fitFigure(readoutThickness);
    }
    if (readoutThickness.detailLabel)
        readoutThickness.detailLabel->setText(QStringLiteral("%1 · 基准 %2 · 补偿 %3")
                                                  .arg(formulaCombo ? formulaCombo->currentText() : QString())
                                                  .arg(base, 0, 'f', 4)
                                                  .arg(compensation, 0, 'f', 4));
    // With frame numbers on both sides, equal numbers give a good status with the mode's prefix
    // (none in polling) and unequal ones a warning. Without frame numbers the status shows the
    // receive-time gap in milliseconds: 2500 µs shows as 2.5 ms.
    if (dA.hasFrameNo && dB.hasFrameNo) {
        if (dA.frameNo == dB.frameNo)
            setPairStatus(QStringLiteral("%1同帧 #%2")
                              .arg(activeMode     ? QStringLiteral("主动同步")
                                   : snapshotMode ? QStringLiteral("同步")
                                                  : QString())
                              .arg(dA.frameNo),
                          kTgGood);
        else
            setPairStatus(QStringLiteral("帧号 A:%1 B:%2").arg(dA.frameNo).arg(dB.frameNo), kTgWarn);
    } else {
        setPairStatus(QStringLiteral("接收时间差 %1 ms").arg(qAbs(dA.timestampUs - dB.timestampUs) / 1000.0, 0, 'f', 1),
                      kTgGood);
    }
    if (!activeMode)
        trendAndCsv(true, thickness);
}

// A null reading resets the card to its waiting placeholders. Otherwise the value shows with four
// decimals, or as invalid in the bad colour, and the chip shows OK or ERR. Frame-numbered readings
// list the frame, the device time if present, the state and any sync details; role 1 and 2 have
// their own labels and any other value gets the off label. Readings without frame numbers show the
// receive time as HH:mm:ss.zzz in the C locale.
void ThicknessGaugeDialog::renderSensor(TgReadoutWidgets &readout, const TgReading *reading)
{
    if (!reading) {
        if (readout.valueLabel)
            readout.valueLabel->setText(QStringLiteral("—"));
        if (readout.chip) {
            readout.chip->setText(QStringLiteral("--"));
            readout.chip->setStyleSheet(kChipStyle.arg(kTgTextFaint, kTgMonoFamily));
        }
        if (readout.detailLabel) {
            readout.detailLabel->setText(QStringLiteral("等待数据"));
            readout.detailLabel->setStyleSheet(kDetailStyle.arg(kTgTextFaint, kTgMonoFamily));
        }
        return;
    }
    if (readout.valueLabel) {
        readout.valueLabel->setText(reading->valid ? QString::number(reading->value, 'f', 4) : QStringLiteral("无效"));
        readout.valueLabel->setStyleSheet(
            figureStyle(reading->valid ? QStringLiteral("#f2f5f8") : kTgBad, 500, readout));
        fitFigure(readout);
    }
    if (readout.chip) {
        readout.chip->setText(reading->valid ? QStringLiteral("OK") : QStringLiteral("ERR"));
        readout.chip->setStyleSheet(kChipStyle.arg(reading->valid ? kTgGood : kTgBad, kTgMonoFamily));
    }
    if (!readout.detailLabel)
        return;
    const QString state = reading->valid ? QStringLiteral("测量OK") : reading->error;
    QString detail;
    if (reading->hasFrameNo) {
        detail = QStringLiteral("#%1").arg(reading->frameNo);
        if (reading->hasDeviceTime)
            detail += QStringLiteral(" · T=%1").arg(reading->deviceTime);
        detail += QStringLiteral(" · %1").arg(state);
        if (reading->hasSync) {
            const QString role = reading->syncRole == 1   ? QStringLiteral("主机")
                                 : reading->syncRole == 2 ? QStringLiteral("从机")
                                                          : QStringLiteral("关闭");
            detail += QStringLiteral(" · %1/%2%3 div=%4")
                          .arg(role, reading->aligned ? QStringLiteral("已对齐") : QStringLiteral("未对齐"),
                               reading->syncLost ? QStringLiteral("/丢同步") : QString())
                          .arg(reading->latchDivider);
        }
    } else {
        detail = QStringLiteral("%1 · %2")
                     .arg(QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(reading->timestampUs / 1000), QStringLiteral("HH:mm:ss.zzz")),
                          state);
    }
    readout.detailLabel->setText(detail);
    readout.detailLabel->setStyleSheet(kDetailStyle.arg(kTgTextFaint, kTgMonoFamily));
}

// The mark is prepended to the detail text already present. `renderTick` calls `renderSensor`
// first on every tick, which rewrites that text, so the prefix appears only once. The value keeps
// its text but is greyed out.
void ThicknessGaugeDialog::markStaleReadout(TgReadoutWidgets &readout, const QString &chip, const QString &why)
{
    if (readout.valueLabel)
        readout.valueLabel->setStyleSheet(figureStyle(kTgTextFaint, 500, readout));
    if (readout.chip) {
        readout.chip->setText(chip);
        readout.chip->setStyleSheet(kChipStyle.arg(kTgBad, kTgMonoFamily));
    }
    if (readout.detailLabel) {
        readout.detailLabel->setText(QStringLiteral("%1 %2").arg(why, readout.detailLabel->text()));
        readout.detailLabel->setStyleSheet(kDetailStyle.arg(kTgBad, kTgMonoFamily));
    }
}

// Only the chip and the detail line change; the value label keeps whatever `renderSensor` set.
void ThicknessGaugeDialog::markNoDataReadout(TgReadoutWidgets &readout)
{
    if (readout.chip) {
        readout.chip->setText(QStringLiteral("无数据"));
        readout.chip->setStyleSheet(kChipStyle.arg(kTgBad, kTgMonoFamily));
    }
    if (readout.detailLabel) {
        readout.detailLabel->setText(QStringLiteral("开始采集后无数据"));
        readout.detailLabel->setStyleSheet(kDetailStyle.arg(kTgBad, kTgMonoFamily));
    }
}

// `unpairedUnknown` is read as 3 for both sensors and 1 for A; any other nonzero value names B. If
// it is zero, the known count of dropped unpaired frames is shown instead, but only when above 0.
void ThicknessGaugeDialog::updateRateLine()
{
    if (!headerStatusLabel)
        return;
    const QString style = QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;");
    // Stream frames that never became a pair stay in view after the stop, until the next start.
    // Once a sensor's numbers broke off (a restart, or a stall the link could not tell from one),
    // no number tells which frames were lost, and the text names no cause.
    const int unknown = unpairedUnknown;
    const qint64 unpaired = unpairedDropCount;
    const bool showUnpaired = unknown != 0 || unpaired > 0;
    const QString unpairedText = unknown ? QStringLiteral(" · 未配对丢弃 未知（%1帧号不连续）")
                                               .arg(unknown == 3   ? QStringLiteral("传感器A、B")
                                                    : unknown == 1 ? QStringLiteral("传感器A")
                                                                   : QStringLiteral("传感器B"))
                                         : QStringLiteral(" · 未配对丢弃 %1 帧").arg(unpaired);
    if (!acquiring) {
        headerStatusLabel->setText(showUnpaired ? QStringLiteral("空闲") + unpairedText : QStringLiteral("空闲"));
        headerStatusLabel->setStyleSheet(style.arg(showUnpaired ? kTgWarn : kTgTextSecondary, kTgMonoFamily));
        return;
    }
    // In active mode the line is refreshed at most once a second; earlier calls return and leave
    // the previous text. Rates are count deltas × 1,000,000 ÷ elapsed µs, so 1500 more pairs over
    // 1.2 s gives 1250/s. The CSV row delta is clamped at 0 so it never shows negative. The normal
    // colour is used only when pairs are flowing and nothing went unpaired.
    if (modeActiveCard && modeActiveCard->isChecked()) {
        const qint64 now = clockUs();
        if (now - rateLastUs < 1000000)
            return;
        const double elapsed = double(now - rateLastUs);
        const qint64 pairs = pairCount;
        const double pairsPerSecond = double(pairs - rateLastPairCount) * 1000000.0 / elapsed;
        const qint64 rows = qint64(csvRows());
        const double rowsPerSecond = double(qMax<qint64>(rows - rateLastCsvRows, 0)) * 1000000.0 / elapsed;
        rateLastPairCount = pairs;
        rateLastCsvRows = rows;
        rateLastUs = now;
        QString text = csvActive() ? QStringLiteral("配对 %1/s · CSV %2/s · 累计 %3")
                                         .arg(pairsPerSecond, 0, 'f', 0)
                                         .arg(rowsPerSecond, 0, 'f', 0)
                                         .arg(rows)
                                   : QStringLiteral("配对 %1 对/s · CSV 未记录").arg(pairsPerSecond, 0, 'f', 0);
        if (showUnpaired)
            text += unpairedText;
        headerStatusLabel->setText(text);
        headerStatusLabel->setStyleSheet(
            style.arg(pairsPerSecond > 0 && !showUnpaired ? kTgTextSecondary : kTgWarn, kTgMonoFamily));
        return;
    }
    if (modePollingCard && modePollingCard->isChecked()) {
        // The rate is 1000 ÷ max(interval, 20): 100 ms shows 10.0 Hz.
        const int interval = pollIntervalSpin ? pollIntervalSpin->value() : 100;
        headerStatusLabel->setText(
            QStringLiteral("普通轮询 %1 Hz · 无帧号").arg(1000.0 / qMax(interval, 20), 0, 'f', 1));
    } else {
        headerStatusLabel->setText(QStringLiteral("同步快照轮询 · 32位帧号"));
    }
    headerStatusLabel->setStyleSheet(style.arg(kTgWarn, kTgMonoFamily));
}

// The recorder is only checked for existence under the lock; the lock is released before queueing.
// Pairs whose later timestamp is not newer than the last queued one are skipped, so a pair shown
// on several ticks gives one CSV row.
void ThicknessGaugeDialog::enqueueLatestPair(const TgReading &a, const TgReading &b, bool thicknessValid,
                                             double thickness)
{
    {
        QMutexLocker lock(&recorderMutex);
        if (!recorder)
            return;
    }
    const qint64 t = qMax(a.timestampUs, b.timestampUs);
    if (t <= lastCsvPairUs)
        return;
    lastCsvPairUs = t;
    TgPair pair;
    pair.a = a;
    pair.b = b;
    pair.thicknessValid = thicknessValid;
    pair.thickness = thickness;
    csvEnqueue(pair);
}
