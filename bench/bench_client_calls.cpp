// Cost of the client's thread hand-over, of one exchange against the simulated sensor on a
// pseudo-terminal (a pty has no line time: this is the program's own overhead), and what replies
// that never come cost: the connect sequence against a sensor that never answers (on a quiet and
// on a chattering line), the 20 parameter reads of the main window with one reply lost, and the
// same reads against a sensor that loses every second reply; the LUT read-back's time.
#include "device/DeviceProtocolClient.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

double secondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

// The device calls of the main window's connect when the identity never comes: identity reads,
// the loader check, then the probe of every higher rate (a sensor left streaming fast).
void deadSensorConnect(DeviceProtocolClient &client)
{
    const int normal = 115200;
    const auto identity = [&](int timeoutMs, int retries) {
        if (!client.readVersionBlock(timeoutMs, retries).ok)
            client.readVersionBlockShort(timeoutMs, retries);
    };
    double at = 0;
    QElapsedTimer timer;
    timer.start();
    identity(120, 3);
    std::printf("  identity failure known after %.1f s\n", timer.nsecsElapsed() / 1e9);
    client.queryBootMode(120, 2);
    client.pingBootloader(1200, 1, 0.05);
    at = timer.nsecsElapsed() / 1e9;
    std::printf("  loader check done after %.1f s\n", at);
    for (int rate : DeviceProtocolClient::baudTable()) {
        if (rate <= normal)
            continue;
        client.setBaudRate(rate);
        client.stopDebugStream(normal, 30, 120);
        client.setBaudRate(normal);
        identity(180, 2);
    }
    client.setBaudRate(normal);
    std::printf("  high-rate recovery done after %.1f s\n", timer.nsecsElapsed() / 1e9);
}

} // namespace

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

    // The main window's 20 reads (250 ms, 3 attempts), clean and with one reply lost.
    for (int lostAt : {-1, 3}) {
        SimulatedSensor sensor;
        DeviceProtocolClient reader;
        if (lostAt >= 0) {
            SimFault lost = SimFault::make(SimFaultKind::LostReply, SimMatch::user(0x03), 1);
            lost.skip = lostAt;
            sensor.addFault(lost);
        }
        if (!reader.openPort(sensor.portPath(), 115200).ok)
            return 1;
        int failed = 0;
        const double s = secondsOf([&] {
            for (const ParamDef &p : paramDefinitions())
                failed += reader.readParameter(p, 250, 3).ok ? 0 : 1;
        });
        std::printf("%-32s %6.2f s for %d reads, %d failed\n", lostAt < 0 ? "20 reads, clean" : "20 reads, one reply lost", s,
                    int(paramDefinitions().size()), failed);
    }
    // Replies that never come.
    for (bool chatter : {false, true}) {
        SimulatedSensor dead;
        DeviceProtocolClient deadClient;
        dead.addFault(SimFault::make(SimFaultKind::Silent, SimMatch(), -1));
        if (chatter)
            dead.startChatter(0, QByteArray::fromHex("AA55"), 1); // a byte every millisecond
        if (!deadClient.openPort(dead.portPath(), 115200).ok)
            return 1;
        std::printf("connect to a sensor that never answers, %s line:\n", chatter ? "chattering" : "quiet");
        const double s = secondsOf([&] { deadSensorConnect(deadClient); });
        std::printf("%-32s %6.1f s\n", chatter ? "dead sensor's connect, chatter" : "dead sensor's connect", s);
    }
    {
        SimulatedSensor lossy;
        DeviceProtocolClient lossyClient;
        auto n = std::make_shared<int>(0); // simulator thread
        lossy.update([n](SimState &st) { st.replyLost = [n](const SimRequest &) { return (*n)++ % 2 == 1; }; });
        if (!lossyClient.openPort(lossy.portPath(), 115200).ok)
            return 1;
        int failed = 0;
        const double s = secondsOf([&] {
            for (const ParamDef &p : paramDefinitions())
                failed += lossyClient.readParameter(p, 250, 3).ok ? 0 : 1;
        });
        std::printf("%-32s %6.1f s for %d reads, %d failed\n",
                    "every second reply lost", s, int(paramDefinitions().size()), failed);
    }
    // The LUT read-back of the demo table (two segments, each ended by a quiet line of 0.5 s),
    // and a debug frame request, on a line with nothing late.
    {
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("lut.hex"));
        const SimState st = sim.state();
        const int bytes = st.lut[0].size() + st.lut[1].size();
        BoolResult r;
        const double s = secondsOf([&] { r = client.readLutToHex(path, nullptr, nullptr); });
        std::printf("%-32s %6.2f s for %d bytes%s\n", "LUT read-back", s, bytes, r.ok ? "" : " (failed)");
        DebugFrameInfo frame;
        timeIt("debug frame (0x41)", 100, [&](int) { return client.requestDebugFrame(&frame, nullptr); });
    }
    // The request (8 bytes) and reply (9 bytes) would take 17 x 10 bits on a real line.
    const double lineMs = 17.0 * 10.0 * 1000.0 / 115200.0;
    std::printf("a pty has no line time: a parameter read at 115200 baud would add %.2f ms\n", lineMs);
    return 0;
}
