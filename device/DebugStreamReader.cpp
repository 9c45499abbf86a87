#include "device/DebugStreamReader.h"

#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/HexText.h"

#include <QElapsedTimer>
#include <QIODevice>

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
    seenCount = 0;
    lastByteHeld = false;
}

void DebugStreamState::learnGap(int seen)
{
    seenGaps[seenCount % kGapsKept] = seen;
    ++seenCount;
    // Stray bytes only ever add to the gap: the smallest of the last few is the stream's, so a
    // stray byte now and then moves nothing, and a gap that grew is taken once every one of the
    // last few frames showed it.
    gap = seen;
    for (int i = 0; i < std::min(seenCount, kGapsKept); ++i)
        gap = std::min(gap, seenGaps[i]);
}

int DebugStreamState::spacing() const
{
    return kDebugFrameSize + gap;
}

int DebugStreamState::framesAccounted() const
{
    // Whole spacings that have passed since the last frame handed out, dropped bytes included.
    const qint64 since = dropped + carry.size() - gap - kDebugFrameSize;
    const qint64 passed = since < 0 ? 0 : since / spacing() + 1;
    const qint64 all = qint64(taken) + lost + passed;
    return int(expected > 0 ? std::min<qint64>(all, expected) : all);
}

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

enum class Confirm { Yes, No, NotYet };

// A window at `q` that passes but lies off the grid is a frame only when a window one or two
// spacings behind it passes too (the stream shifted by stray bytes or a cut frame), or one frame
// (or one spacing and one frame) and the same stray bytes behind it (chatter, or the stream's
// spacing changed), or a window one or two frames and a few stray bytes behind it whose spacing
// puts this one on the grid of the last frame or repeats once more behind it.
Confirm confirm(const QByteArray &b, const DebugStreamState &s, const Grid &grid, qint64 q, bool final,
                int *newGap)
{
    bool pending = false;
    // Two more windows at one spacing, one or two frames apart (a damaged frame between each):
    // the stray gap in front of every frame is that spacing's.
    for (int m = 1; m <= 2; ++m) {
        const qint64 near = q + m * kDebugFrameSize;
        const qint64 far = near + m * kStreamStraySlack;
        if (far + kDebugFrameSize > b.size())
            pending = pending || !final;
        for (int n = int(near); n >= 0 && n <= far;) {
            n = firstDebugFrameCrcOk(b, n, int(std::min<qint64>(far + 1, b.size())));
            if (n < 0)
                break;
            if ((n - near) % m == 0) {
                const qint64 pairGap = (n - near) / m;
                // The pair's spacing also puts this window a whole number of spacings after the
                // last frame's end (or the stream's start), behind the same stray gap.
                const qint64 fromLast = s.dropped + q - pairGap;
                if (fromLast >= 0 && fromLast % (kDebugFrameSize + pairGap) == 0) {
                    *newGap = int(pairGap);
                    return Confirm::Yes;
                }
                // Or a third window at the same spacing.
                const qint64 third = 2 * qint64(n) - q;
                if (third + kDebugFrameSize > b.size())
                    pending = pending || !final;
                else if (debugFrameCrcOk(b, int(third))) {
                    *newGap = int(pairGap);
                    return Confirm::Yes;
                }
            }
            ++n;
        }
    }
    // Stray bytes after the end of the frame before it: the last frame handed out (or the
    // stream's start) ends at -dropped, every frame on its grid a spacing later.
    const qint64 lead = (q + s.dropped) % grid.period;
    // Until a frame has been handed out the stream's spacing is not known: only a window a few
    // stray bytes behind a slot of the stream's start (a frame's end there) is confirmed so.
    if (s.taken == 0 && lead > kStreamStraySlack)
        return pending ? Confirm::NotYet : Confirm::No;
    // One or two spacings behind it; or one frame, or one spacing and one frame, behind it with
    // the same stray bytes again (a line that shows a stray byte now and then: chatter).
    qint64 candidates[4] = {q + grid.period, q + 2 * grid.period, -1, -1};
    if (lead <= kStreamStraySlack) {
        candidates[2] = q + kDebugFrameSize + lead;
        candidates[3] = q + grid.period + kDebugFrameSize + lead;
    }
    for (int i = 0; i < 4; ++i) {
        const qint64 c = candidates[i];
        if (c < 0)
            continue;
        if (c + kDebugFrameSize > b.size()) {
            pending = pending || !final;
            continue;
        }
        if (debugFrameCrcOk(b, int(c))) {
            *newGap = i >= 2 ? int(lead) : s.gap;
            return Confirm::Yes;
        }
    }
    return pending ? Confirm::NotYet : Confirm::No;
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

// Looks for the next frame in `b` from the offset the last look stopped at. Slots on the grid
// are checked first, offsets between them only after a slot failed, so an aligned stream costs
// one CRC per frame.
Decision decide(const DebugStreamState &s, const QByteArray &b, int finalBelow)
{
    // Windows below `finalBelow` are judged on the bytes there are: no more will come for them.
    const auto final = [finalBelow](qint64 q) { return q < finalBelow; };
    const Grid grid{s.gap - s.dropped, s.spacing()};
    qint64 o = std::max(s.scanned, 0);
    for (;;) {
        const qint64 slot = grid.slotAtOrAfter(o);
        for (qint64 q = o; q < slot;) {
            const qint64 end = std::min<qint64>(slot, b.size() - kDebugFrameSize + 1);
            if (q >= end)
                return {Verdict::NeedMore, int(q), 0};
            const int hit = firstDebugFrameCrcOk(b, int(q), int(end));
            if (hit < 0) {
                q = end;
                continue;
            }
            int gap = s.gap;
            const Confirm c = confirm(b, s, grid, hit, final(hit), &gap);
            if (c == Confirm::Yes)
                return {Verdict::Take, hit, gap};
            if (c == Confirm::NotYet) {
                // A frame on the grid that overlaps it and passes wins: this one may wait for
                // bytes that never come.
                const qint64 next = grid.slotAtOrAfter(hit + 1);
                if (next >= hit + kDebugFrameSize || next + kDebugFrameSize > b.size()
                    || !debugFrameCrcOk(b, int(next)))
                    return {Verdict::Wait, hit, 0};
            }
            q = hit + 1; // passed by chance: never a frame
        }
        if (slot + kDebugFrameSize > b.size())
            return {Verdict::NeedMore, int(slot), 0};
        const bool slotOk = debugFrameCrcOk(b, int(slot));
        if (!slotOk && slot == grid.first && s.lastByteHeld) {
            // The frame handed out last may have borrowed this frame's first byte.
            const Confirm c = confirmBorrowed(s, b, final(0)); // it waits at the front of `b`
            if (c == Confirm::Yes)
                return {Verdict::Take, -1, s.gap};
            if (c == Confirm::NotYet)
                return {Verdict::Wait, 0, 0}; // the look goes on from the start of `b`
        }
        if (slotOk) {
            // A window on the grid that passes is the frame, unless the stream shifted right
            // there: the next slot fails while a window a few stray bytes behind this one passes
            // and is confirmed. Then this one passed by chance, and the look goes on behind it.
            const qint64 next = slot + grid.period;
            bool shifted = false;
            if (next + kDebugFrameSize <= b.size() && !debugFrameCrcOk(b, int(next))) {
                for (int q = int(slot) + 1; !shifted;) {
                    q = firstDebugFrameCrcOk(b, q, int(slot) + kStreamStraySlack + 1);
                    if (q < 0)
                        break;
                    int gap = s.gap;
                    shifted = confirm(b, s, grid, q, true, &gap) == Confirm::Yes;
                    ++q;
                }
            }
            if (!shifted)
                return {Verdict::Take, int(slot), s.gap};
        }
        o = slot + 1;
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
// stream's start) to a frame's start show: a few stray bytes, or damaged frames of full length
// each behind the same few stray bytes. -1 when the bytes fit neither (a cut frame, a burst).
int gapShown(qint64 between)
{
    for (qint64 m = 0; m * kDebugFrameSize <= between; ++m) {
        const qint64 rest = between - m * kDebugFrameSize;
        if (rest % (m + 1) == 0 && rest / (m + 1) <= kStreamStraySlack)
            return int(rest / (m + 1));
    }
    return -1;
}

// Once the count says every frame has come, bytes that keep coming without a frame in this much
// are junk behind the stream's end.
constexpr int kStreamMostHeld = 6 * kDebugFrameSize;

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
    // short quiet wait: the count may have taken stray bytes for frames.
    auto quietEnd = [&]() {
        if (buffer.size() >= kStreamMostHeld)
            return true; // junk behind the last frame
        const qint64 left = std::max<qint64>(0, timeoutMs - timer.elapsed());
        return !more(int(std::min<qint64>(left, kStreamQuietMs)));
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
                if (!quietEnd())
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
        if (d.verdict != Verdict::Take && complete) {
            // No frame is pinned in what is left: more bytes may still pin one.
            if (!quietEnd()) {
                state.scanned = d.offset;
                continue;
            }
            d = decide(state, buffer, kAllFinal);
            if (d.verdict != Verdict::Take)
                return ended();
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
        state.dropped = 0;
        state.scanned = 0;
        state.lastByteHeld = true;
        if (!borrowed) {
            const int seen = gapShown(skipped);
            if (seen >= 0)
                state.learnGap(seen);
        }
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
