// Cost of the client's thread hand-over, and of one parameter read against the simulated
// sensor on a pseudo-terminal (a pty has no line time: this is the program's own overhead).
#include "device/DeviceProtocolClient.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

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
    const int reads = 500;
    int failed = 0;
    t.restart();
    for (int i = 0; i < reads; ++i) {
        if (!client.readParameter(def, 500, 1).ok)
            ++failed;
    }
    const double readMs = t.nsecsElapsed() / 1e6 / reads;
    // The request (8 bytes) and reply (9 bytes) would take 17 x 10 bits on a real line.
    const double lineMs = 17.0 * 10.0 * 1000.0 / 115200.0;
    std::printf("parameter read round trip: %.2f ms (%d failed); line time at 115200 baud would add %.2f ms\n",
                readMs, failed, lineMs);
    return 0;
}
