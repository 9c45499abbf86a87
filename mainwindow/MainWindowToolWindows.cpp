// The tool windows of the Tools menu: data analysis, record-file viewer, data capture, monitor
// and thickness gauge.
#include "mainwindow/MainWindow.h"

#include "plots/DataAnalysisWindow.h"
#include "plots/RealtimePlotWidget.h"

void MainWindow::showDataAnalysisWindow()
{
    if (!analysisWindow)
        analysisWindow = new DataAnalysisWindow(plotWidget, this);
    analysisWindow->show();
    analysisWindow->raise();
    analysisWindow->activateWindow();
}

// The entries below open windows that join the build separately; until then they do nothing.
void MainWindow::showDataCaptureDialog() {}
void MainWindow::showRecordFilePlotDialog() {}
void MainWindow::showMonitorWindow() {}
void MainWindow::showThicknessGaugeDialog() {}

void MainWindow::onMonitorWindowClosed()
{
    monitorWindow = nullptr;
    if (client.isOpen() && !compatMode)
        resumePolling();
}
