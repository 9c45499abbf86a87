#include "device/DebugStreamReader.h"

#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/HexText.h"

#include <QElapsedTimer>
#include <QIODevice>

#include <algorithm>
#include <limits>

QString streamEndedText()
{
    return QStringLiteral("流式 debug 段已结束");
}

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

enum class Verdict { Take, Wait, NeedMore };

struct Decision
{
    Verdict verdict = Verdict::NeedMore;
    int offset = 0;  // Take: where the frame begins. Wait, NeedMore: where the look goes on.
    int gap = 0;     // Take: the stray gap the stream shows from this frame on
    qint64 by = -1;  // Take: where the window that confirmed the frame begins; -1 none
};

// The grid of the stream held in `b`: slot k (k >= 0) begins at first + k * period.
struct Grid
{
    qint64 first;
    qint64 period;

    // The first slot at or after `o`.
    qint64 slotAtOrAfter(qint64 o) const
    {
        if (o <= first)
            return first;
        return first + (o - first + period - 1) / period * period;
    }
};

// Beaten: no frame, a window behind it that overlaps it is (nothing at the stream's end helps it).
enum class Confirm { Yes, No, NotYet, Beaten };

// No more stray bytes than a burst of chatter brings are the stream's gap (see readStreamFrame),
// nor a grid the frames behind may lie on.
bool mayBeGap(qint64 g)
{
    return g == 0 || g > kStreamChatterMost;
}

// Frames with the same stray gap in front of each that the gap shown in front of a window may
// stretch over (damaged frames between the last frame handed out and the window).
constexpr int kRepeatFrames = 4;

// A window at `q` that passes but lies off the grid is a frame only when a window behind it
// passes where the next frame (or the one after a damaged frame) can begin: at the stream's
// spacing, with a few stray bytes more when this window shows a few more than the gap (chatter);
// behind the stray bytes in front of this window once more (the stream's gap, learned from the
// two); or at any spacing that the window after that repeats. Everything looked at lies within
// kStreamLookAhead bytes behind `q`. `*newGap` is the gap the stream shows from this frame on,
// `*by` where the window that confirmed it begins.
Confirm confirm(const QByteArray &b, const DebugStreamState &s, qint64 q, bool final, int *newGap, qint64 *by)
{
    bool pending = false;
    auto passes = [&](qint64 c) {
        if (c + kDebugFrameSize > b.size()) {
            pending = true;
            return false;
        }
        return debugFrameCrcOk(b, int(c));
    };
    // The first window that passes in from..to (both included); -1 when none does.
    auto firstIn = [&](qint64 from, qint64 to) -> qint64 {
        if (to + kDebugFrameSize > b.size())
            pending = true;
        const qint64 end = std::min<qint64>(to + 1, b.size() - kDebugFrameSize + 1);
        return from < end ? firstDebugFrameCrcOk(b, int(from), int(end)) : -1;
    };
    // The frames behind this window lie on the grid of the gap the last frame showed (a window
    // there passes and the next one at that gap confirms it) and this window does not, nor at
    // the stream's spacing in front of them: it passed by chance.
    const auto onSeenGrid = [&](qint64 at) {
        for (int k = 0; k <= kRepeatFrames; ++k) {
            if (s.dropped + at == qint64(k) * kDebugFrameSize + qint64(k + 1) * s.lastSeen)
                return true;
        }
        return false;
    };
    // (Not when the last frame showed no more than two bursts of chatter beyond what the frames
    // before it showed: chatter puts frames anywhere a burst off that grid.)
    if (s.lastSeen > 0 && s.lastSeen - std::max(s.gap, s.leastShownBefore()) > 2 * kStreamChatterMost && !onSeenGrid(q)) {
        const qint64 seenSpacing = kDebugFrameSize + s.lastSeen;
        for (int k = 0; k <= kRepeatFrames; ++k) {
            const qint64 p = qint64(k) * kDebugFrameSize + qint64(k + 1) * s.lastSeen - s.dropped;
            if (p <= q || p > q + 2 * (kDebugFrameSize + kStreamStraySlack) || (p - q) % s.spacing() == 0)
                continue;
            if (passes(p) && (passes(p + seenSpacing) || passes(p + 2 * seenSpacing)))
                return Confirm::No;
        }
    }
    const qint64 spacing = s.spacing();
    // Stray bytes beyond the gap since the grid slot before this window.
    const qint64 fromFirst = s.dropped + q - s.gap;
    const qint64 lead = fromFirst < 0 ? fromFirst : fromFirst % spacing;
    const bool fewMore = lead >= 1 && lead <= kStreamStraySlack;
    for (int m = 1; m <= 2; ++m) {
        if (passes(q + m * spacing)) {
            *newGap = s.gap;
            *by = q + m * spacing;
            return Confirm::Yes;
        }
    }
    // A few stray bytes more in front of the next frame too (chatter). A window behind this one
    // that overlaps it and passes, no further on than the next frame lies past its spacing, is
    // the frame the next one confirms at its exact spacing (or closer): this one began inside a
    // burst of chatter and passed by chance.
    // A window right behind the last frame with fewer stray bytes in front of it than the gap (the
    // gap shrank, or chatter made it look larger than it is) is looked at from the stray bytes it
    // shows itself: the next frame lies behind as many again, and maybe a burst more.
    const bool early = fromFirst < 0 && -fromFirst <= 2 * kStreamChatterMost && s.taken > 0;
    const qint64 base = early ? kDebugFrameSize + s.dropped + q : spacing;
    for (int m = 1; (fewMore || early) && m <= 2; ++m) {
        const qint64 due = q + m * base;
        if (early && passes(due)) {
            *newGap = s.gap;
            *by = due;
            return Confirm::Yes;
        }
        // The gap may stand a burst above what the frames show (chatter in front of every frame
        // that taught it): the next frame may come that much early.
        // An early window looks no further than two bursts past its own spacing: each byte further
        // would let a window that passes by chance in front of a damaged frame on the grid be
        // confirmed by the frame behind that one.
        const qint64 earliest = m == 1 ? q + kDebugFrameSize + std::max(0, s.gap - kStreamChatterMost) : due + 1;
        const qint64 next = firstIn(std::min(earliest, due + 1), due + (early ? 2 * kStreamChatterMost : m * kStreamStraySlack));
        if (next >= 0 && firstIn(q + 1, q + (next - due)) >= 0)
            return Confirm::Beaten;
        if (next >= 0) {
            *newGap = s.gap;
            *by = next;
            return Confirm::Yes;
        }
    }
    // The bytes in front of this window are k damaged frames and k + 1 times the same stray gap:
    // the next frame lies behind that gap once more. A spacing of two frames may be one frame
    // and a damaged one of a shorter spacing: the shortest gap that the next frame (or the one
    // behind a damaged frame) shows is the stream's.
    const qint64 before = s.dropped + q;
    // The gap the last frame showed, or the one the stream showed before its gap last changed,
    // with damaged frames of full length between: the grid it puts frames on is likelier than a
    // longer gap that swallows a damaged frame, so it is tried first (one or two of its spacings
    // on: the next frame may be damaged too).
    for (const int known : {s.lastSeen > 0 ? s.lastSeen : -1, s.priorGap}) {
        if (known < 0 || known == s.gap || !mayBeGap(known))
            continue;
        for (int k = 1; k <= kRepeatFrames; ++k) {
            if (before != qint64(k) * kDebugFrameSize + qint64(k + 1) * known)
                continue;
            for (int m = 1; m <= 2; ++m) {
                if (passes(q + m * (kDebugFrameSize + known))) {
                    *newGap = known;
                    *by = q + m * (kDebugFrameSize + known);
                    return Confirm::Yes;
                }
            }
            if (pending && !final)
                return Confirm::NotYet;
        }
    }
    // Once the stream has shown a frame, a window on its grid (a burst of chatter allowed in front
    // of each frame) is the stream's next frame as it was: it confirms no other gap for a window
    // in the damaged bytes before it.
    const auto onSteadyGrid = [&](qint64 at) {
        if (s.taken == 0)
            return false;
        const qint64 from = s.dropped + at - s.gap;
        return from >= 0 && from % spacing <= kStreamChatterMost * std::max<qint64>(1, from / spacing);
    };
    for (int m = 1; m <= 2; ++m) {
        for (int k = kRepeatFrames; k >= 0; --k) {
            const qint64 rest = before - qint64(k) * kDebugFrameSize;
            if (rest < 0 || rest % (k + 1) != 0)
                continue;
            const qint64 g = rest / (k + 1);
            if (g == s.gap || g > kStreamMostGap || !mayBeGap(g))
                continue;
            // A gap of a frame or more may as well be damaged frames and a few stray bytes: no
            // window passes a frame and a few stray bytes on (a frame there), and the window
            // behind the next one shows the gap once more.
            const qint64 next = q + m * (kDebugFrameSize + g);
            const bool longGap = g >= kDebugFrameSize;
            if (!onSteadyGrid(next) && passes(next)
                && (!longGap
                    || (m == 1 && firstIn(q + kDebugFrameSize, q + kDebugFrameSize + kStreamStraySlack) < 0
                        && (passes(next + kDebugFrameSize + g) || passes(next + 2 * (kDebugFrameSize + g)))))) {
                *newGap = int(g);
                *by = next;
                return Confirm::Yes;
            }
            // The next frame directly behind the gap is likelier than one behind a damaged frame:
            // that is not judged before this one is.
            if (pending && !final)
                return Confirm::NotYet;
        }
    }
    // Any spacing the windows behind repeat: this window, one a spacing on and one two spacings
    // on. Such a spacing may hold damaged frames of a shorter one: the stream's gap is learned
    // from the frames that follow, not from it.
    for (qint64 n = q + kDebugFrameSize;;) {
        n = firstIn(n, q + kDebugFrameSize + kStreamMostGap);
        if (n < 0)
            break;
        if (passes(q + 2 * (n - q))) {
            *newGap = s.gap;
            *by = n;
            return Confirm::Yes;
        }
        ++n;
    }
    return pending && !final ? Confirm::NotYet : Confirm::No;
}

// The window that begins with the last byte of the frame handed out last: it passes when that
// frame was cut to 1041 bytes and the byte it borrowed from this one happened to match its missing
// CRC byte. It is this frame only when the next frame is confirmed at the stream's spacing behind
// it (one or two spacings: the next one may be damaged).
Confirm confirmBorrowed(const DebugStreamState &s, const QByteArray &b, bool final)
{
    if (b.size() < kDebugFrameSize - 1)
        return final ? Confirm::No : Confirm::NotYet;
    const QByteArray window = s.lastByte + b.left(kDebugFrameSize - 1);
    if (!debugFrameCrcOk(window, 0))
        return Confirm::No;
    bool pending = false;
    for (int k = 1; k <= 2; ++k) {
        const int c = k * s.spacing() - 1;
        if (c + kDebugFrameSize > b.size())
            pending = true;
        else if (debugFrameCrcOk(b, c))
            return Confirm::Yes;
    }
    return pending && !final ? Confirm::NotYet : Confirm::No;
}

// A window behind `q` that overlaps it passes and is confirmed on the bytes there are.
bool overlappedByConfirmed(const QByteArray &b, const DebugStreamState &s, qint64 q)
{
    const qint64 end = std::min<qint64>(q + kDebugFrameSize, b.size() - kDebugFrameSize + 1);
    for (qint64 n = q + 1; n < end; ++n) {
        n = firstDebugFrameCrcOk(b, int(n), int(end));
        if (n < 0)
            return false;
        int gap = s.gap;
        qint64 by = -1;
        if (confirm(b, s, n, false, &gap, &by) == Confirm::Yes)
            return true;
    }
    return false;
}

// The stream's end confirms what nothing behind can: the window at `q` is a frame when it lies no
// more than two bursts of chatter past its slot on the grid counted from the last frame handed out
// (two ticks of the line's chatter may fall between two frames; a burst more for each damaged
// frame between), or in front of it by no more than the burst the gap may stand above what the
// frames show, and the frames handed out and passed over leave room for it among the frames asked
// for. With more frames due behind it (damaged ones), no more than kStreamEndDamagedMost damaged
// frames may lie between: every such slot a window may pass in by chance adds to the windows the
// end would take (the last frame asked for has but one slot). Whatever comes or fails to come
// behind it (damaged frames, nothing at all) does not matter. Judged only once the line has
// fallen quiet behind it.
bool lastFrameAtEnd(const DebugStreamState &s, const QByteArray &b, qint64 q, qint64 *framesBehind = nullptr)
{
    if (s.expected <= 0 || q < 0 || q + kDebugFrameSize > b.size() || !debugFrameCrcOk(b, int(q)))
        return false;
    const qint64 fromFirst = s.dropped + q - s.gap;
    qint64 between = fromFirst > 0 ? fromFirst / s.spacing() : 0; // damaged frames between
    qint64 lead = fromFirst > 0 ? fromFirst % s.spacing() : fromFirst;
    // Each frame may come early by as much as the gap stands above what the frames show (a burst
    // at most): a window just in front of the slot behind the next damaged frame is that slot's.
    const qint64 shortest = std::min(s.gap, kStreamChatterMost);
    if (lead > 0 && s.spacing() - lead <= shortest * (between + 2)) {
        lead -= s.spacing();
        ++between;
    }
    const qint64 behind = qint64(s.expected) - 1 - (qint64(s.taken) + s.lost + between);
    if (framesBehind)
        *framesBehind = behind;
    if (behind < 0 || (behind > 0 && between > kStreamEndDamagedMost))
        return false;
    if (lead > 0)
        return lead <= kStreamChatterMost * (between + 2);
    return lead < 0 && s.taken > 0 && s.dropped + q >= 0 && -lead <= shortest * (between + 1);
}

// Looks for the next frame in `b` from the offset the last look stopped at. Slots on the grid
// are checked first, offsets between them only after a slot failed, so an aligned stream costs
// one CRC per frame.
Decision decide(const DebugStreamState &s, const QByteArray &b, int finalBelow)
{
    // Windows below `finalBelow` are judged on the bytes there are: no more will come for them.
    const auto final = [finalBelow](qint64 q) { return q < finalBelow; };
    const Grid grid{s.gap - s.dropped, s.spacing()};
    // A window on the grid that passes is the frame, unless the stream shifted right there: the
    // next slot fails while a window a few stray bytes behind this one passes and is confirmed.
    // Then this one passed by chance.
    // The same holds for a window a few bytes in front of the slot (a frame cut short, fewer stray
    // bytes than the gap): the slot overlaps it and passed by chance.
    const auto shifted = [&](qint64 slot) {
        const qint64 next = slot + grid.period;
        if (next + kDebugFrameSize > b.size() || debugFrameCrcOk(b, int(next)))
            return false;
        const auto confirmedIn = [&](qint64 from, qint64 to) {
            for (int q = int(from);; ++q) {
                q = firstDebugFrameCrcOk(b, q, int(to));
                if (q < 0)
                    return false;
                int gap = s.gap;
                qint64 by = -1;
                if (confirm(b, s, q, true, &gap, &by) == Confirm::Yes)
                    return true;
            }
        };
        return confirmedIn(slot + 1, slot + kStreamStraySlack + 1)
               || confirmedIn(std::max<qint64>(0, slot - kStreamStraySlack), slot);
    };
    qint64 o = std::max(s.scanned, 0);
    for (;;) {
        const qint64 slot = grid.slotAtOrAfter(o);
        const bool slotPasses = slot + kDebugFrameSize <= b.size() && debugFrameCrcOk(b, int(slot));
        // A window on the grid that passes (and is no chance one) wins over the windows in front
        // of it that overlap it.
        const bool slotWins = slotPasses && !shifted(slot);
        // An undecided window a few bytes in front of it that passes too contends with it until
        // the next slot's bytes tell which one passed by chance (at the stream's end the slot
        // wins): the windows in front are looked at first.
        // A window a burst or a few stray bytes behind the slot that passes may be the frame, and
        // the slot a chance window on the stray bytes in front of it: the slot waits for the bytes
        // that tell (those behind it, and the next slot's once such a window passes), unless none
        // come (the stream's end, a line that stays quiet). Meanwhile the windows in front of it
        // are looked at as if it contended with them.
        const bool undecided = slotWins && !final(slot)
                               && (slot + kDebugFrameSize + kStreamStraySlack > b.size()
                                   || (slot + grid.period + kDebugFrameSize > b.size()
                                       && firstDebugFrameCrcOk(b, int(slot) + 1, int(slot) + kStreamStraySlack + 1) >= 0));
        const bool contended = slotWins && !final(slot) && slot + grid.period + kDebugFrameSize > b.size()
                               && firstDebugFrameCrcOk(b, int(std::max(o, slot - kStreamStraySlack)), int(slot)) >= 0;
        const bool slotFirst = slotWins && !contended && !undecided;
        const qint64 scanEnd = slotFirst ? slot - kDebugFrameSize + 1 : slot;
        for (qint64 q = o; q < scanEnd;) {
            const qint64 end = std::min<qint64>(scanEnd, b.size() - kDebugFrameSize + 1);
            if (q >= end)
                return {Verdict::NeedMore, int(q), 0};
            const int hit = firstDebugFrameCrcOk(b, int(q), int(end));
            if (hit < 0) {
                q = end;
                continue;
            }
            // The window that confirmed the frame handed out last, behind the stray bytes that
            // frame showed once more, is confirmed by it: the pair shows the gap twice, whatever
            // damaged frames follow. (Behind a burst of chatter only while no frame has shown the
            // gap yet: a window that passes by chance in the damaged frame behind a frame that
            // chatter shifted would be taken for a frame.)
            if (s.confirmedAt >= 0 && s.confirmedAt == s.lastSeen
                && (s.lastSeen > kStreamChatterMost || !s.gapSettled) && s.lastSeenTrusted
                && s.dropped + hit == s.confirmedAt)
                return {Verdict::Take, hit, s.gap};
            int gap = s.gap;
            qint64 by = -1;
            const Confirm c = confirm(b, s, hit, final(hit), &gap, &by);
            if (c == Confirm::Yes)
                return {Verdict::Take, hit, gap, by};
            if (c == Confirm::Beaten) {
                q = hit + 1;
                continue;
            }
            if (final(hit) && lastFrameAtEnd(s, b, hit))
                return {Verdict::Take, hit, s.gap};
            // Nothing confirms it, but no more frames are due behind it than the look ahead holds:
            // it may be the last good frame, which the stream's end confirms.
            qint64 behind = 0;
            if (c == Confirm::No && !final(hit) && lastFrameAtEnd(s, b, hit, &behind)
                && kDebugFrameSize + behind * (s.spacing() + kStreamChatterMost) <= kStreamLookAhead)
                return {Verdict::Wait, hit, 0};
            if (c == Confirm::NotYet) {
                // A frame on the grid that overlaps it and passes wins, and so does a window
                // behind it that overlaps it and is confirmed: this one may wait for bytes that
                // never come.
                const qint64 next = grid.slotAtOrAfter(hit + 1);
                const bool gridWins = next < hit + kDebugFrameSize && next + kDebugFrameSize <= b.size()
                                      && debugFrameCrcOk(b, int(next)) && !(next == slot && (contended || undecided));
                if (!gridWins && !overlappedByConfirmed(b, s, hit))
                    return {Verdict::Wait, hit, 0};
            }
            q = hit + 1; // passed by chance: never a frame
        }
        if (slot + kDebugFrameSize > b.size())
            return {Verdict::NeedMore, int(slot), 0};
        if (!slotPasses && slot == grid.first && s.lastByteHeld) {
            // The frame handed out last may have borrowed this frame's first byte.
            const Confirm c = confirmBorrowed(s, b, final(0)); // it waits at the front of `b`
            if (c == Confirm::Yes)
                return {Verdict::Take, -1, s.gap};
            if (c == Confirm::NotYet)
                return {Verdict::Wait, 0, 0}; // the look goes on from the start of `b`
        }
        if (slotWins) // the windows that contended with it were dropped
            return {undecided ? Verdict::Wait : Verdict::Take, int(slot), undecided ? 0 : s.gap};
        o = slot + 1; // the look goes on behind a slot that passed by chance
    }
}

// Frames passed over before a frame taken off the grid: `bytes` lie between the last frame's end
// (or the stream's start) and the stray gap in front of the frame taken, and frames follow one
// another at `spacing`. What is left over beyond a few stray bytes was a cut frame. (Stray bytes
// in front of two frames may together leave more: the count is then one too high until the end
// of the stream, which does not come before the line falls quiet, so no frame is lost by it.)
int framesPassedOffGrid(qint64 bytes, int spacing)
{
    if (bytes <= 0)
        return 0;
    return int(bytes / spacing + (bytes % spacing > kStreamStraySlack ? 1 : 0));
}
// The stray gap in front of every frame that `between` bytes from the last frame's end (or the
// stream's start) to a frame's start show when `passed` damaged frames of full length lie between,
// each behind the same gap. -1 when the bytes do not fit that (a cut frame, a burst).
int gapShown(qint64 between, int passed)
{
    const qint64 rest = between - qint64(passed) * kDebugFrameSize;
    if (rest < 0 || rest % (passed + 1) != 0 || rest / (passed + 1) > kStreamMostGap)
        return -1;
    return int(rest / (passed + 1));
}

} // namespace

bool readStreamFrame(QIODevice *device, DebugStreamState &state, DebugFrameInfo *frame, QString *error,
                     int timeoutMs)
{
    QByteArray &buffer = state.carry;
    QElapsedTimer timer;
    timer.start();
    // Everything available is taken at once; the surplus stays for the next call. Frames already
    // held are handed out without touching the device.
    auto more = [&](int waitMs) {
        if (device->bytesAvailable() <= 0)
            device->waitForReadyRead(waitMs);
        if (device->bytesAvailable() <= 0)
            return false;
        buffer.append(device->readAll());
        return true;
    };
    // Bytes at the front that can hold no frame any more are dropped (the grid is kept).
    auto dropFront = [&](int n) {
        if (n <= 0)
            return;
        state.dropped += n;
        buffer.remove(0, n);
        state.scanned = std::max(0, state.scanned - n);
        state.lastByteHeld = false;
    };
    // The count says every frame has come. The stream has ended unless bytes still come within a
    // quiet wait: a short one when every frame was handed out or passed over, else the rest of the
    // read's time (the bytes held may be stray bytes counted as frames while the sensor pauses).
    // A window that waits may be the last frame, which the stream's end confirms: then the quiet
    // wait is the short one too.
    auto quietEnd = [&](bool lastDue) {
        // Junk behind the last frame: bytes without a frame since the last frame once every frame
        // was decided, else the bytes held (the count may have taken stray bytes for frames).
        if ((state.allDecided() ? state.dropped : 0) + buffer.size() >= kStreamMostHeld)
            return true;
        const qint64 left = std::max<qint64>(0, timeoutMs - timer.elapsed());
        const bool shortWait = state.allDecided() || lastDue;
        return !more(int(shortWait ? std::min<qint64>(left, kStreamQuietMs) : left));
    };
    // A window that waits on a slot of the grid: only bytes behind it can unseat it.
    auto onSlot = [&](int offset) {
        const qint64 from = state.dropped + offset - state.gap;
        return from >= 0 && from % state.spacing() == 0 && debugFrameCrcOk(buffer, offset);
    };
    auto ended = [&]() {
        dropFront(buffer.size());
        setError(error, streamEndedText());
        return false;
    };
    for (;;) {
        // Bytes that are there already are never left out of a decision made at the time limit.
        const bool timeUp = timer.elapsed() >= timeoutMs && !more(0);
        const bool complete = state.complete();
        if (buffer.size() < kDebugFrameSize) {
            if (complete) {
                // Nothing more is due: what is left is the damaged rest of the last frame, unless
                // more comes.
                if (!quietEnd(false))
                    continue;
                return ended();
            }
            if (!timeUp) {
                more(1);
                continue;
            }
            Logger::instance().protocolDetail(
                QStringLiteral("stream debug RX timeout elapsedMs=%1 need=%2 got=%3 bytes=%4")
                    .arg(timer.elapsed())
                    .arg(kDebugFrameSize)
                    .arg(buffer.size())
                    .arg(hexDumpText(buffer.left(64))));
            setError(error, QStringLiteral("流式 debug 帧超时 (got %1B)").arg(buffer.size()));
            return false;
        }

        constexpr int kAllFinal = std::numeric_limits<int>::max();
        Decision d = decide(state, buffer, 0);
        if (d.verdict == Verdict::Wait) {
            // Everything in front of the waiting window has been decided: only the window and
            // its look ahead are held.
            state.scanned = d.offset;
            dropFront(d.offset);
            d.offset = 0;
        }
        if (d.verdict != Verdict::Take && complete) {
            // No frame is pinned in what is left: more bytes may still pin one.
            if (!quietEnd(d.verdict == Verdict::Wait && (lastFrameAtEnd(state, buffer, d.offset) || onSlot(d.offset)))) {
                state.scanned = d.offset;
                dropFront(d.offset); // decided: no frame in front of it
                continue;
            }
            d = decide(state, buffer, kAllFinal);
            if (d.verdict != Verdict::Take)
                return ended();
        }
        if (d.verdict == Verdict::Wait && timeUp && (lastFrameAtEnd(state, buffer, d.offset) || onSlot(d.offset))) {
            // The line stayed quiet for the read's whole time limit behind a window at its slot
            // (the sensor fell silent): nothing behind contends with it, and the stream's end
            // confirms it.
            d = {Verdict::Take, d.offset, state.gap};
        } else if (d.verdict == Verdict::Wait && timeUp) {
            // A window that waits for bytes that did not come within the read's time limit gives
            // way to a slot behind it that overlaps it and passes: the slot waited for the same
            // bytes.
            const Grid grid{state.gap - state.dropped, state.spacing()};
            const qint64 slot = grid.slotAtOrAfter(d.offset + 1);
            if (slot < d.offset + kDebugFrameSize && slot + kDebugFrameSize <= buffer.size()
                && debugFrameCrcOk(buffer, int(slot)))
                d = {Verdict::Take, int(slot), state.gap};
        }
        if (d.verdict != Verdict::Take) {
            state.scanned = d.offset;
            const bool tooMuch = buffer.size() >= 4 * kDebugFrameSize;
            if (d.verdict == Verdict::Wait && timeUp) {
                // A window that may be a frame waits for the bytes that confirm it.
                setError(error, QStringLiteral("流式 debug 帧超时 (got %1B)").arg(buffer.size()));
                return false;
            }
            if (d.verdict == Verdict::NeedMore && (timeUp || tooMuch)) {
                // No frame in four frames' worth of bytes (or no more time): keep what may still
                // hold the beginning of one.
                dropFront(buffer.size() - (kDebugFrameSize - 1));
                setError(error, QStringLiteral("流式 debug 帧 CRC 错误"));
                return false;
            }
            more(1);
            continue;
        }

        // A frame at -1 begins with the last byte of the frame handed out before it, which was cut
        // to 1041 bytes and passed with this byte.
        const bool borrowed = d.offset < 0;
        const Grid grid{state.gap - state.dropped, state.spacing()};
        const qint64 extra = d.offset - grid.first;
        const bool onGrid = !borrowed && extra >= 0 && extra % grid.period == 0;
        int passed = borrowed ? 0
                     : onGrid ? int(extra / grid.period)
                              : framesPassedOffGrid(state.dropped + d.offset - d.gap, kDebugFrameSize + d.gap);
        if (state.expected > 0)
            passed = std::max(0, std::min(passed, state.expected - state.taken - state.lost - 1));
        const qint64 skipped = state.dropped + d.offset;
        if (!borrowed && passed > 0 && skipped == state.priorGap) {
            // The gap the stream showed before the last change, once more: the change came from a
            // window that passed by chance, not from a damaged frame here.
            passed = 0;
            d.gap = state.priorGap;
        }
        if (borrowed) {
            Logger::instance().protocolDetail(
                QStringLiteral("stream debug 重同步: 上一帧缺 1 字节, 本帧自其末字节起"));
        } else if (skipped != state.gap || d.gap != state.gap) {
            Logger::instance().protocolDetail(
                QStringLiteral("stream debug 重同步: 丢弃错位 %1 字节后重新对齐").arg(skipped));
        }
        const QByteArray payload = borrowed ? (state.lastByte + buffer.left(kDebugPayloadSize - 1))
                                            : buffer.mid(d.offset, kDebugPayloadSize);
        const int end = d.offset + kDebugFrameSize;
        state.lastByte = buffer.at(end - 1);
        buffer.remove(0, end);
        state.lost += passed;
        state.confirmedAt = d.by >= 0 ? d.by - end : -1;
        state.dropped = 0;
        state.scanned = 0;
        state.lastByteHeld = true;
        // The gap the window's confirmation showed twice, or the stray bytes two frames in a row
        // showed in front of them.
        const int seen = borrowed ? -1 : gapShown(skipped, passed);
        // Stray bytes in front of a frame right behind the last one show its gap; spread over
        // damaged frames as well, only more than one burst of chatter brings: chatter in front
        // of one of them looks like a small gap in front of each.
        const bool seenTrusted = passed == 0 || (seen >= 0 && qint64(seen) * (passed + 1) > kStreamChatterMost);
        state.learnGap(seen, seenTrusted, d.gap);
        ++state.taken;
        DebugFrameInfo decoded;
        if (!decodeDebugPayload(payload, &decoded)) {
            setError(error, QStringLiteral("流式 debug 帧长度不足"));
            return false;
        }
        if (frame)
            *frame = decoded;
        if (error)
            error->clear();
        return true;
    }
}
