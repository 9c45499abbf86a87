// Time of the connect workflow on a port where nothing answers (every identity read, the loader
// probe and the high-baud recovery's eight rates fail), beside a connect to an answering sensor,
// and how often the window's event loop turned meanwhile.
#include "mainwindow/MainWindow.h"
#include "sim/SimulatedSensor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {
struct Run
{
    qint64 ms = 0;
    int turns = 0;
};

Run connectOnce(bool silent)
{
    SimulatedSensor sim;
    if (silent)
        sim.addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
    QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
    MainWindow window;
    window.show();
    window.onSerialPortComboChanged(sim.portPath());
    Run run;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&run] { ++run.turns; });
    ticker.start();
    QElapsedTimer clock;
    clock.start();
    window.openSerialPort();
    run.ms = clock.elapsed();
    window.closeSerialPort();
    return run;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("TMPDIR", QFile::encodeName(home.path()));
    qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");

    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 2;
    for (bool silent : {false, true}) {
        qint64 total = 0;
        qint64 worst = 0;
        int turns = 0;
        for (int i = 0; i < runs; ++i) {
            const Run r = connectOnce(silent);
            total += r.ms;
            worst = qMax(worst, r.ms);
            turns += r.turns;
        }
        std::printf("%-28s %7.0f ms mean, %6lld ms worst, %5.1f event-loop turns per second (%d runs)\n",
                    silent ? "connect, nothing answers:" : "connect, sensor answers:", double(total) / runs,
                    static_cast<long long>(worst), total > 0 ? turns * 1000.0 / total : 0.0, runs);
    }
    return 0;
}
