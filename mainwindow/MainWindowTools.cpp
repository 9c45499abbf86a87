// Menu entries: serial settings, tool windows, upgrades and the About box.
#include "mainwindow/MainWindow.h"

#include "common/AppConfig.h"
#include "dialogs/LutDialog.h"
#include "dialogs/OnlineFirmwareUpgradeDialog.h"
#include "dialogs/SerialSettingsDialog.h"
#include "plots/RealtimePlotWidget.h"

#include <QFileInfo>
#include <QMessageBox>

namespace {
// Empty paths are rejected first; a directory or a missing path also gives false, so only an
// existing file passes.
bool isRegularFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}
} // namespace

// With a monitor window open, polling is switched off and marked not wanted; otherwise it is
// wanted again, but the plot runs and the poll thread starts only while the port is open.
void MainWindow::resumePolling()
{
    debugCommFailed = false;
    if (!monitorWindow.isNull()) {
        pollingWanted = false;
        pollThread->setEnabled(false);
        return;
    }
    pollingWanted = true;
    const bool open = client.isOpen();
    plotWidget->setRunning(open);
    if (open)
        pollThread->setEnabled(true);
}

void MainWindow::showSerialSettingsDialog()
{
    // Seeded with the current settings; the dialog's connect button can open or close the port
    // while it is shown, so the port state is checked again after exec.
    SerialSettingsDialog dialog(portName, baudRate, slaveAddress, timeoutMs, this);
    dialog.setConnected(client.isOpen());
    connect(&dialog, &SerialSettingsDialog::toggleRequested, this, [this, &dialog] { toggleFromSettingsDialog(&dialog); });
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Port and baud rate are taken only while the port is closed, so they never change under a
    // live connection; an empty port choice keeps the old name.
    if (!client.isOpen()) {
        const QString port = dialog.selectedPort();
        if (!port.isEmpty())
            portName = port;
        baudRate = dialog.selectedBaud();
    }
    // Slave address and timeout are applied whether or not the port is open.
    slaveAddress = dialog.selectedSlaveAddress();
    timeoutMs = dialog.selectedTimeoutMs();
    updateUiState();
    setStatusText(QStringLiteral("串口设置已更新：%1 @ %2").arg(portName).arg(baudRate));
}

void MainWindow::showAboutDialog()
{
    const QString brand = AppConfig::instance().brand();
    // The brand is escaped in the body, which the about box shows as rich text.
    QMessageBox::about(this, QStringLiteral("关于 %1 Controller").arg(brand),
                       QStringLiteral("<h3>%1 Controller %2</h3><p>激光位移传感器上位机控制软件</p>"
                                      "<p>UI 设计：Windows 11 风格</p><p>基于 Qt 5/6 + QCustomPlot 构建</p>")
                           .arg(brand.toHtmlEscaped(), QStringLiteral("v1.1.0")));
}

void MainWindow::showFirmwareUpgradeDialog()
{
    // A running worker holds the serial thread: asking it whether the port is open would
    // block this window until the worker ends, and the answer would race with its result.
    if (refuseWhileWorkerRuns())
        return;
    if (!client.isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法升级"), QStringLiteral("请先打开串口。"));
        return;
    }
    OnlineFirmwareUpgradeDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Online mode passes the chosen version both as the payload and in the label; file mode below
    // passes the path, with only its file name as the label.
    if (dialog.mode == QLatin1String("online")) {
        const QString version = dialog.selectedVersion();
        startUpgrade(QVariant(version), QStringLiteral("firmware"), QStringLiteral("online"),
                     QStringLiteral("zor_user/%1").arg(version));
        return;
    }
    const QString path = dialog.selectedFilePath();
    // The path is checked after the dialog closes, so a file removed meanwhile is refused with a
    // warning before any upgrade starts.
    if (!isRegularFile(path)) {
        QMessageBox::warning(this, QStringLiteral("无法升级"), QStringLiteral("请先选择有效的固件文件。"));
        return;
    }
    startUpgrade(QVariant(path), QStringLiteral("firmware"), QStringLiteral("file"), QFileInfo(path).fileName());
}

void MainWindow::showLutDialog()
{
    // A running worker holds the serial thread: asking it whether the port is open would
    // block this window until the worker ends, and the answer would race with its result.
    if (refuseWhileWorkerRuns())
        return;
    if (!client.isOpen()) {
        QMessageBox::warning(this, QStringLiteral("无法升级"), QStringLiteral("请先打开串口。"));
        return;
    }
    LutDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The same upgrade path carries LUT files under the lut kind; read mode starts a LUT read, and
    // any other mode does nothing.
    if (dialog.mode == QLatin1String("update")) {
        const QString path = dialog.updateFilePath();
        if (!isRegularFile(path)) {
            QMessageBox::warning(this, QStringLiteral("无法升级"), QStringLiteral("请先选择有效的 LUT 文件。"));
            return;
        }
        startUpgrade(QVariant(path), QStringLiteral("lut"), QStringLiteral("file"), QFileInfo(path).fileName());
    } else if (dialog.mode == QLatin1String("read")) {
        startLutRead();
    }
}

