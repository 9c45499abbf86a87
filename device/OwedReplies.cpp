#include "device/OwedReplies.h"

#include "common/Crc16.h"

namespace {

constexpr int kMostEntries = 64;      // a line that never answers must not grow the list without end
constexpr int kLongestModbusFrame = 260; // counted reply of 255 data bytes
constexpr int kStrayBufferCap = 1024;

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

} // namespace

void OwedReplies::clear()
{
    entries.clear();
    lastReplyMs = -1;
    lastThrown.clear();
}

void OwedReplies::noteSent(const Shape &shape, int exchange, qint64 nowMs, qint64 windowMs, qint64 forgetMs,
                           const QByteArray &expectedReply)
{
    forgetExpired(nowMs);
    Entry e;
    e.shape = shape;
    e.exchange = exchange;
    e.sentMs = nowMs;
    e.windowEndMs = nowMs + windowMs;
    e.forgetMs = nowMs + forgetMs;
    e.copy = expectedReply;
    // A retry's reply is a copy of the one its exchange already took.
    for (const Entry &other : entries) {
        if (e.copy.isEmpty() && other.exchange == exchange && !other.copy.isEmpty())
            e.copy = other.copy;
    }
    entries.append(e);
    if (entries.size() > kMostEntries)
        entries.remove(0, entries.size() - kMostEntries);
}

void OwedReplies::forgetExpired(qint64 nowMs)
{
    for (int i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).forgetMs <= nowMs)
            entries.remove(i);
    }
}

qint64 OwedReplies::waitUntilMs(qint64 nowMs) const
{
    qint64 until = -1;
    const Entry *oldestUnknown = nullptr;
    for (const Entry &e : entries) {
        if (!e.copy.isEmpty() || e.forgetMs <= nowMs)
            continue;
        if (!oldestUnknown)
            oldestUnknown = &e;
        if (e.windowEndMs > nowMs)
            until = qMax(until, e.windowEndMs);
    }
    if (until < 0)
        return -1;
    if (oldestUnknown->windowEndMs <= nowMs && lastReplyMs < oldestUnknown->sentMs)
        return -1; // a whole window went by and the line brought no reply at all
    return until;
}

bool OwedReplies::couldBe(const Entry &e, const QByteArray &frame)
{
    if (frame.size() < 2 || (byteAt(frame, 1) & 0x7F) != e.shape.func)
        return false;
    if (byteAt(frame, 1) & 0x80)
        return frame.size() == 5;
    return e.shape.knownLength < 0 || frame.size() == e.shape.knownLength;
}

void OwedReplies::settle(int index, qint64 nowMs)
{
    entries.remove(0, index + 1);
    lastReplyMs = nowMs;
}

OwedReplies::Verdict OwedReplies::judge(const QByteArray &frame, int exchange, const Shape &own,
                                        const QByteArray &ownReply, qint64 nowMs)
{
    forgetExpired(nowMs);
    for (int i = 0; i < entries.size() && entries.at(i).exchange != exchange; ++i) {
        const Entry &e = entries.at(i);
        if (!couldBe(e, frame))
            continue;
        if (!e.copy.isEmpty() && e.copy != frame) {
            entries.remove(i--); // that copy was lost: a later reply is here
            continue;
        }
        const bool known = !e.copy.isEmpty();
        const int earlier = e.exchange;
        settle(i, nowMs);
        if (known) {
            lastThrown = frame;
            return Verdict::Stale;
        }
        for (Entry &sibling : entries) { // the other attempts of that exchange would send the same
            if (sibling.exchange == earlier && sibling.copy.isEmpty())
                sibling.copy = frame;
        }
        lastThrown = frame;
        return Verdict::Stale;
    }
    Entry ownEntry;
    ownEntry.shape = own;
    const bool exception = (byteAt(frame, 1) & 0x80) != 0;
    if (!couldBe(ownEntry, frame) || (!exception && !ownReply.isEmpty() && frame != ownReply))
        return Verdict::Stranger;
    int first = 0;
    while (first < entries.size() && entries.at(first).exchange != exchange)
        ++first;
    if (first < entries.size())
        settle(first, nowMs); // earlier exchanges' replies would have come first: they were lost
    else
        settle(first - 1, nowMs);
    for (Entry &e : entries) {
        if (e.exchange == exchange)
            e.copy = frame;
    }
    return Verdict::Own;
}

bool OwedReplies::countSeen(const QByteArray &frame, qint64 nowMs)
{
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &e = entries.at(i);
        if (!couldBe(e, frame))
            continue;
        if (!e.copy.isEmpty() && e.copy != frame) {
            entries.remove(i--);
            continue;
        }
        const int exchange = e.exchange;
        settle(i, nowMs);
        for (Entry &sibling : entries) {
            if (sibling.exchange == exchange && sibling.copy.isEmpty())
                sibling.copy = frame;
        }
        return true;
    }
    return false;
}

int OwedReplies::scanStray(QByteArray *buffer, qint64 nowMs)
{
    forgetExpired(nowMs);
    int found = 0;
    int pending = -1; // start of the first frame that may still complete
    for (int i = 0; i + 1 < buffer->size();) {
        bool taken = false;
        if (byteAt(*buffer, i) == 0x01) {
            const quint8 f = byteAt(*buffer, i + 1);
            for (const Entry &e : entries) {
                if (e.shape.func != (f & 0x7F))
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
                if (checkCrc16(frame) && countSeen(frame, nowMs)) {
                    buffer->remove(0, i + length);
                    ++found;
                    taken = true;
                    break;
                }
            }
        }
        if (taken) {
            i = 0;
            pending = -1;
        } else {
            ++i;
        }
    }
    if (pending >= 0)
        buffer->remove(0, pending);
    else if (buffer->endsWith(char(0x01)))
        buffer->remove(0, buffer->size() - 1);
    else
        buffer->clear();
    if (buffer->size() > kStrayBufferCap)
        buffer->remove(0, buffer->size() - kStrayBufferCap);
    return found;
}

void OwedReplies::exchangeEnded(int exchange)
{
    if (!lastThrown.isEmpty()) {
        for (Entry &e : entries) {
            if (e.exchange == exchange && e.copy.isEmpty())
                e.copy = lastThrown;
        }
    }
    lastThrown.clear();
}
