// What lost debug frames cost the polls after them: 30 debug polls against the simulated sensor
// on a pseudo-terminal, on a clean line, with the first frame lost and with the first three lost.
// Printed per run: the time of all polls, the requests sent, and the time and requests of the
// polls after the first one that got its frame.
#include "device/DeviceProtocolClient.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int kPolls = 30;

void run(int lost)
{
    SimulatedSensor sim;
    DeviceProtocolClient client;
    if (!sim.isValid() || !client.openPort(sim.portPath(), 115200).ok) {
        std::printf("simulated sensor unavailable\n");
        return;
    }
    const SimMatch debug = SimMatch::user(0x41);
    if (lost > 0)
        sim.addFault(SimFault::make(SimFaultKind::LostReply, debug, lost));
    QElapsedTimer all;
    all.start();
    QElapsedTimer after;
    int failed = 0;
    int requestsAtFirstFrame = -1;
    for (int i = 0; i < kPolls; ++i) {
        DebugFrameInfo frame;
        QString error;
        const bool ok = client.requestDebugFrame(&frame, &error);
        failed += ok ? 0 : 1;
        if (ok && requestsAtFirstFrame < 0) {
            sim.waitForInputHandled();
            requestsAtFirstFrame = sim.requests(debug).size();
            after.start();
        }
    }
    const double total = all.nsecsElapsed() / 1e9;
    const double rest = after.isValid() ? after.nsecsElapsed() / 1e9 : 0.0;
    sim.waitForInputHandled();
    const int requests = sim.requests(debug).size();
    const int polls = kPolls - failed;
    std::printf("%-18s %d polls in %.2f s, %d failed, %d requests; the %d polls after the first frame: "
                "%.2f s (%.1f ms each), %d requests\n",
                lost == 0 ? "clean line:" : lost == 1 ? "first frame lost:" : "first three lost:", kPolls, total,
                failed, requests, polls - 1, rest, polls > 1 ? rest * 1000.0 / (polls - 1) : 0.0,
                requests - requestsAtFirstFrame);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    for (int lost : {0, 1, 3})
        run(lost);
    return 0;
}
