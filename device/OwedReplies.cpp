#include "device/OwedReplies.h"

#include "common/Crc16.h"
#include "device/DebugFrameCodec.h"

namespace {

constexpr int kMostEntries = 256;        // a line that never answers must not grow the list without end
constexpr int kLongestModbusFrame = 260; // counted reply of 255 data bytes
constexpr int kStrayBufferCap = 1024;
constexpr quint8 kDebugFunc = 0x41;
constexpr quint8 kSegmentFunc = 0x52;

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

} // namespace

OwedReplies::Shape OwedReplies::debugFrameShape()
{
    Shape shape;
    shape.func = kDebugFunc;
    shape.expectedTotal = kDebugFrameSize;
    shape.dynamicLength = false;
    shape.knownLength = kDebugFrameSize;
    shape.kind = Kind::Debug;
    return shape;
}

OwedReplies::Shape OwedReplies::segmentShape(int mostBytes)
{
    Shape shape;
    shape.func = kSegmentFunc;
    shape.dynamicLength = false;
    shape.kind = Kind::Segment;
    shape.mostBytes = mostBytes;
    return shape;
}

void OwedReplies::clear()
{
    entries.clear();
    lastActiveMs = -1;
    silentSinceMs = -1;
    doubtEndMs = -1;
}

void OwedReplies::noteSent(const Shape &shape, int exchange, qint64 nowMs, const Times &times,
                           const QByteArray &expected)
{
    Entry e;
    e.shape = shape;
    e.exchange = exchange;
    e.sentMs = nowMs;
    e.windowEndMs = nowMs + times.windowMs;
    e.forgetMs = nowMs + qMax(times.forgetMs, times.windowMs);
    e.dropMs = nowMs + qMax(times.rememberMs, times.forgetMs);
    e.expected = expected;
    quietSpanMs = e.dropMs - nowMs;
    for (const Entry &other : entries) { // a retry's reply is a copy of the one its exchange took
        if (other.exchange == exchange && !other.copy.isEmpty())
            e.copy = other.copy;
    }
    entries.append(e);
    if (entries.size() > kMostEntries) {
        entries.remove(0, entries.size() - kMostEntries);
        noteDoubt(nowMs); // a reply still owed was let go
    }
}

void OwedReplies::drop(qint64 arrivedMs)
{
    noteDropped(arrivedMs);
    for (int i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).dropMs <= arrivedMs)
            entries.remove(i);
    }
}

void OwedReplies::noteDropped(qint64 nowMs)
{
    // A request unanswered when it is let go: its reply, should it come later still, would be
    // counted for a later request. The line stays in doubt for as long again.
    for (const Entry &e : entries) {
        if (e.dropMs <= nowMs)
            doubtUntil(e.dropMs + (e.dropMs - e.sentMs));
    }
}

void OwedReplies::doubtUntil(qint64 untilMs)
{
    doubtEndMs = qMax(doubtEndMs, untilMs);
}

void OwedReplies::noteDoubt(qint64 nowMs)
{
    doubtUntil(nowMs + quietSpanMs);
}

void OwedReplies::noteBaudChange(qint64 nowMs)
{
    if (!entries.isEmpty())
        noteDoubt(nowMs);
}

bool OwedReplies::inDoubt(qint64 nowMs)
{
    noteDropped(nowMs);
    return nowMs < doubtEndMs;
}

int OwedReplies::countBefore(int exchange, qint64 nowMs) const
{
    int n = 0;
    for (const Entry &e : entries)
        n += e.exchange != exchange && e.forgetMs > nowMs ? 1 : 0;
    return n;
}

bool OwedReplies::fits(const Entry &e, const QByteArray &frame)
{
    if (e.shape.kind == Kind::Debug)
        return frame.size() == kDebugFrameSize;
    if (e.shape.kind == Kind::Segment) // a refusal is 01 D2 code CRC: five bytes, which fit too
        return frame.size() >= 2 && (e.shape.mostBytes < 0 || frame.size() <= e.shape.mostBytes);
    if (frame.size() < 2 || (byteAt(frame, 1) & 0x7F) != e.shape.func)
        return false;
    if (byteAt(frame, 1) & 0x80) // a refusal can answer any request of the function
        return frame.size() == 5;
    const int length = e.shape.dynamicLength ? (frame.size() >= 3 ? byteAt(frame, 2) + 5 : -1) : e.shape.expectedTotal;
    return frame.size() == length && (e.shape.knownLength < 0 || frame.size() == e.shape.knownLength);
}

bool OwedReplies::couldBe(const Entry &e, const QByteArray &frame)
{
    if (!fits(e, frame))
        return false;
    if (e.shape.kind != Kind::Modbus) // no header: only the CRC tells a reply
        return checkCrc16(frame) && (e.copy.isEmpty() || frame == e.copy);
    if (byteAt(frame, 1) & 0x80)
        return e.copy.isEmpty() || e.copy == frame;
    if (!e.copy.isEmpty())
        return frame == e.copy;
    return e.expected.isEmpty() || frame == e.expected;
}

int OwedReplies::settle(int i, qint64 handledMs)
{
    const int exchange = entries.at(i).exchange;
    entries.remove(0, i + 1); // the requests before it were answered by nothing: lost
    lastActiveMs = qMax(lastActiveMs, handledMs);
    return exchange;
}

OwedReplies::Counted OwedReplies::take(const QByteArray &frame, qint64 arrivedMs, qint64 handledMs,
                                       bool wholeBlock)
{
    drop(arrivedMs);
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &e = entries.at(i);
        // A segment of unknown bytes is told only by where the line fell quiet.
        if (e.shape.kind == Kind::Segment && e.copy.isEmpty() && !wholeBlock)
            continue;
        if (!couldBe(e, frame))
            continue;
        Counted counted;
        counted.byCopy = e.expected.isEmpty() && !e.copy.isEmpty();
        counted.exchange = settle(i, handledMs);
        return counted;
    }
    noteDoubt(handledMs); // a frame that no request still owed can have sent
    return Counted();
}

int OwedReplies::takeDamaged(const QByteArray &frame, qint64 arrivedMs, qint64 handledMs)
{
    drop(arrivedMs);
    noteDoubt(handledMs);
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).shape.kind != Kind::Segment && fits(entries.at(i), frame))
            return settle(i, handledMs);
    }
    return -1;
}

void OwedReplies::takeBefore(QByteArray *others, const QByteArray &frame, qint64 arrivedMs, qint64 handledMs,
                             int otherThan)
{
    const int at = others->indexOf(frame);
    if (at < 0)
        return;
    QByteArray before = others->left(at);
    scanStray(&before, arrivedMs, handledMs, 0, nullptr, otherThan);
    others->remove(0, at + frame.size());
}

void OwedReplies::ownReplyTaken(int exchange, const QByteArray &frame)
{
    for (Entry &e : entries) {
        if (e.exchange == exchange)
            e.copy = frame;
    }
}

int OwedReplies::debugFramesOwed() const
{
    int n = 0;
    for (const Entry &e : entries)
        n += e.shape.kind == Kind::Debug ? 1 : 0;
    return n;
}

int OwedReplies::takeDebugFrame(QByteArray *buffer, qint64 arrivedMs, qint64 handledMs)
{
    if (buffer->size() < kDebugFrameSize || !owesDebugFrame())
        return 0;
    const int at = firstDebugFrameCrcOk(*buffer, 0, buffer->size() - kDebugFrameSize + 1);
    if (at < 0)
        return 0;
    if (take(buffer->mid(at, kDebugFrameSize), arrivedMs, handledMs).exchange < 0)
        return 0;
    buffer->remove(0, at + kDebugFrameSize);
    return at + kDebugFrameSize;
}

int OwedReplies::takeFront(QByteArray *buffer, int exchange, qint64 arrivedMs, qint64 handledMs)
{
    drop(arrivedMs);
    int found = 0;
    for (bool again = true; again && !buffer->isEmpty();) {
        again = false;
        for (const Entry &e : entries) {
            if (e.exchange == exchange)
                break; // the exchange's own requests come after every earlier one
            int length = -1;
            if (e.shape.kind == Kind::Debug) {
                length = kDebugFrameSize;
            } else if (e.shape.kind == Kind::Segment) {
                length = e.copy.size(); // only a copy of a segment already taken has a known end
            } else if (buffer->size() >= 2 && byteAt(*buffer, 0) == 0x01 && (byteAt(*buffer, 1) & 0x7F) == e.shape.func) {
                if (byteAt(*buffer, 1) & 0x80)
                    length = 5;
                else if (!e.shape.dynamicLength)
                    length = e.shape.expectedTotal;
                else if (buffer->size() >= 3)
                    length = byteAt(*buffer, 2) + 5;
            }
            // A reply that is the whole block is left to the caller's take (it may be its own).
            if (length <= 0 || buffer->size() <= length)
                continue;
            const QByteArray frame = buffer->left(length);
            if (!checkCrc16(frame) || !couldBe(e, frame))
                continue;
            const int whose = take(frame, arrivedMs, handledMs).exchange;
            if (whose < 0 || whose == exchange)
                return found;
            buffer->remove(0, length);
            ++found;
            again = true;
            break;
        }
    }
    return found;
}

void OwedReplies::stopWaitingFor(int exchange, qint64 nowMs)
{
    for (Entry &e : entries) {
        if (e.exchange == exchange)
            e.windowEndMs = qMin(e.windowEndMs, nowMs);
    }
}

int OwedReplies::owedTo(int exchange) const
{
    int n = 0;
    for (const Entry &e : entries)
        n += e.exchange == exchange ? 1 : 0;
    return n;
}

qint64 OwedReplies::lastWindowEndMs(int exchange) const
{
    qint64 end = -1;
    for (const Entry &e : entries) {
        if (e.exchange == exchange)
            end = qMax(end, e.windowEndMs);
    }
    return end;
}

void OwedReplies::settleThrough(int exchange, qint64 nowMs)
{
    int last = -1;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).exchange == exchange)
            last = i;
    }
    if (last < 0)
        return;
    entries.remove(0, last + 1);
    noteDoubt(nowMs);
}

qint64 OwedReplies::waitUntilMs(int exchange, const Shape *own, bool withKnown, bool includeOwn, qint64 nowMs,
                                int sameFrom)
{
    qint64 until = -1;
    for (const Entry &e : entries) {
        if (e.windowEndMs <= nowMs) {
            if (lastActiveMs < e.sentMs) // a whole window went by and the line brought no reply
                silentSinceMs = qMax(silentSinceMs, e.sentMs);
            continue;
        }
        const bool mine = e.exchange == exchange || (sameFrom > 0 && e.exchange >= sameFrom);
        if (mine ? !includeOwn : (!withKnown && e.known()))
            continue;
        if (own && e.shape.func != own->func)
            continue;
        until = qMax(until, e.windowEndMs);
    }
    if (silentSinceMs >= 0 && lastActiveMs < silentSinceMs)
        return -1; // silent since a request whose whole window passed: not waited on again
    return until;
}

int OwedReplies::scanStray(QByteArray *buffer, qint64 arrivedMs, qint64 handledMs, int exchange,
                           QByteArray *ownFrame, int otherThan, int *takenThrough)
{
    drop(arrivedMs);
    int found = 0;
    int cut = 0; // bytes cut off the front through the frames taken
    const auto noteTaken = [&](int through) {
        ++found;
        cut += through;
        if (takenThrough)
            *takenThrough = cut;
    };
    const bool debugOwed = otherThan != kDebugFunc && owesDebugFrame();
    for (int through = 0; debugOwed && (through = takeDebugFrame(buffer, arrivedMs, handledMs)) > 0;)
        noteTaken(through);
    int pending = -1; // start of the first frame that may still complete
    for (int i = 0; i + 1 < buffer->size();) {
        bool taken = false;
        if (byteAt(*buffer, i) == 0x01) {
            const quint8 f = byteAt(*buffer, i + 1);
            const QVector<Entry> owedNow = entries; // take() below changes the list
            for (const Entry &e : owedNow) {
                if (e.shape.kind != Kind::Modbus || e.shape.func != (f & 0x7F) || e.shape.func == otherThan)
                    continue;
                int length = e.shape.expectedTotal;
                if (f & 0x80)
                    length = 5;
                else if (e.shape.dynamicLength)
                    length = i + 2 < buffer->size() ? byteAt(*buffer, i + 2) + 5 : 0;
                if (length <= 0 || i + length > buffer->size()) {
                    if (pending < 0 && length <= kLongestModbusFrame)
                        pending = i;
                    continue;
                }
                const QByteArray frame = buffer->mid(i, length);
                if (!checkCrc16(frame) || !couldBe(e, frame))
                    continue;
                const int whose = take(frame, arrivedMs, handledMs).exchange;
                if (whose < 0)
                    continue;
                buffer->remove(0, i + length);
                noteTaken(i + length);
                if (ownFrame && whose == exchange) {
                    *ownFrame = frame;
                    return found;
                }
                taken = true;
                break;
            }
        }
        if (taken) {
            i = 0;
            pending = -1;
        } else {
            ++i;
        }
    }
    // What may still become a frame stays: a Modbus frame's start, or while a debug frame is owed
    // (it has no header) the last bytes short of a whole one.
    int keepFrom = buffer->size();
    if (pending >= 0)
        keepFrom = pending;
    else if (buffer->endsWith(char(0x01)))
        keepFrom = buffer->size() - 1;
    if (debugOwed)
        keepFrom = qMin(keepFrom, qMax(0, buffer->size() - (kDebugFrameSize - 1)));
    buffer->remove(0, keepFrom);
    const int cap = debugOwed ? kDebugFrameSize - 1 + kStrayBufferCap : kStrayBufferCap;
    if (buffer->size() > cap)
        buffer->remove(0, buffer->size() - cap);
    return found;
}
