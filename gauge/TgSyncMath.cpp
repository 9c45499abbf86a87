/*
 * Stateless helper calculations of the gauge: port ordering, window and sidebar sizes, the
 * phase-offset step of snapshot syncing, period codes, line load, 16-bit frame differences and
 * staleness limits. Each result depends only on its arguments.
 */
#include "gauge/TgSyncMath.h"

#include <QtMath>

#include <cstdlib>

bool paddedPortLess(const QString &a, const QString &b)
{
    // Padding makes shorter names sort first: "COM3" gets one more leading '0' than "COM10", so it
    // sorts before it; names over 20 characters stay unpadded.
    return a.rightJustified(20, QLatin1Char('0')) < b.rightJustified(20, QLatin1Char('0'));
}

QSize gaugeInitialSize(const QRect &available, bool hasScreen)
{
    const QRect area = hasScreen ? available : QRect(0, 0, 1480, 900);
    // A 1920 x 1040 area gives min(1480, 1843.2) = 1480 wide and min(900, 977.6) = 900 high.
    const int w = int(qMin(1480.0, area.width() * 0.96));
    const int h = int(qMin(900.0, area.height() * 0.94));
    return QSize(w, h);
}

int gaugeSidebarWidth(int windowWidth)
{
    return windowWidth < 1240 ? 344 : 408;
}

int nextPhaseOffset(int offset, qint32 d, int divider, int pollIntervalMs)
{
    if (d == 0)
        return offset;
    const qint64 magnitude = std::llabs(qint64(d));
    // Differences above max(3, 2 x divider) are left uncorrected: divider 4 ignores |d| > 8.
    if (magnitude > qMax(3, 2 * divider))
        return offset;
    // Worked case: divider 4, interval 20 ms, offset 9, d = -6 gives limit min(max(10, 2), 50) =
    // 10; |d| = 6 exceeds 4, so step is 2, negated to -2, giving 7.
    const int limit = qMin(qMax(pollIntervalMs / 2, 2), 50);
    int step = magnitude > qMax(divider, 1) ? 2 : 1;
    if (d < 0)
        step = -step;
    return qBound(-limit, offset + step, limit);
}

int samplePeriodMicros(int code)
{
    static const int periods[] = {333, 500, 1000, 2000, 3333};
    // Codes outside 0..4 clamp to the nearest end, so the array index is always in range.
    return periods[qBound(0, code, 4)];
}

double serialLineLoad(int frameBytes, double framesPerSecond, int baud)
{
    if (baud <= 0)
        return 0.0;
    return frameBytes * framesPerSecond * 10.0 / baud;
}

int frameDiff16(quint32 a, quint32 b)
{
    // The subtraction wraps in 16 bits before the signed cast: a = 2, b = 65535 gives 3, not
    // -65533.
    return qint16(quint16(quint16(a & 0xFFFF) - quint16(b & 0xFFFF)));
}

int staleLimitMs(bool polledMode, int pollIntervalMs)
{
    // An interval of 250 ms gives 750; an interval of 100 ms gives the 500 floor.
    return polledMode ? qMax(3 * pollIntervalMs, 500) : 500;
}
