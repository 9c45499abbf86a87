// The tasks behind the link's public operations; each runs on the link thread.
#include "gauge/ThicknessSensorLink.h"

#include "gauge/TgLinkFrames.h"

#include <QMutexLocker>
#include <QSerialPort>

using namespace tglink;

// Any earlier port is closed first; the port lock is taken before opening, and released again if
// the open fails.
BoolResult ThicknessSensorLink::connectTask(const QString &name, int baudRate, quint8 address)
{
    closePort();
    stationAddress = address;
    baud = baudRate;
    QString holder;
    if (!acquirePortLock(portLock, name, &holder))
        return BoolResult::failure(QStringLiteral("串口 %1 已被 %2 占用").arg(name, holder));
    auto *port = new QSerialPort;
    port->setPortName(name);
    port->setBaudRate(baudRate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
        const QString text = port->errorString();
        delete port;
        portLock.release();
        return BoolResult::failure(text);
    }
    portLock.takeLibraryLockFile(name);
    port->setDataTerminalReady(false);
    port->setRequestToSend(false);
    // Lines a converter cannot switch (a pseudo-terminal has none) are no read error.
    port->clearError();
    port->setReadBufferSize(4096);
    serialPort = port;
    // Bytes buffered before the open are read and dropped twice, around a 1 ms wait, so stale
    // traffic never reaches processRx.
    port->readAll();
    port->waitForReadyRead(1);
    port->readAll();
    port->clearError();
    rxBuffer.clear();
    readErrorCount = 0;
    currentMode = Idle;
    // Set only after the port is stored and the protocol state reset.
    connectedFlag = true;
    {
        QMutexLocker lock(&configMutex);
        connectedPortName = name;
    }
    report(QStringLiteral("已连接 %1 @ %2").arg(name).arg(baudRate));
    return BoolResult::success();
}

BoolResult ThicknessSensorLink::disconnectTask()
{
    const bool wasOpen = portOpen();
    closePort();
    if (wasOpen)
        report(QStringLiteral("未连接"));
    return BoolResult::success();
}

BoolResult ThicknessSensorLink::setRoleTask(quint16 code)
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    echoSeen = false;
    // Expects echo bytes 00 19 followed by the 16-bit code: code 1 gives 0x00190001; no echo
    // within 350 ms returns failure.
    expectedEcho = 0x190000 | qint64(code);
    if (!sendFrame(writeSyncRoleRequest(stationAddress.load(), code))) {
        expectedEcho = -1;
        return BoolResult::failure(QStringLiteral("%1同步角色命令发送失败").arg(linkName));
    }
    const bool echoed = waitFlag(echoSeen, 350);
    expectedEcho = -1;
    if (echoed) {
        report(QStringLiteral("同步角色已确认：%1").arg(syncRoleText(code)));
        return BoolResult::success();
    }
    report(QStringLiteral("已发送设置%1，未收到回显，继续建链").arg(syncRoleText(code)));
    return BoolResult::failure(QStringLiteral("%1未收到回显").arg(linkName));
}

BoolResult ThicknessSensorLink::readPeriodTask(quint16 *code)
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    quint16 value = 0;
    // Codes 5 and above fail like no reply, keeping the result within 0..4.
    if (readRegisterRetry(kRegSamplePeriod, 3, &value) && value < 5) {
        *code = value;
        return BoolResult::success();
    }
    return BoolResult::failure(
        QStringLiteral("%1读取采样周期reg8失败。请检查串口线、COM口、站号和波特率。").arg(linkName));
}

BoolResult ThicknessSensorLink::startPollingTask(int intervalMs)
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    pollIntervalMs = 0;
    // The stop request's result is not checked and no acknowledgement is awaited; clearing the
    // buffer keeps earlier push frames from being parsed as poll replies.
    sendFrame(stopUploadRequest(stationAddress.load()));
    rxBuffer.clear();
    currentMode = Polling;
    pollPending = false;
    // Intervals below 20 ms become 20, and the first poll is due 120 ms later.
    pollIntervalMs = qMax(intervalMs, 20);
    nextPollUs = nowUs() + 120000;
    report(QStringLiteral("轮询采集中"));
    return BoolResult::success();
}

BoolResult ThicknessSensorLink::startUploadTask(quint8 format, quint8 skipOn, quint8 skipOff)
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    pollIntervalMs = 0;
    rxBuffer.clear();
    // Only the low two bits of format are kept, so 7 becomes 3; if the send fails the mode stays
    // ActiveUpload.
    pushFormat = format & 3;
    currentMode = ActiveUpload;
    if (!sendFrame(startUploadRequest(stationAddress.load(), pushFormat, skipOn, skipOff)))
        return BoolResult::failure(QStringLiteral("%1主动上发命令发送失败").arg(linkName));
    report(QStringLiteral("主动上发采集中"));
    return BoolResult::success();
}

BoolResult ThicknessSensorLink::startSnapshotTask(quint8 divider)
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    const int previous = currentMode.load();
    pollIntervalMs = 0;
    pollPending = false;
    // The stop sequence runs only when upload was active; if the divider write fails, the mode
    // goes back to Idle.
    if (previous == ActiveUpload && !stopActiveUpload())
        return BoolResult::failure(
            QStringLiteral("%1停止确认通信失败，不能启动同步快照。请检查串口线、COM口、站号和波特率；此错误不代表设备仍在主动上发。")
                .arg(linkName));
    currentMode = Idle;
    rxBuffer.clear();
    currentMode = SyncSnapshot;
    if (!writeLatchDivider(divider)) {
        currentMode = Idle;
        return BoolResult::failure(QStringLiteral("%1同步锁存分频设置失败：reg38未确认写入%2").arg(linkName).arg(divider));
    }
    report(QStringLiteral("同步快照已就绪（每%1帧锁存，等待双路统一读取）").arg(divider));
    return BoolResult::success();
}

BoolResult ThicknessSensorLink::prepareConfig()
{
    if (!portOpen())
        return BoolResult::failure(notConnectedText());
    pollIntervalMs = 0;
    currentMode = Idle;
    pollPending = false;
    rxBuffer.clear();
    // Two answered reads mean the device already takes configuration; otherwise the upload is
    // stopped, and either its acknowledgement or three more reads count as success.
    if (readRegisterRetry(kRegSamplePeriod, 2, nullptr)) {
        report(QStringLiteral("设备已处于配置通信状态"));
        return BoolResult::success();
    }
    const bool stopped = stopActiveUpload();
    currentMode = Idle;
    rxBuffer.clear();
    if (stopped || readRegisterRetry(kRegSamplePeriod, 3, nullptr))
        return BoolResult::success();
    report(QStringLiteral("配置查询失败：请检查串口线、COM口、站号和波特率"));
    return BoolResult::failure(QStringLiteral("%1配置查询失败").arg(linkName));
}

BoolResult ThicknessSensorLink::stopAcquisitionNow()
{
    // A closed port counts as success; snapshots stop by writing divider 0, uploads by the stop
    // sequence, and polling only by zeroing pollIntervalMs; a failure leaves currentMode unchanged
    // so the stop can be retried.
    pollIntervalMs = 0;
    const int previous = currentMode.load();
    if (!portOpen()) {
        currentMode = Idle;
        pollPending = false;
        report(QStringLiteral("未连接"));
        return BoolResult::success();
    }
    if (previous == SyncSnapshot && !writeLatchDivider(0)) {
        report(QStringLiteral("同步快照停止未确认，请重试停止"));
        return BoolResult::failure(QStringLiteral("%1同步快照停止未确认").arg(linkName));
    }
    if (previous == ActiveUpload && !stopActiveUpload()) {
        report(QStringLiteral("停止确认通信失败，请检查串口线/站号/波特率后重试"));
        return BoolResult::failure(QStringLiteral("%1停止确认通信失败").arg(linkName));
    }
    currentMode = Idle;
    pollPending = false;
    report(QStringLiteral("已停止（设备已确认）"));
    return BoolResult::success();
}
