// Ports, connection of the two sensors, their synchronisation roles, port sharing with the
// main window and the window's show/close cycle.

#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/TgWaitCursor.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgSyncMath.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

QString comboText(const QComboBox *combo)
{
    // Empty for a missing combo; surrounding whitespace is removed.
    return combo ? combo->currentText().trimmed() : QString();
}

quint16 roleCode(const QComboBox *combo)
{
    // Takes the low 16 bits of the item data; without a combo the role is kRoleOff.
    return combo ? quint16(combo->currentData().toUInt() & 0xFFFF) : quint16(0xA302);
}

constexpr quint16 kRoleMaster = 0xA300;
constexpr quint16 kRoleSlave = 0xA301;
constexpr quint16 kRoleOff = 0xA302;

// The ports the gauge remembers from its last connection (keys port_a and port_b of its
// settings group) that are present now but missing from the system's list: pseudo-terminals
// and other device files the port enumeration does not report. On Windows the list is complete.
QStringList rememberedPorts(const QStringList &listed)
{
    QStringList out;
#ifndef Q_OS_WIN
    QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
    for (const char *key : {"thickness/port_a", "thickness/port_b"}) {
        const QString name = settings.value(QLatin1String(key)).toString().trimmed();
        // Skips empty names, names already listed, and a second key holding the same name as the
        // first.
        if (name.isEmpty() || listed.contains(name) || out.contains(name))
            continue;
        // A bare name such as ttyUSB5 is checked as /dev/ttyUSB5; an absolute path is checked as
        // given.
        const QString device = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
        if (QFileInfo::exists(device))
            out << name;
    }
#else
    Q_UNUSED(listed)
#endif
    return out;
}

} // namespace

void ThicknessGaugeDialog::refreshPorts()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names << info.portName();
    names << rememberedPorts(names);
    // Listed and remembered ports are sorted together with paddedPortLess.
    std::sort(names.begin(), names.end(), paddedPortLess);

    int i = 0;
    // Each combo keeps its current text if it is still present. Otherwise A falls back to the
    // first entry and B to the second, or to the first when only one exists.
    for (QComboBox *combo : {static_cast<QComboBox *>(sensorA.portCombo), static_cast<QComboBox *>(sensorB.portCombo)}) {
        const int fallback = i++;
        if (!combo)
            continue;
        const QString remembered = combo->currentText();
        // Signals are blocked while the list is rebuilt, so clearing and refilling fire no change
        // handlers.
        const bool wasBlocked = combo->blockSignals(true);
        combo->clear();
        combo->addItems(names);
        const int found = names.indexOf(remembered);
        if (!remembered.isEmpty() && found >= 0)
            combo->setCurrentIndex(found);
        else if (names.size() > fallback)
            combo->setCurrentIndex(fallback);
        else if (!names.isEmpty())
            combo->setCurrentIndex(0);
        combo->blockSignals(wasBlocked);
    }
}

void ThicknessGaugeDialog::connectBoth()
{
    const QString a = comboText(sensorA.portCombo);
    const QString b = comboText(sensorB.portCombo);
    if (a.isEmpty() || b.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("连接失败"), QStringLiteral("传感器A/B都要选择串口。"));
        return;
    }
    // The same port for both sensors is refused, compared case-insensitively, so COM3 and com3
    // match.
    if (a.compare(b, Qt::CaseInsensitive) == 0) {
        QMessageBox::warning(this, QStringLiteral("连接失败"), QStringLiteral("两个传感器必须选择不同串口。"));
        return;
    }
    // The release handler receives both ports and can veto the connection by returning false.
    if (portReleaseHandler && !portReleaseHandler({a, b}))
        return;

    BoolResult resultA;
    BoolResult resultB;
    {
        TgWaitCursor cursor;
        // Both links are closed first, so each connection starts from a closed port.
        linkA->disconnectPort();
        linkB->disconnectPort();
        resultA = linkA->connectPort(a, sensorA.baudCombo->currentData().toInt(), quint8(sensorA.addressSpin->value()));
        // B is opened only after A succeeds, and a failure of B closes A again: the pair ends up
        // connected fully or not at all.
        if (resultA.ok) {
            resultB =
                linkB->connectPort(b, sensorB.baudCombo->currentData().toInt(), quint8(sensorB.addressSpin->value()));
            if (!resultB.ok)
                linkA->disconnectPort();
        }
    }
    if (resultA.ok && resultB.ok) {
        saveSettings();
    } else {
        // The message names A when A failed and B otherwise.
        const bool aFailed = !resultA.ok;
        QMessageBox::critical(this, QStringLiteral("连接失败"),
                              QStringLiteral("%1打开串口失败：%2")
                                  .arg(aFailed ? QStringLiteral("传感器A") : QStringLiteral("传感器B"),
                                       aFailed ? resultA.message : resultB.message));
    }
    updateConnectionChips();
}

void ThicknessGaugeDialog::disconnectBoth()
{
    // Cancels any pending delayed snapshot request and stops the poll timer before the ports
    // close.
    ++pollGeneration;
    if (syncTimer)
        syncTimer->stop();
    phaseOffsetMs = 0;
    stopCsv();
    {
        TgWaitCursor cursor;
        linkA->disconnectPort();
        linkB->disconnectPort();
    }
    // A running acquisition is not stopped through the links, which are already closed; its
    // buffers are settled as Dropped instead.
    if (acquiring) {
        acquiring = false;
        settleFrameBuffers(TgFrameBuffer::End::Dropped, TgFrameBuffer::End::Dropped);
    }
    streamRunning = false;
    streamStopping = false;
    startButton->setText(QStringLiteral("开始采集"));
    setControlsEnabled(true);
    updateConnectionChips();
}

void ThicknessGaugeDialog::applyRoles()
{
    if (!(linkA->isConnected() && linkB->isConnected())) {
        QMessageBox::information(this, QStringLiteral("提示"), QStringLiteral("请先连接两个传感器。"));
        return;
    }
    const quint16 roleA = roleCode(sensorA.roleCombo);
    const quint16 roleB = roleCode(sensorB.roleCombo);
    // Two masters are refused before anything is sent.
    if (roleA == kRoleMaster && roleB == kRoleMaster) {
        QMessageBox::warning(this, QStringLiteral("双主机禁止"),
                             QStringLiteral("禁止将两个传感器同时设置为主机。请将其中一台设置为从机或关闭。"));
        return;
    }
    // A running acquisition is stopped first; if the stop cannot be confirmed, no role is changed.
    if (acquiring) {
        stopAcquisition();
        if (acquiring) {
            QMessageBox::critical(this, QStringLiteral("角色设置失败"),
                                  QStringLiteral("无法通过串口确认采集已经停止，不能重建同步。请检查串口线、COM口、站号和"
                                                 "波特率后重试；此错误不代表设备仍在主动上发。"));
            return;
        }
    }

    TgWaitCursor cursor;
    // Both queries are sent before either is awaited.
    const auto handleA = linkA->queryConfig();
    const auto handleB = linkB->queryConfig();
    const BoolResult queryA = ThicknessSensorLink::waitResult(handleA);
    const BoolResult queryB = ThicknessSensorLink::waitResult(handleB);
    if (!queryA.ok || !queryB.ok) {
        cursor.restore();
        const QString who = (!queryA.ok && !queryB.ok) ? QStringLiteral("传感器A、B")
                            : !queryA.ok               ? QStringLiteral("传感器A")
                                                       : QStringLiteral("传感器B");
        QMessageBox::critical(this, QStringLiteral("角色设置失败"),
                              QStringLiteral("%1配置查询失败，无法设置主从。请检查串口线或转换器接触、COM口、站号和波特率；"
                                             "查询失败不代表主动上发没有关闭。")
                                  .arg(who));
        return;
    }
    const bool masterSlave =
        (roleA == kRoleMaster && roleB == kRoleSlave) || (roleA == kRoleSlave && roleB == kRoleMaster);
    // Master and slave need equal sample period codes on both sensors.
    if (masterSlave) {
        const auto periodA = linkA->readSamplePeriod();
        const auto periodB = linkB->readSamplePeriod();
        if (!periodA.ok || !periodB.ok) {
            cursor.restore();
            QMessageBox::critical(this, QStringLiteral("角色设置失败"),
                                  !periodA.ok ? periodA.message : periodB.message);
            return;
        }
        if (periodA.code != periodB.code) {
            cursor.restore();
            QMessageBox::critical(this, QStringLiteral("角色设置失败"),
                                  QStringLiteral("采样周期不一致，不能设置主机/从机。A=%1，B=%2。请先在LCD将两台周期设置一致。")
                                      .arg(ThicknessSensorLink::samplePeriodText(quint8(periodA.code)),
                                           ThicknessSensorLink::samplePeriodText(quint8(periodB.code))));
            return;
        }
    }

    // Roles go out in three rounds 120 ms apart: both off, then slaves, then the master, so any
    // slave is set before the master.
    linkA->setSyncRole(kRoleOff);
    linkB->setSyncRole(kRoleOff);
    QThread::msleep(120);
    if (roleA == kRoleSlave)
        linkA->setSyncRole(kRoleSlave);
    if (roleB == kRoleSlave)
        linkB->setSyncRole(kRoleSlave);
    QThread::msleep(120);
    if (roleA == kRoleMaster)
        linkA->setSyncRole(kRoleMaster);
    if (roleB == kRoleMaster)
        linkB->setSyncRole(kRoleMaster);
    QThread::msleep(120);
    cursor.restore();
    saveSettings();
    updateRoleChips();
}

bool ThicknessGaugeDialog::holdsPort(const QString &port) const
{
    // An empty name matches nothing; only connected links count, and the name is compared ignoring
    // case.
    if (port.isEmpty())
        return false;
    for (ThicknessSensorLink *link : {linkA, linkB})
        if (link && link->isConnected() && link->portName().compare(port, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QStringList ThicknessGaugeDialog::selectedPorts() const
{
    const QString a = comboText(sensorA.portCombo);
    const QString b = comboText(sensorB.portCombo);
    QStringList ports;
    if (!a.isEmpty())
        ports << a;
    // B is added only when it differs from A, ignoring case.
    if (!b.isEmpty() && b.compare(a, Qt::CaseInsensitive) != 0)
        ports << b;
    return ports;
}

void ThicknessGaugeDialog::setPortReleaseHandler(std::function<bool(const QStringList &)> handler)
{
    portReleaseHandler = std::move(handler);
}

void ThicknessGaugeDialog::teardown()
{
    // tornDown makes repeated calls, from closeEvent and then done, return at once until showEvent
    // clears the flag.
    if (tornDown)
        return;
    tornDown = true;
    if (renderTimer)
        renderTimer->stop();
    ++pollGeneration;
    if (syncTimer)
        syncTimer->stop();
    phaseOffsetMs = 0;
    closeSyncErrorBox();
    // Settings are saved and the CSV is stopped before acquisition stops. The callbacks are
    // cleared before the ports close, so the links no longer call onReading.
    saveSettings();
    stopCsv();
    if (acquiring)
        stopAcquisition();
    for (ThicknessSensorLink *link : {linkA, linkB})
        if (link)
            link->setReadingCallback({});
    TgWaitCursor cursor;
    if (linkA)
        linkA->disconnectPort();
    if (linkB)
        linkB->disconnectPort();
}

void ThicknessGaugeDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Re-arms what teardown took down: the reading callbacks and the render timer.
    tornDown = false;
    installReadingCallbacks();
    if (renderTimer && !renderTimer->isActive())
        renderTimer->start();
    updateConnectionChips();
}

// A visible dialog's close event ends in done() (QDialog rejects it); closed() is emitted once
// per close either way.
void ThicknessGaugeDialog::closeEvent(QCloseEvent *event)
{
    teardown();
    updateConnectionChips();
    // closing tells done(), when reached from inside QDialog::closeEvent, to record that it has
    // emitted closed(), so closeEvent does not emit it a second time.
    closing = true;
    closedEmitted = false;
    QDialog::closeEvent(event);
    closing = false;
    if (!closedEmitted)
        emit closed();
}

void ThicknessGaugeDialog::done(int result)
{
    teardown();
    updateConnectionChips();
    // Inside a close event, closedEmitted keeps closeEvent from emitting again.
    if (closing)
        closedEmitted = true;
    emit closed();
    QDialog::done(result);
}
