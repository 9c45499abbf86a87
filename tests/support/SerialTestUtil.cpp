/*
 * Opens a QSerialPort with fixed 8N1 settings and reads from it against deadlines, so a missing
 * answer ends a test by time instead of blocking it. transact empties the input, writes and waits
 * for the write, then reads through readBytes; readUntilQuiet instead collects until the line
 * falls silent.
 */
#include "support/SerialTestUtil.h"

#include <QElapsedTimer>

bool openTestPort(QSerialPort &port, const QString &path, int baud)
{
    port.setPortName(path);
    port.setBaudRate(baud);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    return port.open(QIODevice::ReadWrite);
}

QByteArray readBytes(QSerialPort &port, int count, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    // Each wait is between 1 and 20 ms and never runs past the deadline (7 ms left waits 7 ms), so
    // the deadline is checked often.
    while (got.size() < count && timer.elapsed() < timeoutMs) {
        if (port.bytesAvailable() > 0)
            got.append(port.read(count - got.size()));
        else
            port.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(20, timeoutMs - timer.elapsed()))));
    }
    if (got.size() < count && port.bytesAvailable() > 0)
        got.append(port.read(count - got.size()));
    return got;
}

QByteArray readUntilQuiet(QSerialPort &port, int idleMs, int totalMs)
{
    QByteArray got;
    QElapsedTimer total;
    QElapsedTimer idle;
    total.start();
    idle.start();
    while (idle.elapsed() < idleMs && total.elapsed() < totalMs) {
        // idle restarts only when bytes arrive, so idleMs of silence ends the loop; totalMs stops
        // a line that never falls quiet.
        if (port.bytesAvailable() > 0 || port.waitForReadyRead(5)) {
            got.append(port.readAll());
            idle.restart();
        }
    }
    return got;
}

QByteArray transact(QSerialPort &port, const QByteArray &request, int count, int timeoutMs)
{
    port.clear(QSerialPort::Input);
    port.write(request);
    port.waitForBytesWritten(500);
    return readBytes(port, count, timeoutMs);
}
