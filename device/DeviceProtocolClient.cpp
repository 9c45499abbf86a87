/*
 * Opens, closes, reopens and re-rates the serial port, each public call handing its body to
 * runOnSerialThread so the port is only touched on the serial thread. openPortInternal takes the
 * port lock before creating the QSerialPort and gives it back on any refusal. closePortInternal is
 * its counterpart: it also resets the stream reader's state and the owed replies, so nothing
 * learned on one line reaches the next. reopenAfterReset and setBaudRate build on these internals
 * and drain the input once the line is back.
 */
#include "device/DeviceProtocolClient.h"

#include "common/Logger.h"

#include <QSerialPort>

DeviceProtocolClient::DeviceProtocolClient(QObject *parent)
    : QObject(parent)
{
    // Started before the thread, so every owed-reply time any operation notes counts from the
    // client's construction.
    lineClock.start();
    thread.start(QThread::InheritPriority);
}

DeviceProtocolClient::~DeviceProtocolClient()
{
    // Must come before shutdown: once the thread has stopped, runOnSerialThread only returns the
    // stopped result and the port would stay open.
    closePort();
    // Stop the serial thread while the members it serves still exist; callers that come late
    // get an error instead of a hang.
    thread.shutdown();
}

const QVector<int> &DeviceProtocolClient::baudTable()
{
    static const QVector<int> table{9600,   19200,  38400,  57600,  115200, 230400, 312500,
                                    460800, 500000, 625000, 833333, 937500, 1250000};
    return table;
}

bool DeviceProtocolClient::portIsOpen() const
{
    return port && port->isOpen();
}

void DeviceProtocolClient::closePortInternal()
{
    if (port) {
        portLock.giveBackLibraryLockFile();
        if (port->isOpen())
            port->close();
        delete port;
        port = nullptr;
    }
    stream.reset();
    owed.clear(); // nothing of the old line reaches a new one
    // Released last, after the port is deleted, so the lock is never given up while the port is
    // still open.
    portLock.release();
}

BoolResult DeviceProtocolClient::openPort(const QString &portName, int baud)
{
    // Capturing by reference holds because the call blocks until the body has run.
    return runOnSerialThread([&] { return openPortInternal(portName, baud); });
}

namespace {
// The system's reason for a refused open, in the program's language (the serial port library
// has no Chinese texts of its own). Its English text goes to the protocol log.
QString openErrorText(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("设备不存在");
    case QSerialPort::PermissionError:
        return QStringLiteral("没有访问权限，或设备已被其他程序锁定");
    case QSerialPort::OpenError:
        return QStringLiteral("设备已被打开");
    case QSerialPort::UnsupportedOperationError:
        return QStringLiteral("设备不支持所选设置");
    default:
        return QStringLiteral("无法打开设备（错误码 %1）").arg(int(error));
    }
}
} // namespace

BoolResult DeviceProtocolClient::openPortInternal(const QString &portName, int baud)
{
    Logger &log = Logger::instance();
    // A second open on the same client first closes the previous port and releases its lock; if
    // the new lock or open then fails, the client is left with no port at all.
    closePortInternal();

    QString holder;
    if (!acquirePortLock(portLock, portName, &holder)) {
        log.log(LogLevel::Error, QStringLiteral("打开通信端口失败：串口被占用"));
        log.protocolDetail(QStringLiteral("openPort busy port=%1 holder=%2").arg(portName, holder));
        return BoolResult::failure(QStringLiteral("串口 %1 正被 %2 占用，请先在该程序里断开连接").arg(portName, holder));
    }

    port = new QSerialPort();
    port->setPortName(portName);
    port->setBaudRate(baud, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);

    if (!port->open(QIODevice::ReadWrite)) {
        // Read before the port is deleted, since the error belongs to that object.
        const QString reason = openErrorText(port->error());
        const QString systemText = port->errorString();
        delete port;
        port = nullptr;
        // A refused open gives the lock back at once, so the port is not left marked as taken.
        portLock.release();
        log.log(LogLevel::Error, QStringLiteral("打开通信端口失败"));
        log.protocolDetail(
            QStringLiteral("openPort failed port=%1 baud=%2 reason=%3 system=%4").arg(portName).arg(baud).arg(reason, systemText));
        return BoolResult::failure(reason);
    }

    portLock.takeLibraryLockFile(portName);
    port->setReadBufferSize(4096);
    // Reset on each open, so heardSinceOpen only reports bytes of this line.
    heard = false;
    // Each wait for input on this thread announces what came: a line on which nothing ever came
    // has no sensor, whatever the program then calls the connection.
    QObject::connect(port, &QIODevice::readyRead, port, [this] { heard = true; });
    currentPortName = portName;
    currentBaud = baud;
    log.log(LogLevel::Info, QStringLiteral("通信端口已打开"));
    log.protocolDetail(QStringLiteral("openPort ok port=%1 baud=%2").arg(portName).arg(baud));
    return BoolResult::success();
}

void DeviceProtocolClient::closePort()
{
    runOnSerialThread([this] {
        const bool wasOpen = portIsOpen();
        closePortInternal();
        if (wasOpen)
            Logger::instance().log(LogLevel::Info, QStringLiteral("通信端口已关闭"));
    });
}

bool DeviceProtocolClient::isOpen()
{
    return runOnSerialThread([this] { return portIsOpen(); });
}

QString DeviceProtocolClient::portName()
{
    return runOnSerialThread([this] { return currentPortName; });
}

BoolResult DeviceProtocolClient::reopenAfterReset(double delaySec, int attempts, double retryDelaySec)
{
    return runOnSerialThread([&] {
        const QString name = currentPortName;
        const int baud = currentBaud;
        // currentPortName is only set by a successful open and is not cleared by closing, so this
        // reopens the last line that opened.
        if (name.isEmpty())
            return BoolResult::failure(QStringLiteral("缺少串口参数，无法重新打开串口"));
        closePortInternal();
        if (delaySec > 0)
            QThread::msleep(static_cast<unsigned long>(delaySec * 1000.0));
        QString lastError = QStringLiteral("重新打开串口失败");
        // attempts of 0 or less still make one try.
        const int tries = qMax(attempts, 1);
        for (int i = 0; i < tries; ++i) {
            const BoolResult r = openPortInternal(name, baud);
            if (r.ok) {
                drainInput(10, 60);
                return r;
            }
            // The last non-empty failure text is returned, e.g. the busy message naming the lock
            // holder.
            if (!r.message.isEmpty())
                lastError = r.message;
            // A negative retry delay counts as none; the pause also follows the final failed try.
            const double pause = qMax(retryDelaySec, 0.0) * 1000.0;
            if (pause > 0)
                QThread::msleep(static_cast<unsigned long>(pause));
        }
        return BoolResult::failure(lastError);
    });
}

BoolResult DeviceProtocolClient::setBaudRate(int baud)
{
    return runOnSerialThread([&] {
        if (!portIsOpen())
            return BoolResult::failure(QStringLiteral("串口未打开"));
        if (baud <= 0)
            return BoolResult::failure(QStringLiteral("波特率非法"));
        // Asking for the current rate changes nothing and drains nothing.
        if (baud != currentBaud) {
            if (!port->setBaudRate(baud, QSerialPort::AllDirections))
                return BoolResult::failure(port->errorString());
            currentBaud = baud;
            owed.noteBaudChange(lineClock.elapsed()); // a reply still owed may come once the rate is back
            // Bytes already in the buffer are discarded until the line is idle for 10 ms, 50 ms at
            // most.
            drainInput(10, 50);
        }
        return BoolResult::success();
    });
}

void DeviceProtocolClient::drain(int idleMs, int totalMs)
{
    runOnSerialThread([&] { drainInput(idleMs, totalMs); });
}
