// Stand-alone simulated sensor: prints the device path to open as its first line and answers the
// program until SIGINT or SIGTERM. Debug frames show a drifting peak on a noisy floor, and the
// measured value follows it.
#include "sim/SimulatedSensor.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
} // namespace

int main()
{
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    SimulatedSensor sensor;
    if (!sensor.isValid()) {
        std::fprintf(stderr, "zor_sim: cannot open a pseudo-terminal: %s\n", qPrintable(sensor.errorString()));
        return 1;
    }
    sensor.setLogLimits(1000, 64 * 1024); // runs for hours: keep only the recent past
    std::printf("%s\n", qPrintable(sensor.portPath()));
    std::fflush(stdout);
    int tick = 0;
    while (!stopRequested) {
        ::usleep(100 * 1000);
        ++tick;
        sensor.update([tick](SimState &s) {
            s.measureRaw = qint32(10000 + 2500 * std::sin(tick * 0.02) + (tick * 7919 % 40));
            s.judgeRaw = quint16((s.measureRaw > s.paramRaw("near_thr") ? 0x01 : 0x00) | 0x10);
        });
    }
    return 0;
}
