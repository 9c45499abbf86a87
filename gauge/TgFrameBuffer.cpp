#include "gauge/TgFrameBuffer.h"

#include "gauge/TgSyncMath.h"

void TgFrameBuffer::insert(quint32 frameNo, const TgReading &reading)
{
    if (!byFrame.contains(frameNo))
        order.append(frameNo);
    byFrame.insert(frameNo, reading);
}

bool TgFrameBuffer::take(quint32 frameNo, TgReading *out)
{
    auto it = byFrame.find(frameNo);
    if (it == byFrame.end())
        return false;
    if (out)
        *out = it.value();
    byFrame.erase(it);
    return true;
}

bool TgFrameBuffer::startedBy(quint32 frameNo) const
{
    return streaming && frameDiff16(frameNo, firstFrame) >= 0;
}

int TgFrameBuffer::noteStream(quint32 frameNo, const TgFrameBuffer &other)
{
    newestFrame = frameNo;
    if (streaming)
        return 0;
    streaming = true;
    firstFrame = frameNo;
    // Until now nothing of the other buffer was counted: its readings had no stream to pair with.
    int known = 0;
    for (const quint32 n : qAsConst(other.lostOrder))
        if (other.lost.contains(n) && startedBy(n))
            ++known;
    return known;
}

void TgFrameBuffer::remember(quint32 frameNo)
{
    lost.insert(frameNo);
    lostOrder.append(frameNo);
    while (lostOrder.size() > kMaxLost)
        lost.remove(lostOrder.takeFirst());
}

int TgFrameBuffer::expire(qint64 newestUs, const TgFrameBuffer &other)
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
        if (other.startedBy(n))
            ++dropped;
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
        if (other.startedBy(n) && frameDiff16(other.newestFrame, n) >= 0)
            ++dropped;
    }
    byFrame.clear();
    order.clear();
    return dropped;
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
    streaming = false;
    firstFrame = newestFrame = 0;
}
