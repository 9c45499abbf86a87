// The connect workflow on a line that loses every second reply: the time of the whole connect, the
// time of its 20 parameter reads (first to last read request as the sensor saw them) and the
// longest stretch in which the window's event loop did not turn (a 5 ms timer's largest gap).
#include "mainwindow/MainWindow.h"
#include "sim/SimulatedSensor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {
struct Run
{
    qint64 connectMs = 0;
    qint64 readsMs = 0;
    qint64 longestPauseMs = 0;
    int reads = 0;
    QString status;
};

Run connectOnce()
{
    SimulatedSensor sim;
    auto replies = std::make_shared<int>(0); // counted on the simulator's thread
    sim.update([replies](SimState &st) { st.replyLost = [replies](const SimRequest &) { return (*replies)++ % 2 == 1; }; });
    QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).clear();
    MainWindow window;
    window.show();
    window.onSerialPortComboChanged(sim.portPath());

    Run run;
    QElapsedTimer clock;
    qint64 lastTurn = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        run.longestPauseMs = std::max(run.longestPauseMs, now - lastTurn);
        lastTurn = now;
        // The box of the reads that failed, or of the table: answered, as a user would.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Ok);
    });
    ticker.start();
    clock.start();
    window.openSerialPort();
    run.connectMs = clock.elapsed();
    run.longestPauseMs = std::max(run.longestPauseMs, run.connectMs - lastTurn);
    ticker.stop();

    const QVector<SimRequest> reads = sim.requests(SimMatch::user(0x03));
    run.reads = reads.size();
    if (!reads.isEmpty())
        run.readsMs = reads.last().timeMs - reads.first().timeMs;
    for (QLabel *label : window.findChildren<QLabel *>(QStringLiteral("statusbarChip")))
        run.status = label->text(); // the status line is the bar's last label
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

    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 3;
    for (int i = 0; i < runs; ++i) {
        const Run r = connectOnce();
        std::printf("connect, every second reply lost: %6lld ms in all, reads %6lld ms (%d read requests), "
                    "longest event-loop pause %5lld ms; ends with \"%s\"\n",
                    static_cast<long long>(r.connectMs), static_cast<long long>(r.readsMs), r.reads,
                    static_cast<long long>(r.longestPauseMs), qPrintable(r.status));
    }
    return 0;
}
