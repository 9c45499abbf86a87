#include "gauge/TgFrameBuffer.h"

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

int TgFrameBuffer::expire(qint64 newestUs, qint64 countFromUs)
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
        if (it->timestampUs >= countFromUs) {
            lost.insert(n, it->timestampUs);
            lostOrder.append(n);
            ++dropped;
        }
        byFrame.erase(it);
        order.removeFirst();
    }
    const qint64 forgetBefore = newestUs - 4 * kWaitUs;
    while (!lostOrder.isEmpty()) {
        const auto it = lost.constFind(lostOrder.first());
        if (it != lost.constEnd() && it.value() >= forgetBefore && lostOrder.size() <= kMaxWaiting)
            break;
        if (it != lost.constEnd())
            lost.erase(it);
        lostOrder.removeFirst();
    }
    return dropped;
}

bool TgFrameBuffer::takeLost(quint32 frameNo)
{
    return lost.remove(frameNo) > 0;
}

void TgFrameBuffer::reset()
{
    byFrame.clear();
    order.clear();
    lost.clear();
    lostOrder.clear();
}
