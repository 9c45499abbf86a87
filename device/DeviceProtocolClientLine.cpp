// The readers of the open port: send with flush, the Modbus frame hunt, the fixed and idle reads,
// the reply hunt and the drain. Serial thread only.
#include "device/DeviceProtocolClient.h"

#include "common/Crc16.h"
#include "common/Logger.h"
#include "device/HexText.h"
#include "device/ModbusFrameHunter.h"

#include <QElapsedTimer>
#include <QSerialPort>

namespace {

void detail(const QString &line)
{
    Logger::instance().protocolDetail(line);
}

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

// Byte cap and extra time for readUntilIdleBytes when the caller names no length.
constexpr int kLargestSegmentReply = 0x10000 + 2;
constexpr int kIdleReadSlackBytes = 4096;
constexpr qint64 kIdleReadSlackMs = 2000;

} // namespace

bool DeviceProtocolClient::sendFrame(const QByteArray &frame, int flushTimeoutMs, QString *error)
{
    if (!portIsOpen()) {
        if (error)
            *error = QStringLiteral("串口未打开");
        detail(QStringLiteral("serial TX skipped: port not open, len=%1 bytes=%2").arg(frame.size()).arg(hexDumpText(frame)));
        return false;
    }
    detail(QStringLiteral("serial TX len=%1 bytes=%2").arg(frame.size()).arg(hexDumpText(frame)));
    const qint64 written = port->write(frame);
    if (written != frame.size()) {
        const QString reason = port->errorString();
        // The serial library's text is English: the user reads the failure, the log the reason.
        if (error)
            *error = QStringLiteral("发送失败：串口写入出错（错误码 %1）").arg(int(port->error()));
        detail(QStringLiteral("serial TX write returned %1/%2, err=%3").arg(written).arg(frame.size()).arg(reason));
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (port->bytesToWrite() > 0 && timer.elapsed() < flushTimeoutMs) {
        const qint64 left = flushTimeoutMs - timer.elapsed();
        port->waitForBytesWritten(static_cast<int>(qMin<qint64>(20, qMax<qint64>(1, left))));
    }
    if (port->bytesToWrite() > 0) {
        if (error)
            *error = QStringLiteral("发送超时：串口输出缓冲未清空");
        detail(QStringLiteral("serial TX flush timeout, pending=%1, elapsedMs=%2, timeoutMs=%3")
                   .arg(port->bytesToWrite())
                   .arg(timer.elapsed())
                   .arg(flushTimeoutMs));
        return false;
    }
    if (error)
        error->clear();
    detail(QStringLiteral("serial TX flushed ok, elapsedMs=%1").arg(timer.elapsed()));
    return true;
}

QByteArray DeviceProtocolClient::readFrame(quint8 expectedFunc, int timeoutMs, int expectedTotal, bool dynamicLength)
{
    return huntFrame(ReplyShape{expectedFunc, expectedTotal, dynamicLength, -1}, timeoutMs, nullptr);
}

QByteArray DeviceProtocolClient::huntFrame(const ReplyShape &shape, int timeoutMs,
                                           const std::function<bool(const QByteArray &)> &keep)
{
    if (!portIsOpen()) {
        detail(QStringLiteral("serial RX skipped: port not open, expectedFunc=%1 timeoutMs=%2")
                   .arg(hexByteText(shape.func))
                   .arg(timeoutMs));
        return QByteArray();
    }
    detail(QStringLiteral("serial RX begin expectedFunc=%1 expectedTotal=%2 dynamicLength=%3 timeoutMs=%4")
               .arg(hexByteText(shape.func))
               .arg(shape.expectedTotal)
               .arg(shape.dynamicLength ? 1 : 0)
               .arg(timeoutMs));
    ModbusFrameHunter hunter(shape.func, shape.expectedTotal, shape.dynamicLength);
    QElapsedTimer timer;
    timer.start();
    QByteArray frame;
    QByteArray others; // every byte read, for the replies of other functions the hunter passes over
    ReadPlaces places;
    const auto append = [&] {
        if (hunter.buffered().isEmpty())
            huntArrivedMs = emptyLookMs;
        const QByteArray chunk = port->readAll();
        hunter.append(chunk);
        places.read += chunk.size();
        if (keep)
            others.append(chunk);
    };
    // A reply that came damaged has come: a retry need not wait for it. It is judged once the
    // read is over, where it came among the frames counted meanwhile.
    const auto countDamaged = [&] {
        for (const ModbusFrameHunter::Damaged &damaged : hunter.takeDamaged())
            countDamagedAt(damaged.bytes, damaged.offset, places.read - others.size(), places, huntArrivedMs);
    };
    // Frames are counted in the order they came: the replies of other functions before a frame
    // of this one first, those after it only once it is judged. A damaged reply before a frame
    // answered a request before that frame's, which counting the frame settles: it is not counted
    // again, for a request it came before. Only the damaged replies behind the last frame counted
    // are, and none that a frame of another function counted meanwhile came after.
    const auto found = [&] {
        while (hunter.take(&frame, timer.elapsed())) {
            if (keep) {
                // Settled by the frame behind it, a damaged reply is still a sign of doubt.
                for (const ModbusFrameHunter::Damaged &damaged : hunter.takeDamaged()) {
                    owed.noteDoubt(lineClock.elapsed());
                    detail(QStringLiteral("serial RX damaged reply not counted: a frame came after it bytes=%1")
                               .arg(hexDumpText(damaged.bytes)));
                }
                owed.takeBefore(&others, frame, huntArrivedMs, lineClock.elapsed(), shape.func);
                places.countedEnd = qMax(places.countedEnd, hunter.consumed());
            }
            if (!keep || keep(frame))
                return true;
        }
        if (keep && !others.isEmpty()) {
            const qint64 from = places.read - others.size();
            int through = 0;
            if (owed.scanStray(&others, huntArrivedMs, lineClock.elapsed(), 0, nullptr, shape.func, &through) > 0)
                places.countedEnd = qMax(places.countedEnd, from + through);
        }
        return false;
    };
    while (timer.elapsed() < timeoutMs) {
        if (port->bytesAvailable() > 0)
            append();
        if (found())
            return frame;
        lookForBytes(1);
    }
    // The limit may have passed while a busy machine kept this thread off the processor: what has
    // arrived by now still answers this request.
    if (portIsOpen() && (port->waitForReadyRead(0) || port->bytesAvailable() > 0)) {
        append();
        if (found())
            return frame;
    }
    if (keep)
        countDamaged();
    const QByteArray &buffer = hunter.buffered();
    detail(QStringLiteral("serial RX timeout expectedFunc=%1 expectedTotal=%2 elapsedMs=%3 buffered=%4 bytes=%5")
               .arg(hexByteText(shape.func))
               .arg(shape.expectedTotal)
               .arg(timer.elapsed())
               .arg(buffer.size())
               .arg(hexDumpText(buffer)));
    return buffer;
}

int DeviceProtocolClient::countDamagedAt(const QByteArray &damaged, qint64 at, qint64 unsureFrom,
                                         const ReadPlaces &places, qint64 arrivedMs)
{
    const qint64 now = lineClock.elapsed();
    // A frame counted in this read that ended after the damaged reply began came after it (or
    // holds it): it settled every request the damaged reply can have answered. Bytes before it
    // that may still become a frame may hold it too. Either way it settles nothing.
    if (at < places.countedEnd || unsureFrom < at) {
        owed.noteDoubt(now);
        detail(QStringLiteral("serial RX damaged reply not counted: %1 bytes=%2")
                   .arg(at < places.countedEnd ? QStringLiteral("a frame counted came after it")
                                               : QStringLiteral("bytes before it may still be a frame"))
                   .arg(hexDumpText(damaged)));
        return -1;
    }
    const int whose = owed.takeDamaged(damaged, arrivedMs, now);
    detail(QStringLiteral("serial RX damaged reply counted exchange=%1 still owed=%2").arg(whose).arg(owed.count()));
    return whose;
}

QByteArray DeviceProtocolClient::readFixed(int length, int timeoutMs, bool dynamicLength)
{
    if (!portIsOpen())
        return QByteArray();
    QByteArray buffer;
    int wanted = dynamicLength ? -1 : length;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const bool gotBytes = port->bytesAvailable() > 0;
        if (gotBytes)
            buffer.append(port->readAll());
        if (dynamicLength && wanted < 0 && buffer.size() >= 3)
            wanted = byteAt(buffer, 2) + 5;
        if (wanted >= 0 && buffer.size() >= wanted) {
            if (checkCrc16(buffer.left(wanted)))
                owed.noteReplySeen(lineClock.elapsed()); // a whole reply of another kind: the line is alive
            return buffer.left(wanted);
        }
        if (!gotBytes)
            port->waitForReadyRead(1);
    }
    if (portIsOpen() && (port->waitForReadyRead(0) || port->bytesAvailable() > 0)) // arrived still counts
        buffer.append(port->readAll());
    if (dynamicLength && wanted < 0 && buffer.size() >= 3)
        wanted = byteAt(buffer, 2) + 5;
    if (wanted >= 0 && buffer.size() >= wanted)
        return buffer.left(wanted);
    return buffer;
}

bool DeviceProtocolClient::huntReply(int limitMs,
                                     const std::function<bool(const QByteArray &chunk, qint64 elapsedMs)> &take)
{
    QElapsedTimer timer;
    timer.start();
    while (portIsOpen() && timer.elapsed() < limitMs) {
        huntArrivedMs = emptyLookMs;
        const QByteArray chunk = port->bytesAvailable() > 0 ? port->readAll() : QByteArray();
        if (take(chunk, timer.elapsed())) {
            owed.noteReplySeen(lineClock.elapsed());
            return true;
        }
        if (chunk.isEmpty())
            lookForBytes(1);
    }
    // The limit may have passed while a busy machine kept this thread off the processor: a reply
    // that has arrived by now still counts. Left unread, it would be taken for silence.
    if (portIsOpen() && (port->waitForReadyRead(0) || port->bytesAvailable() > 0))
        return take(port->readAll(), timer.elapsed());
    return false;
}

qint64 DeviceProtocolClient::idleReadLimitMs(int idleMs, int expectedBytes) const
{
    const int bytes = expectedBytes > 0 ? expectedBytes : kLargestSegmentReply;
    const int baud = qMax(currentBaud, 1200);
    // Twice the time the bytes take on the line (10 bits each), plus the idle wait and slack.
    const qint64 lineMs = static_cast<qint64>(bytes) * 10 * 1000 / baud;
    return 2 * lineMs + idleMs + kIdleReadSlackMs;
}

QByteArray DeviceProtocolClient::readUntilIdleBytes(double idleSeconds, int expectedBytes,
                                                    const std::function<bool(const QByteArray &)> &complete)
{
    if (!portIsOpen())
        return QByteArray();
    const int idleMs = qMax(50, static_cast<int>(idleSeconds * 1000.0));
    const qint64 limitMs = idleReadLimitMs(idleMs, expectedBytes);
    const int byteCap = (expectedBytes > 0 ? expectedBytes : kLargestSegmentReply) + kIdleReadSlackBytes;
    QByteArray buffer;
    QElapsedTimer total;
    QElapsedTimer idle;
    total.start();
    idle.start();
    bool bounded = false;
    for (;;) {
        if (port->bytesAvailable() > 0) {
            buffer.append(port->readAll());
            idle.restart();
            if (complete && complete(buffer))
                break;
            if (buffer.size() >= byteCap) {
                bounded = true;
                break;
            }
        } else if (idle.elapsed() >= idleMs) {
            // A last look: the quiet may only be this thread's, kept off the processor while
            // bytes arrived.
            if (!port->waitForReadyRead(0) && port->bytesAvailable() <= 0)
                break;
            continue;
        } else {
            lookForBytes(1);
        }
        if (total.elapsed() >= limitMs) {
            if (port->waitForReadyRead(0) || port->bytesAvailable() > 0) // arrived still counts
                buffer.append(port->readAll());
            bounded = true;
            break;
        }
    }
    if (bounded) {
        detail(QStringLiteral("readUntilIdleBytes bound reached limitMs=%1 byteCap=%2 buffered=%3")
                   .arg(limitMs)
                   .arg(byteCap)
                   .arg(buffer.size()));
    }
    detail(QStringLiteral("readUntilIdleBytes done idleMs=%1 totalMs=%2 buffered=%3 bytes=%4")
               .arg(idleMs)
               .arg(total.elapsed())
               .arg(buffer.size())
               .arg(hexDumpText(buffer.left(64))));
    return buffer;
}

void DeviceProtocolClient::drainInput(int idleMs, int totalMs)
{
    if (!portIsOpen())
        return;
    const int idleLimit = qMax(idleMs, 1);
    QElapsedTimer total;
    QElapsedTimer idle;
    total.start();
    idle.start();
    QByteArray stray; // a reply still owed that the drain throws away counts as seen
    while (total.elapsed() < totalMs) {
        if (idle.elapsed() >= idleLimit)
            return;
        if (port->bytesAvailable() > 0) {
            const qint64 arrived = emptyLookMs;
            const QByteArray dropped = port->readAll();
            detail(QStringLiteral("serial drain len=%1 bytes=%2").arg(dropped.size()).arg(hexDumpText(dropped)));
            if (owed.count() > 0) {
                stray.append(dropped);
                if (owed.scanStray(&stray, arrived, lineClock.elapsed()) > 0)
                    detail(QStringLiteral("serial drain took owed replies, still owed=%1").arg(owed.count()));
            }
            idle.restart();
        } else {
            const qint64 wait = qMin<qint64>(
                5, qMin<qint64>(qMax<qint64>(totalMs - total.elapsed(), 1), qMax<qint64>(idleLimit - idle.elapsed(), 1)));
            lookForBytes(static_cast<int>(wait));
        }
    }
}

bool DeviceProtocolClient::lookForBytes(int ms)
{
    const qint64 before = lineClock.elapsed();
    const bool got = port->waitForReadyRead(ms);
    if (!got && port->bytesAvailable() <= 0)
        emptyLookMs = before; // nothing had come when the wait began
    return got;
}
