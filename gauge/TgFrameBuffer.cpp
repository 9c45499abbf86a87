#include "gauge/TgFrameBuffer.h"

#include "gauge/TgSyncMath.h"

#include <algorithm>

void TgFrameBuffer::insert(quint32 frameNo, const TgReading &reading)
{
    if (!byFrame.contains(frameNo))
        order.append(frameNo);
    byFrame.insert(frameNo, reading);
    if (reachedOther)
        beforeOther.remove(frameNo);
    else
        beforeOther.insert(frameNo);
}

bool TgFrameBuffer::take(quint32 frameNo, TgReading *out)
{
    auto it = byFrame.find(frameNo);
    if (it == byFrame.end())
        return false;
    if (out)
        *out = it.value();
    byFrame.erase(it);
    beforeOther.remove(frameNo);
    return true;
}

int TgFrameBuffer::noteStream(quint32 frameNo, TgFrameBuffer &other, qint64 stampUs, qint64 quietUs,
                              int framesQueuedAfter)
{
    if (streaming) {
        if (stampUs < 0) {
            if (frameDiff16(frameNo, newestFrame) <= 0)
                restarted = true;
        } else {
            switch (followsOn(frameNo, stampUs, quietUs, other)) {
            case Step::Follows:
                break;
            case Step::Restart:
                restarted = true;
                break;
            case Step::Doubtful:
                if (doubtful) // a second doubt before the first was settled
                    restarted = true;
                doubtful = !restarted;
                doubtTight = frameNo <= quint32(kContinueFrames);
                doubtSinceUs = stampUs;
                doubtSamples.clear();
                freshValid = false; // vouched for only by readings after the step
                break;
            }
        }
    }
    if (streaming)
        framesSeen += qMax(0, frameDiff16(frameNo, newestFrame));
    newestFrame = frameNo;
    if (stampUs >= 0)
        newestUs = stampUs;
    newestBehind = framesQueuedAfter > 0;
    if (stampUs >= 0 && framesQueuedAfter <= 0) {
        const qint64 previousFreshUs = freshValid ? freshUs : stampUs;
        freshValid = true;
        freshFrame = frameNo;
        freshUs = stampUs;
        if (!periodAnchored) {
            periodAnchored = true;
            periodFromUs = stampUs;
            periodFromFrames = framesSeen;
        } else if (!doubtful && !restarted && stampUs - periodFromUs >= kPeriodSpanUs &&
                   framesSeen > periodFromFrames) {
            periodUs = (stampUs - periodFromUs) / (framesSeen - periodFromFrames);
        }
        // How far the two streams lie apart, while both are live and nothing is in doubt: the
        // other's fresh reading came since this stream's previous one (a line that fell silent
        // leaves its last one behind).
        const qint64 apart = qAbs(freshUs - other.freshUs);
        const bool measurable = other.freshValid && other.freshUs >= previousFreshUs && apart <= kLagApartUs &&
                                other.streaming && !other.ended && !restarted && !other.restarted &&
                                (lastLagSampleUs == 0 || stampUs - lastLagSampleUs >= kLagSampleGapUs) &&
                                (other.lastLagSampleUs == 0 || stampUs - other.lastLagSampleUs >= kLagSampleGapUs);
        if (measurable)
            lastLagSampleUs = other.lastLagSampleUs = stampUs;
        if (measurable && !doubtful && !other.doubtful) {
            const int lag = freshDistance(other);
            addLagSample(lag, apart);
            other.addLagSample(-lag, apart);
        } else if (measurable && doubtful != other.doubtful) {
            // Since the step in doubt, as measured before it.
            TgFrameBuffer &inDoubt = doubtful ? *this : other;
            const int lag = freshDistance(other);
            inDoubt.doubtSamples.append({doubtful ? lag : -lag, apart});
            if (inDoubt.doubtSamples.size() > kLagSamples)
                inDoubt.doubtSamples.removeFirst();
        }
    }
    if (stampUs >= 0) {
        weighDoubt(other, stampUs);
        other.weighDoubt(*this, stampUs);
    }
    if (silentAtStop && (!otherStreamingAtStop || frameDiff16(frameNo, otherAtStop) >= 0))
        silentAtStop = false; // its link was only held: it streamed on up to the stop
    // What the other counted ahead of this stream is lost for good once this stream passes it.
    while (!other.countedAhead.isEmpty() && frameDiff16(frameNo, other.countedAhead.first()) >= 0)
        other.countedAhead.removeFirst();
    if (other.ended && !other.endless && frameDiff16(frameNo, other.newestFrame) > 0)
        pastOtherEnd = true;
    int known = 0;
    if (!streaming) {
        streaming = true;
        firstFrame = frameNo;
        known = other.otherBegan(frameNo);
    }
    // Until this stream reaches the other's first frame, its readings are compared with that
    // frame; both are of the same moments, so the 16-bit numbers are close.
    if (!reachedOther && other.streaming && frameDiff16(frameNo, other.firstFrame) >= 0)
        reachedOther = true;
    return known;
}

bool TgFrameBuffer::inStepWith(quint32 frameNo, qint64 stampUs, const TgFrameBuffer &other) const
{
    if (!other.streaming || other.ended)
        return false;
    const qint64 apart = qAbs(stampUs - other.newestUs);
    return apart < kSilenceUs &&
           qAbs(frameDiff16(frameNo, other.newestFrame) - lagToOther) <= kLagFrames + apart / kMinPeriodUs;
}

int TgFrameBuffer::freshDistance(const TgFrameBuffer &other) const
{
    const qint64 period = qMax(periodUs, other.periodUs);
    const qint64 moved = period > 0 ? (freshUs - other.freshUs) / period : 0;
    return frameDiff16(freshFrame, other.freshFrame) - int(moved);
}

bool TgFrameBuffer::freshInStep(const TgFrameBuffer &other) const
{
    if (!freshValid || !other.freshValid || !other.streaming || other.ended || other.doubtful || other.restarted)
        return false;
    const qint64 apart = qAbs(freshUs - other.freshUs);
    if (apart >= kSilenceUs)
        return false;
    // Not yet measured at fresh readings: as far apart as the parsed readings were.
    const int lag = freshLagKnown ? freshLag : lagToOther;
    const qint64 lagApart = freshLagKnown ? freshLagApartUs : kSilenceUs;
    return qAbs(frameDiff16(freshFrame, other.freshFrame) - lag) <= kLagFrames + framesWithin(apart + lagApart, other);
}

qint64 TgFrameBuffer::framesWithin(qint64 apartUs, const TgFrameBuffer &other) const
{
    qint64 period = periodUs > 0 && other.periodUs > 0 ? qMin(periodUs, other.periodUs) : qMax(periodUs, other.periodUs);
    period = qMax(kMinPeriodUs, period - period / 10);
    return apartUs / period;
}

void TgFrameBuffer::weighDoubt(const TgFrameBuffer &other, qint64 stampUs)
{
    if (!doubtful)
        return;
    if (!doubtTight && freshInStep(other)) {
        doubtful = false; // the other stream vouches: frames were lost
        doubtSamples.clear();
        return;
    }
    if (freshLagKnown && doubtSamples.size() >= kLagSamples) {
        // As far from the other stream as before the step, over the last measures: frames lost.
        QList<int> lags;
        for (const LagSample &sample : qAsConst(doubtSamples))
            lags.append(sample.lag);
        std::sort(lags.begin(), lags.end());
        if (qAbs(lags.at(lags.size() / 2) - freshLag) <= (doubtTight ? kTightFrames : kLagFrames)) {
            doubtful = false;
            doubtSamples.clear();
            return;
        }
    }
    if (stampUs - doubtSinceUs > kWaitUs) { // nothing vouched for it in time: a restart fits
        doubtful = false;
        restarted = true;
        doubtSamples.clear();
    }
}

void TgFrameBuffer::addLagSample(int lag, qint64 apartUs)
{
    lagSamples.append({lag, apartUs});
    if (lagSamples.size() > kLagSamples)
        lagSamples.removeFirst();
    QList<LagSample> sorted = lagSamples;
    std::sort(sorted.begin(), sorted.end(), [](const LagSample &x, const LagSample &y) { return x.lag < y.lag; });
    const LagSample &median = sorted.at(sorted.size() / 2);
    freshLag = median.lag;
    freshLagApartUs = median.apartUs;
    freshLagKnown = true;
}

void TgFrameBuffer::settleDoubt()
{
    if (doubtful) {
        doubtful = false;
        restarted = true;
    }
}

TgFrameBuffer::Step TgFrameBuffer::followsOn(quint32 frameNo, qint64 stampUs, qint64 quietUs,
                                             const TgFrameBuffer &other)
{
    const int step = frameDiff16(frameNo, newestFrame);
    if (step <= 0)
        return Step::Restart;
    const qint64 elapsed = qMax<qint64>(0, stampUs - newestUs);
    const bool silence = elapsed >= kSilenceUs;
    if (releasing && stampUs > releaseUntilUs)
        releasing = false;
    // A leap across the 16-bit wrap onto one of the lowest numbers is where a counter that
    // started again lands: taken at once only where the time since the previous reading allows
    // it without leeway.
    const bool ontoLowest = step > kContinueFrames && frameNo <= quint32(kContinueFrames);
    const int byTime = int(qMin<qint64>(elapsed / kMinPeriodUs, 65536));
    const bool timely = step <= byTime + (ontoLowest ? 0 : kMaxLeap);
    // Frames lost on the line fit: with leeway for a previous reading stamped late, and whatever
    // the leap behind one parsed from a backlog.
    const bool lossFits = newestBehind || step <= byTime + kMaxLeap;
    const bool inStep = inStepWith(frameNo, stampUs, other);
    // The new frames behind the held ones, measured from the last reading before the hold.
    const int heldStep = frameDiff16(frameNo, heldFromFrame);
    // Behind a hold the link did not see on the line, a restart looks the same as a stall's new
    // frames unless they land in step with the other's live stream.
    const bool heldFits = releasing && step > kContinueFrames && heldStep > 0 &&
                          heldStep <= (stampUs - heldFromUs) / kMinPeriodUs + kMaxLeap && (heldSeen || inStep);
    const bool stallFits = heldFits && (!silence || elapsed <= heldSilenceUs);
    // New frames on one of the lowest numbers are where a counter that started again lands too.
    const bool afterHeld = heldFits && !ontoLowest;
    // The line's silence as the link saw it; not known: the gap between the readings.
    const bool lineSilent = quietUs < 0 ? silence : quietUs >= kSilenceUs;
    const bool inStepAfterSilence = timely && inStep && !ontoLowest;
    bool follows = false;
    if (!silence || step <= kContinueFrames)
        follows = timely || afterHeld;
    else // silent or held, and it does not continue where it stopped
        follows = (afterHeld && elapsed <= heldSilenceUs) || inStepAfterSilence;
    if (!follows) {
        // A restart fits here (onto the lowest numbers, after a silence, or hidden in a backlog):
        // where a loss or a stall fits as well, the other stream decides.
        if (!lossFits && !stallFits)
            return Step::Restart;
        releasing = false;
        return Step::Doubtful;
    }
    // How far the two live links lie apart (their lines' latencies differ).
    if (!silence && !releasing && !doubtful && other.streaming && !other.ended &&
        qAbs(stampUs - other.newestUs) < kSilenceUs)
        lagToOther = frameDiff16(frameNo, other.newestFrame);
    // Caught up: the new frames behind the held ones came, or the stream is in step with the
    // other's live one again (one that is not itself being released).
    if (afterHeld || (releasing && !silence && inStep && !other.releasing)) {
        releasing = false;
    } else if (silence && step <= kContinueFrames) {
        // Held bytes come out. A silence within a release keeps the first reading before it: the
        // readings since were parsed late.
        if (!releasing) {
            heldFromFrame = newestFrame;
            heldFromUs = newestUs;
            heldSilenceUs = elapsed;
            heldSeen = false;
        }
        heldSeen = heldSeen || lineSilent;
        releasing = true;
        releaseUntilUs = stampUs + kWaitUs;
    }
    return Step::Follows;
}

namespace {

// The numbers of `numbers` (in the order a stream sent them) that `held` still holds, from the
// newest back to the first one before `first`: those the stream beginning at `first` covers.
// Only the newest numbers are compared with `first`, which are close to it in time.
template <typename Held>
QList<quint32> coveredFrom(const QList<quint32> &numbers, quint32 first, Held held)
{
    QList<quint32> covered;
    for (int i = numbers.size() - 1; i >= 0; --i) {
        const quint32 n = numbers.at(i);
        if (!held(n))
            continue;
        if (frameDiff16(n, first) < 0)
            break;
        covered.append(n);
    }
    return covered;
}

} // namespace

int TgFrameBuffer::otherBegan(quint32 firstOther)
{
    if (streaming && frameDiff16(newestFrame, firstOther) >= 0)
        reachedOther = true;
    // What lies before the other stream's first frame has no partner; the rest waits for one.
    for (const quint32 n : coveredFrom(order, firstOther, [this](quint32 n) { return byFrame.contains(n); }))
        beforeOther.remove(n);
    // Until now nothing of this buffer was counted: its readings had no stream to pair with.
    return coveredFrom(lostOrder, firstOther, [this](quint32 n) { return lost.contains(n); }).size();
}

void TgFrameBuffer::remember(quint32 frameNo)
{
    lost.insert(frameNo);
    lostOrder.append(frameNo);
    while (lostOrder.size() > kMaxLost)
        lost.remove(lostOrder.takeFirst());
}

bool TgFrameBuffer::covers(quint32 frameNo, const TgFrameBuffer &other) const
{
    // A waiting reading was buffered before the other stream ended, so its number is close to
    // the other's last one.
    return !other.ended || other.endless || frameDiff16(other.newestFrame, frameNo) >= 0;
}

void TgFrameBuffer::stopSent(const TgFrameBuffer &other, qint64 nowUs)
{
    if (ended || stopMarked)
        return;
    stopMarked = true;
    silentAtStop = streaming && (nowUs - newestUs > kSilentUs ||
                                 (other.streaming && frameDiff16(other.newestFrame, newestFrame) > kLagFrames));
    otherStreamingAtStop = other.streaming;
    otherAtStop = other.newestFrame;
}

int TgFrameBuffer::end(End how, TgFrameBuffer &other)
{
    if (ended)
        return 0;
    ended = true;
    switch (how) {
    case End::Confirmed:
        endless = silentAtStop;
        break;
    case End::LineLost:
        endless = true;
        break;
    case End::Dropped:
        endless = streaming && other.streaming && other.newestUs - newestUs > kSilentUs;
        break;
    }
    // What is left was counted beyond this stream's newest frame: lost only when it runs on.
    const int ahead = endless ? 0 : other.countedAhead.size();
    other.countedAhead.clear();
    return -ahead;
}

int TgFrameBuffer::expire(qint64 newestUs, TgFrameBuffer &other)
{
    const qint64 cutoff = newestUs - kWaitUs;
    int dropped = 0;
    while (!order.isEmpty()) {
        const quint32 n = order.first();
        const auto it = byFrame.constFind(n);
        if (it == byFrame.constEnd()) { // paired: only its number was left
            order.removeFirst();
            continue;
        }
        if (it->timestampUs >= cutoff && byFrame.size() <= kMaxWaiting && order.size() <= 4 * kMaxWaiting)
            break;
        remember(n);
        if (!beforeOther.remove(n) && covers(n, other)) {
            ++dropped;
            if (!other.ended && frameDiff16(n, other.newestFrame) > 0) {
                countedAhead.append(n);
                if (countedAhead.size() > kMaxLost)
                    countedAhead.removeFirst();
            }
        }
        byFrame.erase(it);
        order.removeFirst();
    }
    return dropped;
}

int TgFrameBuffer::settle(const TgFrameBuffer &other)
{
    int dropped = 0;
    for (const quint32 n : qAsConst(order)) {
        if (!byFrame.contains(n))
            continue;
        remember(n);
        // Both streams are over here: one that is not endless ends at its last frame.
        if (!beforeOther.contains(n) && (other.endless || frameDiff16(other.newestFrame, n) >= 0))
            ++dropped;
    }
    byFrame.clear();
    order.clear();
    beforeOther.clear();
    return dropped;
}

int TgFrameBuffer::endUnpaired(quint32 frameNo, const TgFrameBuffer &other) const
{
    // Called right after noteStream for frameNo: reachedOther tells whether it lies at or after
    // the other stream's first frame, pastOtherEnd whether it lies beyond the other's last.
    Q_UNUSED(frameNo)
    return reachedOther && other.streaming && (other.endless || !pastOtherEnd) ? 1 : 0;
}

bool TgFrameBuffer::takeLost(quint32 frameNo)
{
    return lost.remove(frameNo);
}

void TgFrameBuffer::forgetLostBefore(quint32 frameNo)
{
    while (!lostOrder.isEmpty()) {
        const quint32 n = lostOrder.first();
        if (lost.contains(n) && frameDiff16(frameNo, n) <= 0)
            break;
        lost.remove(n);
        lostOrder.removeFirst();
    }
}

void TgFrameBuffer::reset()
{
    byFrame.clear();
    order.clear();
    lost.clear();
    lostOrder.clear();
    beforeOther.clear();
    streaming = reachedOther = false;
    firstFrame = newestFrame = 0;
    newestUs = 0;
    ended = endless = stopMarked = silentAtStop = otherStreamingAtStop = pastOtherEnd = restarted = false;
    otherAtStop = 0;
    releasing = heldSeen = false;
    lagToOther = 0;
    freshValid = newestBehind = freshLagKnown = doubtful = doubtTight = false;
    freshFrame = 0;
    freshUs = doubtSinceUs = freshLagApartUs = 0;
    freshLag = 0;
    lagSamples.clear();
    doubtSamples.clear();
    lastLagSampleUs = 0;
    periodAnchored = false;
    periodFromUs = periodFromFrames = framesSeen = periodUs = 0;
    heldFromFrame = 0;
    heldFromUs = releaseUntilUs = heldSilenceUs = 0;
    countedAhead.clear();
}
