#include "device/OwedReplies.h"

#include "common/Crc16.h"

namespace {

constexpr int kMostEntries = 64;         // a line that never answers must not grow the list without end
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
    lastActiveMs = -1;
}

void OwedReplies::noteSent(const Shape &shape, int exchange, qint64 nowMs, qint64 windowMs, qint64 forgetMs,
                           const QByteArray &expected)
{
    expire(nowMs);
    Entry e;
    e.shape = shape;
    e.exchange = exchange;
    e.sentMs = nowMs;
    e.windowEndMs = nowMs + windowMs;
    e.forgetMs = nowMs + qMax(forgetMs, windowMs);
    e.expected = expected;
    for (const Entry &other : entries) { // a retry's reply is a copy of the one its exchange took
        if (other.exchange == exchange && !other.copy.isEmpty())
            e.copy = other.copy;
    }
    entries.append(e);
    if (entries.size() > kMostEntries)
        entries.remove(0, entries.size() - kMostEntries);
}

void OwedReplies::expire(qint64 nowMs)
{
    for (int i = entries.size() - 1; i >= 0; --i) {
        const Entry &e = entries.at(i);
        if (e.forgetMs <= nowMs)
            entries.remove(i);
    }
}

int OwedReplies::countBefore(int exchange, qint64 nowMs)
{
    expire(nowMs);
    int n = 0;
    for (const Entry &e : entries)
        n += e.exchange != exchange ? 1 : 0;
    return n;
}

bool OwedReplies::couldBe(const Entry &e, const QByteArray &frame)
{
    if (frame.size() < 2 || (byteAt(frame, 1) & 0x7F) != e.shape.func)
        return false;
    if (byteAt(frame, 1) & 0x80) // a refusal can answer any request of the function
        return frame.size() == 5 && (e.copy.isEmpty() || e.copy == frame);
    const int length = e.shape.dynamicLength ? (frame.size() >= 3 ? byteAt(frame, 2) + 5 : -1) : e.shape.expectedTotal;
    if (frame.size() != length || (e.shape.knownLength >= 0 && frame.size() != e.shape.knownLength))
        return false;
    if (!e.copy.isEmpty())
        return frame == e.copy;
    return e.expected.isEmpty() || frame == e.expected;
}

int OwedReplies::take(const QByteArray &frame, qint64 nowMs)
{
    expire(nowMs);
    for (int i = 0; i < entries.size(); ++i) {
        if (!couldBe(entries.at(i), frame))
            continue;
        const int exchange = entries.at(i).exchange;
        entries.remove(0, i + 1); // the requests before it were answered by nothing: lost
        lastActiveMs = qMax(lastActiveMs, nowMs);
        return exchange;
    }
    return -1;
}

void OwedReplies::ownReplyTaken(int exchange, const QByteArray &frame)
{
    for (Entry &e : entries) {
        if (e.exchange == exchange)
            e.copy = frame;
    }
}

qint64 OwedReplies::waitUntilMs(int exchange, const Shape *own, bool withKnown, bool includeOwn, qint64 nowMs)
{
    expire(nowMs);
    qint64 until = -1;
    for (const Entry &e : entries) {
        if (e.windowEndMs <= nowMs) {
            if (lastActiveMs < e.sentMs)
                return -1; // a whole window went by and the line brought nothing at all
            continue;
        }
        const bool mine = e.exchange == exchange;
        if (mine ? !includeOwn : (!withKnown && e.known()))
            continue;
        if (own && e.shape.func != own->func)
            continue;
        until = qMax(until, e.windowEndMs);
    }
    return until;
}

int OwedReplies::scanStray(QByteArray *buffer, qint64 nowMs, int exchange, QByteArray *ownFrame)
{
    expire(nowMs);
    int found = 0;
    int pending = -1; // start of the first frame that may still complete
    for (int i = 0; i + 1 < buffer->size();) {
        bool taken = false;
        if (byteAt(*buffer, i) == 0x01) {
            const quint8 f = byteAt(*buffer, i + 1);
            const QVector<Entry> owedNow = entries; // take() below changes the list
            for (const Entry &e : owedNow) {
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
                if (!checkCrc16(frame))
                    continue;
                const int whose = take(frame, nowMs);
                if (whose < 0)
                    continue;
                buffer->remove(0, i + length);
                ++found;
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
