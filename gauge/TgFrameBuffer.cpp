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

void TgFrameBuffer::trim(int maxEntries)
{
    while (byFrame.size() > maxEntries) {
        if (order.isEmpty()) {
            byFrame.clear();
            break;
        }
        byFrame.remove(order.takeFirst());
    }
    while (order.size() > 4 * maxEntries)
        byFrame.remove(order.takeFirst());
}

void TgFrameBuffer::reset()
{
    byFrame.clear();
    order.clear();
}
