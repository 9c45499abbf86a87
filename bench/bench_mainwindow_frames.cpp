// Cost of one polled debug frame in the main window: info map, hand-over to the plot, LUT counter.
#include "mainwindow/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QSettings>
#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");

    MainWindow window;
    window.show();

    DebugFrameInfo frame;
    frame.waveform = QVector<double>(512, 200.0);
    frame.pos_lut = 12345;
    const int frames = 20000;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < frames; ++i) {
        frame.waveform[i % 512] = 3000.0 - (i % 100);
        QMetaObject::invokeMethod(&window, "onDebugFrameReceived", Qt::DirectConnection, Q_ARG(DebugFrameInfo, frame));
        if (i % 500 == 0)
            app.processEvents();
    }
    const double us = timer.nsecsElapsed() / 1000.0 / frames;
    std::printf("onDebugFrameReceived: %.2f us per frame (%d frames; a frame arrives about every 80 ms)\n", us, frames);
    return 0;
}
