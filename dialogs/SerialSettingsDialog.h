#pragma once

#include <QDialog>

class NoWheelComboBox;
class NoWheelSpinBox;
class QGridLayout;
class QLabel;
class QPushButton;

// Modal choice of port, baud rate, slave address and reply timeout. Its open/close
// button only asks the owner, which reports the outcome back through setConnected
// and setStatus.
class SerialSettingsDialog : public QDialog
{
    Q_OBJECT
public:
    SerialSettingsDialog(const QString &port, int baud, int slaveAddress, int timeoutMs,
                         QWidget *parent = nullptr);

    QString selectedPort() const;
    int selectedBaud() const;
    int selectedSlaveAddress() const;
    int selectedTimeoutMs() const;

    void setConnected(bool connected);
    void setStatus(const QString &text, bool ok);
    // While the main window connects (which may take seconds): the port choice waits, the open
    // button reads "取消连接" (a click still emits toggleRequested, which the owner takes as the
    // wish to stop), and the status line shows each step.
    void setConnecting(bool connecting);
    // The owner is stopping the connect: the button waits until setConnecting(false).
    void setCancelling();
    void setProgress(const QString &text);
    QPushButton *openCloseButton() const { return toggleButton; }

signals:
    void toggleRequested();

public slots:
    void refreshPorts();

private:
    QLabel *addFormLabel(QGridLayout *grid, int row, const QString &text);
    void applyToggleState();
    void keepToggleTextWhole();

    NoWheelComboBox *portCombo = nullptr;
    NoWheelComboBox *baudCombo = nullptr;
    NoWheelSpinBox *slaveAddressSpin = nullptr;
    NoWheelSpinBox *timeoutSpin = nullptr;
    QPushButton *toggleButton = nullptr;
    QLabel *statusLabel = nullptr;
    bool connected = false;
};
