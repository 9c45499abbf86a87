// Two simulated thickness sensors for running the thickness gauge without hardware: prints
// "A <path>" and "B <path>" (the ports to connect) and answers until SIGINT or SIGTERM. Both count
// the same frames at the chosen period, so their streams pair by frame number; A sees the upper
// surface of a strip of about 1 mm and B the lower one, with a slow drift and a little noise.
//
//   zor_tg_sim [period-us]    (default 1000)
#include "sim/SimParentWatch.h"
#include "sim/SimulatedThicknessSensor.h"

#include <QCoreApplication>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

qint32 noise(quint32 frame, quint32 salt)
{
    quint32 x = frame * 2654435761u ^ salt;
    x ^= x >> 13;
    return qint32(x % 7) - 3;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int periodUs = argc > 1 ? qBound(100, QByteArray(argv[1]).toInt(), 100000) : 1000;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!endWithParent())
        return 1;
    SimulatedThicknessSensor a;
    SimulatedThicknessSensor b;
    if (!a.isValid() || !b.isValid()) {
        std::fprintf(stderr, "zor_tg_sim: cannot open a pseudo-terminal: %s\n", qPrintable(a.errorString()));
        return 1;
    }
    const quint16 periodCode = periodUs <= 333 ? 0 : periodUs <= 500 ? 1 : periodUs <= 1000 ? 2 : periodUs <= 2000 ? 3 : 4;
    a.update([&](TgSimState &s) {
        s.framePeriodUs = periodUs;
        s.samplePeriodCode = periodCode;
        // Distance to the upper surface in 0.001 mm, drifting slowly.
        s.valueSource = [periodUs](quint32 frame) {
            const double t = double(frame) * periodUs / 1e6;
            return qint32(12000 + 20 * std::sin(t * 0.7)) + noise(frame, 0x5A5A);
        };
    });
    b.update([&](TgSimState &s) {
        s.framePeriodUs = periodUs;
        s.samplePeriodCode = periodCode;
        s.valueSource = [periodUs](quint32 frame) {
            const double t = double(frame) * periodUs / 1e6;
            return qint32(11000 - 20 * std::sin(t * 0.7) + 4 * std::sin(t * 0.13)) + noise(frame, 0xA5A5);
        };
    });
    std::printf("A %s\nB %s\n", qPrintable(a.portPath()), qPrintable(b.portPath()));
    std::fflush(stdout);
    while (!stopRequested) {
        ::usleep(200 * 1000);
        for (SimulatedThicknessSensor *s : {&a, &b}) {
            s->clearRequests(); // runs for hours: keep the logs short
            s->clearTraffic();
        }
    }
    return 0;
}
