// Stand-alone simulated sensor: prints the device path to open as its first line and answers the
// program until SIGINT or SIGTERM. Debug frames show a drifting peak on a noisy floor, and the
// measured value follows it. With -v every request is also printed to stderr.
//
// The loader constants (boot_jump_guard, boot_force_tag) come from the controller's conf.ini, found
// beside this program or one folder up (the controller sits there in a build tree).
#include "device/BootloaderSettings.h"
#include "sim/SimParentWatch.h"
#include "sim/SimulatedSensor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

const char *modeName(const SimRequest &r)
{
    if (r.ignored)
        return "resetting";
    return r.mode == SimMode::Loader ? "loader" : "user";
}
} // namespace

int main(int argc, char **argv)
{
    const bool verbose = argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--verbose") == 0);
    QCoreApplication app(argc, argv);
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &conf : {here.filePath("conf.ini"), here.filePath("../conf.ini")}) {
        if (QFileInfo(conf).isFile()) {
            loadBootloaderSettings(conf);
            break;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (!endWithParent())
        return 1;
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
        if (verbose) {
            for (const SimRequest &r : sensor.takeRequests())
                std::fprintf(stderr, "%10lld ms %-9s %s\n", static_cast<long long>(r.timeMs), modeName(r),
                             r.bytes.left(32).toHex(' ').toUpper().constData());
        }
    }
    return 0;
}
