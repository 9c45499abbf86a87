// Cost of the client's thread hand-over, and of one parameter read against the simulated
// sensor on a pseudo-terminal (a pty has no line time: this is the program's own overhead).
#include "device/DeviceProtocolClient.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());

    DeviceProtocolClient client;
    const int handOvers = 20000;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < handOvers; ++i)
        client.isOpen();
    const double handOverUs = t.nsecsElapsed() / 1000.0 / handOvers;
    std::printf("hand-over (isOpen, closed port): %.1f us per call\n", handOverUs);

    SimulatedSensor sim;
    if (!sim.isValid() || !client.openPort(sim.portPath(), 115200).ok) {
        std::printf("simulated sensor unavailable\n");
        return 1;
    }
    const ParamDef &def = *findParamDef(QStringLiteral("near_thr"));
    const ParamDef &hold = *findParamDef(QStringLiteral("hold_cycles"));
    // Exchanges that never meet a late reply: each kind on its own, so that a wait for a late
    // reply would show as a jump in its figure.
    auto timeIt = [&](const char *name, int rounds, const std::function<bool(int)> &exchange) {
        int failed = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < rounds; ++i)
            failed += exchange(i) ? 0 : 1;
        std::printf("%-32s %6.2f ms per exchange (%d failed)\n", name, timer.nsecsElapsed() / 1e6 / rounds, failed);
    };
    timeIt("parameter read (0x03)", 300, [&](int) { return client.readParameter(def, 500, 1).ok; });
    timeIt("measure read (0x42)", 300, [&](int) { return client.readMeasureValue(500, 1).ok; });
    timeIt("key lock action (0x42)", 300, [&](int i) { return client.setKeyLockEnabled(i % 2 == 0, 500).ok; });
    // writeParameter opens with a quiet-line drain of 120 ms, which dominates its figure.
    timeIt("parameter write (0x06)", 40, [&](int i) { return client.writeParameter(hold, 100 + i % 50).ok; });
    // The request (8 bytes) and reply (9 bytes) would take 17 x 10 bits on a real line.
    const double lineMs = 17.0 * 10.0 * 1000.0 / 115200.0;
    std::printf("a pty has no line time: a parameter read at 115200 baud would add %.2f ms\n", lineMs);
    return 0;
}
