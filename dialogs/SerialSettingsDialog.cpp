/*
 * Lets the user pick a serial port, baud rate, slave address and reply timeout, and mirrors the
 * owner's connection state on an open/close button without touching the port itself. The
 * constructor builds the form, fills the port list, then restores the passed values, clamping or
 * falling back where they do not fit. The owner drives the button through setConnecting,
 * setCancelling and setConnected; all of them end in applyToggleState or keepToggleTextWhole, so
 * the button's text, role and width stay in step. refreshPorts rebuilds the port list and keeps
 * the current choice when that port still exists.
 */
#include "dialogs/SerialSettingsDialog.h"

#include "common/AppStyle.h"
#include "common/PortNames.h"
#include "device/DeviceProtocolClient.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// Placeholder that is the only item when no port is found; selectedPort() turns it back into an
// empty port.
const char *const kNoPortText = "未检测到串口";
const char *const kStatusNeutral = "color: #5c5c5c; padding: 2px 4px;";
// Floor for the toggle button's width; keepToggleTextWhole raises it when the text of a state
// needs more.
const int kToggleMinWidth = 64;
}

SerialSettingsDialog::SerialSettingsDialog(const QString &port, int baud, int slaveAddress, int timeoutMs,
                                           QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("串口设置"));
    setModal(true);
    setMinimumWidth(440);

    auto *mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(16, 14, 16, 12);
    mainLayout->setSpacing(8);

    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    // Only the field column stretches, so the labels keep their width as the dialog widens.
    grid->setColumnStretch(1, 1);
    mainLayout->addLayout(grid);

    // Row 0: port list, refresh and the open/close button.
    addFormLabel(grid, 0, QStringLiteral("端口"));
    auto *portRow = new QWidget(this);
    auto *portLayout = new QHBoxLayout(portRow);
    portLayout->setContentsMargins(0, 0, 0, 0);
    portLayout->setSpacing(6);
    portCombo = new NoWheelComboBox(portRow);
    portCombo->setEditable(false);
    portCombo->setAccessibleName(QStringLiteral("serial_port"));
    // The list is rebuilt each time it opens, so a port plugged in while the dialog is up shows
    // without pressing refresh.
    portCombo->beforePopup = [this] { refreshPorts(); };
    portLayout->addWidget(portCombo, 1);
    auto *refreshButton = new QPushButton(QStringLiteral("刷新"), portRow);
    refreshButton->setMinimumWidth(60);
    setRole(refreshButton, QStringLiteral("secondary"));
    connect(refreshButton, &QPushButton::clicked, this, &SerialSettingsDialog::refreshPorts);
    portLayout->addWidget(refreshButton);
    toggleButton = new QPushButton(QStringLiteral("打开"), portRow);
    toggleButton->setMinimumWidth(kToggleMinWidth);
    toggleButton->setAccessibleName(QStringLiteral("serial_toggle"));
    setRole(toggleButton, QStringLiteral("connect"));
    // The dialog only emits the request; the owner opens or closes the port and answers with
    // setConnected and setStatus.
    connect(toggleButton, &QPushButton::clicked, this, &SerialSettingsDialog::toggleRequested);
    portLayout->addWidget(toggleButton);
    grid->addWidget(portRow, 0, 1);

    addFormLabel(grid, 1, QStringLiteral("波特率"));
    baudCombo = new NoWheelComboBox(this);
    baudCombo->setEditable(false);
    baudCombo->setAccessibleName(QStringLiteral("serial_baud"));
    // The baud choices come only from the protocol client's table.
    for (int rate : DeviceProtocolClient::baudTable())
        baudCombo->addItem(QString::number(rate));
    grid->addWidget(baudCombo, 1, 1);

    addFormLabel(grid, 2, QStringLiteral("从机地址"));
    slaveAddressSpin = new NoWheelSpinBox(this);
    slaveAddressSpin->setAccessibleName(QStringLiteral("serial_addr"));
    // The constructor clamps the passed address into this range, so 0 shows as 1 and 300 as 247.
    slaveAddressSpin->setRange(1, 247);
    slaveAddressSpin->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(slaveAddressSpin, 2, 1);

    addFormLabel(grid, 3, QStringLiteral("超时"));
    timeoutSpin = new NoWheelSpinBox(this);
    timeoutSpin->setAccessibleName(QStringLiteral("serial_timeout"));
    timeoutSpin->setRange(20, 5000);
    // A passed timeout of 7 is clamped and shows as 20 ms.
    timeoutSpin->setSingleStep(20);
    timeoutSpin->setSuffix(QStringLiteral(" ms"));
    timeoutSpin->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(timeoutSpin, 3, 1);

    statusLabel = new QLabel(this);
    statusLabel->setWordWrap(true);
    statusLabel->setMinimumHeight(20);
    // Plain text, so a status message is never read as rich-text markup.
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setStyleSheet(QString::fromUtf8(kStatusNeutral));
    mainLayout->addWidget(statusLabel);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *okButton = buttons->button(QDialogButtonBox::Ok);
    okButton->setText(QStringLiteral("确定"));
    setRole(okButton, QStringLiteral("primary"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    mainLayout->addWidget(buttons);

    // The list must be filled first, because findText only searches the current items.
    refreshPorts();
    if (!port.isEmpty()) {
        // Exact and case-sensitive: a remembered "com3" does not match a listed "COM3" and is
        // inserted at the top.
        int index = portCombo->findText(port, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            // A remembered port that is absent now stays choosable.
            portCombo->insertItem(0, port);
            index = 0;
        }
        portCombo->setCurrentIndex(index);
    }

    const QString baudText = QString::number(baud);
    const int baudIndex = baudCombo->findText(baudText, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (baudIndex >= 0)
        baudCombo->setCurrentIndex(baudIndex);
    // A rate missing from the table leaves the index where it was, so the 115200 entry is chosen
    // instead.
    if (baudCombo->currentText() != baudText)
        baudCombo->setCurrentText(QStringLiteral("115200"));

    slaveAddressSpin->setValue(qBound(1, slaveAddress, 247));
    timeoutSpin->setValue(qBound(20, timeoutMs, 5000));

    // Sets the button and the enabled state of both lists to match connected, which starts false.
    applyToggleState();
}

QLabel *SerialSettingsDialog::addFormLabel(QGridLayout *grid, int row, const QString &text)
{
    auto *label = new QLabel(text, this);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("color: #1c1c1c;"));
    grid->addWidget(label, row, 0);
    return label;
}

QString SerialSettingsDialog::selectedPort() const
{
    const QString text = portCombo->currentText().trimmed();
    // Both an empty entry and the placeholder mean no port.
    if (text.isEmpty() || text == QString::fromUtf8(kNoPortText))
        return QString();
    return text;
}

int SerialSettingsDialog::selectedBaud() const
{
    // Base-10 parse of the shown rate; an empty list gives 0.
    return baudCombo->currentText().toInt(nullptr, 10);
}

int SerialSettingsDialog::selectedSlaveAddress() const
{
    return slaveAddressSpin->value();
}

int SerialSettingsDialog::selectedTimeoutMs() const
{
    return timeoutSpin->value();
}

void SerialSettingsDialog::setConnected(bool value)
{
    connected = value;
    applyToggleState();
}

void SerialSettingsDialog::setStatus(const QString &text, bool ok)
{
    // Empty text clears the line and also drops the colour of an earlier success or failure.
    if (text.isEmpty()) {
        statusLabel->clear();
        statusLabel->setStyleSheet(QString::fromUtf8(kStatusNeutral));
        return;
    }
    statusLabel->setText(text);
    statusLabel->setStyleSheet(ok ? QStringLiteral("color: #107c10; padding: 2px 4px;")
                                  : QStringLiteral("color: #c42b1c; padding: 2px 4px;"));
}

void SerialSettingsDialog::setConnecting(bool connecting)
{
    // Re-enabled here because setCancelling disables the button and only this call enables it
    // again.
    toggleButton->setEnabled(true);
    if (connecting) {
        toggleButton->setText(QStringLiteral("取消连接"));
        setRole(toggleButton, QStringLiteral("secondary"));
        // Port and baud stay locked during the attempt; applyToggleState unlocks them again only
        // when not connected.
        portCombo->setEnabled(false);
        baudCombo->setEnabled(false);
        keepToggleTextWhole();
    } else {
        applyToggleState();
    }
}

void SerialSettingsDialog::setCancelling()
{
    toggleButton->setText(QStringLiteral("正在取消…"));
    toggleButton->setEnabled(false);
    keepToggleTextWhole();
}

void SerialSettingsDialog::keepToggleTextWhole()
{
    // An explicit minimum width is all that a squeezed row leaves the button: it must hold the
    // text of the state shown (the port list gives way, or the dialog widens).
    toggleButton->setMinimumWidth(qMax(kToggleMinWidth, toggleButton->sizeHint().width()));
}

void SerialSettingsDialog::setProgress(const QString &text)
{
    statusLabel->setText(text);
    // Progress steps always use the neutral style, replacing the colour of an earlier result.
    statusLabel->setStyleSheet(QString::fromUtf8(kStatusNeutral));
}

void SerialSettingsDialog::refreshPorts()
{
    // Read before clear(), which empties the current text.
    const QString remembered = portCombo->currentText().trimmed();
    const QStringList ports = availablePortNames();
    // Signals are blocked while the list is emptied and refilled, so listeners see no passing
    // index changes; the earlier blocking state is restored rather than forced off.
    const bool blocked = portCombo->blockSignals(true);
    portCombo->clear();
    if (ports.isEmpty()) {
        portCombo->addItem(QString::fromUtf8(kNoPortText));
    } else {
        portCombo->addItems(ports);
        // A port that has vanished is not kept; the list then starts at its first entry.
        if (!remembered.isEmpty() && ports.contains(remembered, Qt::CaseSensitive))
            portCombo->setCurrentIndex(ports.indexOf(remembered));
    }
    portCombo->blockSignals(blocked);
}

void SerialSettingsDialog::applyToggleState()
{
    if (connected) {
        toggleButton->setText(QStringLiteral("关闭"));
        setRole(toggleButton, QStringLiteral("danger"));
    } else {
        toggleButton->setText(QStringLiteral("打开"));
        setRole(toggleButton, QStringLiteral("connect"));
    }
    // The port and baud cannot change while connected.
    portCombo->setEnabled(!connected);
    baudCombo->setEnabled(!connected);
    keepToggleTextWhole();
}
