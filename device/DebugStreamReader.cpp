#include "device/DebugStreamReader.h"

#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/HexText.h"

#include <QElapsedTimer>
#include <QIODevice>

#include <algorithm>

void DebugStreamState::reset(int expectedFrames)
{
    carry.clear();
    dropped = 0;
    expected = std::max(0, expectedFrames);
    taken = 0;
    lost = 0;
}

int DebugStreamState::framesAccounted() const
{
    return taken + lost + int((dropped + carry.size()) / kDebugFrameSize);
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

enum class Verdict { Take, Skip, Wait, None };

struct Decision
{
    // Take: the frame's offset. Skip: the bytes of a frame that cannot be told from a chance
    // window, dropped as one lost frame; the alignment goes on behind them. Wait, None: where the
    // scan goes on.
    Verdict verdict = Verdict::None;
    int offset = 0;
};

// The first window passing its CRC that begins one frame after `o`, allowing the stray slack:
// its offset, -1 when there is none, -2 when the bytes to tell are not all here yet.
int successorOf(const QByteArray &b, int o)
{
    const int first = o + kDebugFrameSize;
    for (int n = first; n <= first + kStreamStraySlack; ++n) {
        if (n + kDebugFrameSize > b.size())
            return -2;
        if (debugFrameCrcOk(b, n))
            return n;
    }
    return -1;
}

// The last window in from..to that passes, -1 when none does.
int lastPassing(const QByteArray &b, int from, int to)
{
    int found = -1;
    for (int q = from; q <= to && q + kDebugFrameSize <= b.size(); ++q)
        if (debugFrameCrcOk(b, q))
            found = q;
    return found;
}

// Whether a window `sinceFrame` bytes after the last frame's end lies where a frame is due.
bool onFrameGrid(qint64 sinceFrame, bool lastOwed)
{
    const qint64 frames = sinceFrame / kDebugFrameSize;
    const qint64 rest = sinceFrame % kDebugFrameSize;
    if (rest > kStreamStraySlack * (frames + 1))
        return false;
    return frames <= 1 || lastOwed;
}

Decision decide(const DebugStreamState &s, const QByteArray &b, int scanFrom, bool final)
{
    for (int o = scanFrom; o + kDebugFrameSize <= b.size(); ++o) {
        if (!debugFrameCrcOk(b, o))
            continue;
        const qint64 sinceFrame = s.dropped + o;
        const bool lastOwed =
            s.expected > 0 && s.taken + s.lost + int(sinceFrame / kDebugFrameSize) + 1 >= s.expected;
        int next = successorOf(b, o);
        if (next == -2) {
            if (!final && !lastOwed)
                return {Verdict::Wait, o};
            next = -1;
        }
        if (next >= 0) {
            // Two overlapping windows that pass cannot be told apart: neither is a frame, and the
            // one behind them is where the stream goes on.
            if (lastPassing(b, o + 1, next - kDebugFrameSize) < 0)
                return {Verdict::Take, o};
            return {Verdict::Skip, next};
        }
        if (onFrameGrid(sinceFrame, lastOwed)) {
            // The real frame may lie a few stray bytes behind a window passing by chance.
            const int reach = 2 * kStreamStraySlack * int(sinceFrame / kDebugFrameSize + 1);
            if (lastPassing(b, o + 1, o + reach) < 0)
                return {Verdict::Take, o};
            return {Verdict::Skip, o + kDebugFrameSize};
        }
    }
    return {Verdict::None, std::max(scanFrom, b.size() - kDebugFrameSize + 1)};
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
    int scanFrom = 0;
    for (;;) {
        // Bytes that are there already are never left out of a decision made at the time limit.
        const bool timeUp = timer.elapsed() >= timeoutMs && !more(0);
        if (buffer.size() < kDebugFrameSize) {
            if (state.complete()) {
                // Nothing more is due: what is left is the damaged rest of the last frame.
                state.dropped += buffer.size();
                buffer.clear();
                setError(error, streamEndedText());
                return false;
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

        const bool final = timeUp || state.complete();
        const Decision d = decide(state, buffer, scanFrom, final);
        if (d.verdict == Verdict::Skip) {
            state.lost += int(std::max<qint64>(1, (state.dropped + d.offset) / kDebugFrameSize));
            state.dropped = 0;
            buffer.remove(0, d.offset);
            scanFrom = 0;
            continue;
        }
        if (d.verdict == Verdict::Wait || (d.verdict == Verdict::None && !final && buffer.size() < 3 * kDebugFrameSize)) {
            scanFrom = d.offset;
            more(1);
            continue;
        }
        if (d.verdict == Verdict::None) {
            // No frame in three frames' worth of bytes (or no more time): keep what may still
            // hold the beginning of one.
            const int drop = buffer.size() - (kDebugFrameSize - 1);
            state.dropped += drop;
            buffer.remove(0, drop);
            setError(error, QStringLiteral("流式 debug 帧 CRC 错误"));
            return false;
        }

        const qint64 skipped = state.dropped + d.offset;
        if (skipped > 0) {
            Logger::instance().protocolDetail(
                QStringLiteral("stream debug 重同步: 丢弃错位 %1 字节后重新对齐").arg(skipped));
        }
        const QByteArray payload = buffer.mid(d.offset, kDebugPayloadSize);
        buffer.remove(0, d.offset + kDebugFrameSize);
        state.lost += int(skipped / kDebugFrameSize);
        state.dropped = 0;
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
