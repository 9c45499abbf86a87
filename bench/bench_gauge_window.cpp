// Per-reading and per-tick cost of the thickness gauge window:
//  - pairing of streamed readings (onReading on the caller's thread with both links in stream
//    mode: buffer, match by frame number, thickness, trend bucket), in pairs per second; two
//    sensors at a 333 µs period deliver about 3003 pairs per second;
//  - the render tick in polling mode with a new pair on every tick (readouts, thickness, trend
//    point), and in stream mode while pairs arrive, in microseconds per tick (the tick runs
//    every 25 or 50 ms).
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_gauge_window [pairs]
#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/TgModeCard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

namespace {

// A link that claims to stream, so the window pairs what it is handed.
class StreamingLink : public ThicknessSensorLink
{
public:
    explicit StreamingLink(const QString &name, QObject *parent) : ThicknessSensorLink(name, parent)
    {
        currentMode = ActiveUpload;
    }
};

TgReading pushReading(quint32 frame, double value)
{
    TgReading r;
    r.timestampUs = ThicknessSensorLink::nowUs();
    r.valid = true;
    r.value = value;
    r.hasFrameNo = true;
    r.frameNo = frame & 0xFFFF;
    r.status = 0x10;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    const int pairs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 200000;
    QTextStream out(stdout);

    ThicknessGaugeDialog dlg;
    dlg.renderTimer->stop();
    delete dlg.linkA;
    delete dlg.linkB;
    dlg.linkA = new StreamingLink(QStringLiteral("传感器A"), &dlg);
    dlg.linkB = new StreamingLink(QStringLiteral("传感器B"), &dlg);

    // Pairing: A leads B by three frames, as two real streams do now and then.
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < pairs; ++i) {
        dlg.onReading(dlg.linkA, pushReading(quint32(i + 3), 5.0 + (i % 7) * 0.001));
        dlg.onReading(dlg.linkB, pushReading(quint32(i), 3.0));
    }
    const double pairSeconds = t.nsecsElapsed() / 1e9;
    out << "stream pairing: " << dlg.pairCount << " pairs in " << QString::number(pairSeconds, 'f', 3) << " s = "
        << QString::number(dlg.pairCount / pairSeconds, 'f', 0) << " pairs/s\n";

    // Render tick, stream mode, 60 new pairs between ticks (3003 pairs/s at a 20 ms tick).
    dlg.modeActiveCard->radio->setChecked(true);
    const int ticks = 2000;
    qint64 tickNs = 0;
    quint32 frame = quint32(pairs);
    for (int k = 0; k < ticks; ++k) {
        for (int j = 0; j < 60; ++j, ++frame) {
            dlg.onReading(dlg.linkA, pushReading(frame, 5.0));
            dlg.onReading(dlg.linkB, pushReading(frame, 3.0));
        }
        t.restart();
        dlg.renderTick();
        tickNs += t.nsecsElapsed();
    }
    out << "render tick, stream mode: " << QString::number(tickNs / 1000.0 / ticks, 'f', 1) << " us/tick\n";

    // Render tick, polling mode, a new pair before every tick.
    dlg.modePollingCard->radio->setChecked(true);
    tickNs = 0;
    for (int k = 0; k < ticks; ++k) {
        {
            QMutexLocker lock(&dlg.dataMutex);
            dlg.latestA = pushReading(0, 5.0 + (k % 11) * 0.001);
            dlg.latestA.hasFrameNo = false;
            dlg.latestB = dlg.latestA;
            dlg.latestB.value = 3.0;
            dlg.hasLatestA = dlg.hasLatestB = true;
        }
        t.restart();
        dlg.renderTick();
        tickNs += t.nsecsElapsed();
    }
    out << "render tick, polling mode: " << QString::number(tickNs / 1000.0 / ticks, 'f', 1) << " us/tick ("
        << dlg.trendChart->points.size() << " trend points)\n";
    return 0;
}
