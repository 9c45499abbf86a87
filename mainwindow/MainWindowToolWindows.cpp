// The tool windows of the Tools menu: data analysis, record-file viewer, data capture, monitor
// and thickness gauge.
#include "mainwindow/MainWindow.h"

#include "capture/DataCaptureDialog.h"
#include "capture/MonitorWindow.h"
#include "gauge/ThicknessGaugeDialog.h"
#include "plots/DataAnalysisWindow.h"
#include "plots/RecordFilePlotDialog.h"
#include "plots/RealtimePlotWidget.h"

#include <QMessageBox>

// Created on the first call with the live plot widget; while analysisWindow stays set, each later
// call brings the same window forward rather than making another.
void MainWindow::showDataAnalysisWindow()
{
    if (!analysisWindow)
        analysisWindow = new DataAnalysisWindow(plotWidget, this);
    // show alone leaves an already visible window where it is in the stacking order; raise puts it
    // on top and activateWindow gives it keyboard focus.
    analysisWindow->show();
    analysisWindow->raise();
    analysisWindow->activateWindow();
}

void MainWindow::showRecordFilePlotDialog()
{
    if (!recordFileDialog)
        recordFileDialog = new RecordFilePlotDialog(this);
    recordFileDialog->show();
    recordFileDialog->raise();
    recordFileDialog->activateWindow();
}

void MainWindow::showDataCaptureDialog()
{
    // Capture needs an open port: without one only the warning appears, no dialog is created and
    // polling is left untouched.
    if (!client.isOpen()) {
        QMessageBox::warning(this, QStringLiteral("数据采集"), QStringLiteral("请先打开串口再启动数据采集."));
        return;
    }
    if (!captureDialog) {
        // The identity is passed as a function, so it is worked out each time the dialog asks for
        // it rather than once here.
        auto *dialog = new DataCaptureDialog(&client, pollThread, [this] { return deviceIdentityJson(); }, this);
        captureDialog = dialog;
        connect(dialog, &DataCaptureDialog::captureStarted, this, [this] {
            if (pollingWanted)
                pausePollingForWorker();
            captureRunning = true;
            // Nothing else may talk on the line while the sensor streams: an open monitor
            // window pauses its polling for the whole capture.
            if (monitorWindow)
                monitorWindow->setSuspended(true, QStringLiteral("采集中"),
                                            QStringLiteral("数据采集进行中，监控轮询已暂停。"));
        });
        // Capture ending lifts the monitor's suspension but does not resume polling here; that
        // waits for the dialog to close.
        connect(dialog, &DataCaptureDialog::captureFinished, this, [this] {
            captureRunning = false;
            if (monitorWindow)
                monitorWindow->setSuspended(false, QString(), QString());
        });
        // deleteLater lets the dialog finish emitting this signal before it goes; the pointer is
        // cleared only if it still names this dialog, and polling comes back unless compatMode is
        // on or the port has closed.
        connect(dialog, &QDialog::finished, this, [this, dialog] {
            captureRunning = false;
            dialog->deleteLater();
            if (captureDialog == dialog)
                captureDialog = nullptr;
            if (client.isOpen() && !compatMode)
                resumePolling();
        });
    }
    // Polling is paused on every show, before any capture starts, and stays paused until the
    // finished handler resumes it.
    if (pollingWanted)
        pausePollingForWorker();
    captureDialog->show();
    captureDialog->raise();
    captureDialog->activateWindow();
}


void MainWindow::showThicknessGaugeDialog()
{
    if (!thicknessDialog) {
        thicknessDialog = new ThicknessGaugeDialog(this);
        thicknessDialog->setPortReleaseHandler(
            [this](const QStringList &ports) { return releasePortToThicknessGauge(ports); });
    }
    thicknessDialog->show();
    thicknessDialog->raise();
    thicknessDialog->activateWindow();
    // Ports already chosen in the gauge may include this window's: the question comes at once.
    releasePortToThicknessGauge(thicknessDialog->selectedPorts());
}

void MainWindow::showMonitorWindow()
{
    // Read before pausing, so resetDebugPolling runs only when polling had really been on with an
    // open port.
    const bool wasPolling = pollingWanted && client.isOpen();
    pausePollingForWorker();
    if (wasPolling)
        resetDebugPolling(QStringLiteral("monitor"));
    if (!monitorWindow) {
        monitorWindow = new MonitorWindow(&client, this);
        monitorWindow->setHost(monitorHostFor(this));
        connect(monitorWindow, &MonitorWindow::closed, this, &MainWindow::onMonitorWindowClosed);
    }
    monitorWindow->show();
    monitorWindow->raise();
    monitorWindow->activateWindow();
    monitorWindow->onSerialStateChanged(client.isOpen());
}

void MainWindow::onMonitorWindowClosed()
{
    // Cleared before resumePolling, which keeps polling off while monitorWindow is still set.
    monitorWindow = nullptr;
    if (client.isOpen() && !compatMode)
        resumePolling();
}
