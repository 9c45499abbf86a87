// Throughput of a firmware transfer through the bootloader against the simulated sensor.
// A pseudo-terminal has no line speed: the simulator paces its replies at the line rate, and the
// time each request needs on a real line (10 bits per byte) is modelled by delaying the loader's
// answer by that time. Prints the payload rate and its share of the line rate, once with and once
// without the modelled request time.
//
//   bench_boot_transfer [image KiB, default 64] [baud, default 115200]

#include "device/DeviceProtocolClient.h"
#include "sim/SimBootloader.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <cmath>
#include <cstdio>

namespace {

double runTransfer(int kib, int baud, bool modelRequestTime)
{
    SimulatedSensor sim;
    if (!sim.isValid()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
        return -1;
    }
    sim.update([baud](SimState &s) {
        s.mode = SimMode::Loader;
        s.sensorBaud = baud;
        s.linePacing = true;
    });
    if (modelRequestTime) {
        for (int code : {0x03, 0x05, 0x06, 0x07, 0x0F}) {
            sim.setHandler(SimMatch::loader(code), [baud](const SimRequest &r, SimState &s) {
                SimReply reply = simLoaderCommand(r, s);
                reply.delayMs = int(std::lround(r.bytes.size() * 10 * 1000.0 / baud));
                return reply;
            });
        }
    }

    DeviceProtocolClient client;
    const BoolResult opened = client.openPort(sim.portPath(), baud);
    if (!opened.ok) {
        std::fprintf(stderr, "open: %s\n", qPrintable(opened.message));
        return -1;
    }

    QByteArray image(kib * 1024, 0);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) & 0xFF);

    QElapsedTimer timer;
    timer.start();
    const LoaderResult result = client.transferFirmwareDataInLoader(QVariant(image), QStringLiteral("bench.bin"),
                                                                    nullptr, nullptr, false, 0);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!result.ok) {
        std::fprintf(stderr, "transfer failed: %s\n", result.message.toUtf8().constData());
        return -1;
    }
    const double bytesPerSecond = image.size() / seconds;
    const double lineBytesPerSecond = baud / 10.0;
    std::printf("%-34s image %d bytes at %d baud: %.2f s, %.0f bytes/s, %.1f %% of the line rate (%.0f bytes/s)\n",
                modelRequestTime ? "replies paced, request time modelled:" : "replies paced only:",
                int(image.size()), baud, seconds, bytesPerSecond, 100.0 * bytesPerSecond / lineBytesPerSecond,
                lineBytesPerSecond);
    return bytesPerSecond;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    const int kib = argc > 1 ? QByteArray(argv[1]).toInt() : 64;
    const int baud = argc > 2 ? QByteArray(argv[2]).toInt() : 115200;
    if (kib <= 0 || baud <= 0) {
        std::fprintf(stderr, "usage: %s [image KiB] [baud]\n", argv[0]);
        return 2;
    }

    const bool ok = runTransfer(kib, baud, false) > 0 && runTransfer(kib, baud, true) > 0;
    return ok ? 0 : 1;
}
