#include "device/DebugStreamState.h"

#include <algorithm>
#include <limits>

void DebugStreamState::reset(int expectedFrames)
{
    carry.clear();
    dropped = 0;
    gap = 0;
    scanned = 0;
    expected = std::max(0, expectedFrames);
    taken = 0;
    lost = 0;
    lastSeen = -1;
    priorGap = -1;
    lastSeenTrusted = false;
    lastByteHeld = false;
    confirmedAt = -1;
    gapSettled = false;
    shownCount = 0;
}

int DebugStreamState::leastShownBefore() const
{
    if (shownCount <= 1)
        return gap;
    int least = std::numeric_limits<int>::max();
    const int newest = (shownCount - 1) % kStreamGapWitnesses;
    for (int k = 0; k < std::min(shownCount, kStreamGapWitnesses); ++k) {
        if (k != newest)
            least = std::min(least, shown[k]);
    }
    return least;
}

int DebugStreamState::leastShown() const
{
    if (shownCount == 0)
        return 0;
    int least = std::numeric_limits<int>::max();
    for (int k = 0; k < std::min(shownCount, kStreamGapWitnesses); ++k)
        least = std::min(least, shown[k]);
    return least;
}

int DebugStreamState::spacing() const
{
    return kDebugFrameSize + gap;
}

int DebugStreamState::framesAccounted() const
{
    // Whole spacings that have passed since the last frame handed out, dropped bytes included (the
    // first of them may fall short of the gap by a burst: the gap may stand that much above what a
    // frame shows).
    const qint64 since = dropped + carry.size() - std::max(0, gap - kStreamChatterMost) - kDebugFrameSize;
    const qint64 passed = since < 0 ? 0 : since / spacing() + 1;
    const qint64 all = qint64(taken) + lost + passed;
    return int(expected > 0 ? std::min<qint64>(all, expected) : all);
}

void DebugStreamState::learnGap(int seen, bool seenTrusted, int confirmedGap)
{
    // The stream's gap is the least that the frames show: chatter only ever adds stray bytes
    // in front of a frame. A frame that shows fewer than the gap lowers it at once; a gap that
    // two frames show (or the windows confirming a frame) raises it by up to two bursts'
    // worth only when none of the last kStreamGapWitnesses frames showed fewer, and by more
    // at once (a change of the line, not chatter). A gap that chatter made look larger finds the
    // frames without it early by a burst (the reader looks at those from their own stray
    // bytes), and such a frame lowers it again.
    const int gapBefore = gap;
    if (seen >= 0 && seenTrusted)
        shown[shownCount++ % kStreamGapWitnesses] = seen;
    const int least = leastShown();
    int wanted = gap;
    if (confirmedGap != gap)
        wanted = confirmedGap;
    else if (seen >= 0 && seen == lastSeen && seenTrusted && lastSeenTrusted)
        wanted = seen;
    if (wanted > gap && wanted - gap <= 2 * kStreamChatterMost && least < wanted)
        wanted = gap;
    if (seen >= 0 && seenTrusted && seen < wanted)
        wanted = seen;
    gap = wanted;
    lastSeenTrusted = seenTrusted;
    gapSettled = (gap == gapBefore && gapSettled) || seen == gap;
    if (gap != gapBefore)
        priorGap = gapBefore;
    lastSeen = seen;
}
