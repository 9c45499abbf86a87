// Cost of one capture CSV row (formatting plus the text stream into a file), the work the
// capture dialog does on the GUI thread for every kept frame. At the top stream rate the sensor
// delivers about 120 frames a second, so a row must take well under 8 ms.
#include "capture/CaptureCsvFormat.h"
#include "capture/CaptureFrameFilter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QTextStream out(stdout);

    DebugFrameInfo frame;
    frame.xc = 256.123456;
    frame.y_fit_xc = -12.5;
    frame.pos_lut = 1234567;
    frame.sens = 60;
    frame.aese = 1203;
    frame.waveform.resize(512);
    for (int i = 0; i < 512; ++i)
        frame.waveform[i] = (i * 37) % 4096;

    const int rows = 30000;
    QElapsedTimer timer;

    timer.start();
    qint64 chars = 0;
    for (int i = 0; i < rows; ++i)
        chars += captureRowText(frame, i, i * 8).size();
    const double formatUs = timer.nsecsElapsed() / 1000.0 / rows;

    timer.restart();
    int bad = 0;
    for (int i = 0; i < rows; ++i)
        bad += captureKeepsFrame(FilterAny, frame) ? 1 : 0;
    const double filterUs = timer.nsecsElapsed() / 1000.0 / rows;

    QFile file(dir.filePath(QStringLiteral("bench.csv")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return 1;
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    timer.restart();
    for (int i = 0; i < rows; ++i)
        stream << captureRowText(frame, i, i * 8) << '\n';
    stream.flush();
    file.close();
    const double writeUs = timer.nsecsElapsed() / 1000.0 / rows;

    out << "capture rows: " << rows << " rows of " << chars / rows << " chars, file " << file.size() / 1024
        << " KiB\n";
    out << "  format one row:          " << QString::number(formatUs, 'f', 1) << " us\n";
    out << "  filter one frame (any):  " << QString::number(filterUs, 'f', 2) << " us (" << bad << " kept)\n";
    out << "  format + write one row:  " << QString::number(writeUs, 'f', 1) << " us\n";
    return 0;
}
