// Cost of one monitor poll pass (measurement and judgement reads, card and status updates) and of
// one pass while an exposure calibration is followed, against the simulated sensor on a
// pseudo-terminal with the sensor's line time at 115200 baud. The window polls every 250 ms.
#include "capture/MonitorWindow.h"
#include "device/DeviceProtocolClient.h"
#include "sim/SimulatedSensor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstdio>

namespace {

double msPerPass(MonitorWindow &window, int passes)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < passes; ++i)
        window.pollOnce();
    return t.nsecsElapsed() / 1e6 / passes;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());

    SimulatedSensor sim;
    sim.update([](SimState &s) {
        s.linePacing = true;
        s.calibSteps = 0; // the calibration runs until the end of the run
    });
    DeviceProtocolClient client;
    if (!sim.isValid() || !client.openPort(sim.portPath(), 115200).ok) {
        std::printf("simulated sensor unavailable\n");
        return 1;
    }
    auto *window = new MonitorWindow(&client, nullptr);
    window->show();
    window->onSerialStateChanged(true);
    QApplication::processEvents();

    const int passes = 200;
    const double plain = msPerPass(*window, passes);

    for (QPushButton *b : window->findChildren<QPushButton *>()) {
        if (b->text() == QStringLiteral("开始曝光标定"))
            b->click();
    }
    const double following = msPerPass(*window, passes);

    std::printf("poll pass: %.2f ms; while following a calibration: %.2f ms (period 250 ms)\n", plain,
                following);
    delete window;
    return 0;
}
