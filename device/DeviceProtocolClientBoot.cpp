// Bootloader commands of DeviceProtocolClient: the loader's frames on the serial line, the
// boot-mode query, the probe, the force-loader grab and the jumps between user program and loader.

#include "device/DeviceProtocolClient.h"

#include "device/BootloaderFrames.h"
#include "device/BootloaderSettings.h"
#include "device/ModbusFrameHunter.h"

#include <QSerialPort>
#include <QThread>

#include <stdexcept>

namespace {

// Failures inside the loader commands leave as std::runtime_error carrying the UTF-8 of the text.
// The probe, the force-loader grab and the jump to user catch them and turn them back into a
// result message through textOf.
[[noreturn]] void raise(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

const QString kPortClosed = QStringLiteral("串口未打开");

} // namespace

QByteArray DeviceProtocolClient::buildLoaderFrame(quint8 cmd, quint8 frameNo, const QByteArray &payload)
{
    return encodeLoaderFrame(cmd, frameNo, payload);
}

void DeviceProtocolClient::storeU32LE(QByteArray &bytes, int offset, quint32 value)
{
    ::storeU32LE(bytes, offset, value);
}

// readLoaderReplyFrom gets two callbacks: one that tells whether the port is open, and one that
// waits up to waitMs only when nothing is buffered yet and then hands back every byte available.
QByteArray DeviceProtocolClient::readLoaderReply(int timeoutMs)
{
    return readLoaderReplyFrom([this] { return portIsOpen(); },
                               [this](int waitMs) {
                                   if (port->bytesAvailable() <= 0)
                                       port->waitForReadyRead(waitMs);
                                   return port->readAll();
                               },
                               timeoutMs);
}

// Failures are thrown, not returned: a closed port, a failed send, or a NACK reply. On success the
// frame number the reply gives for the next command comes back.
int DeviceProtocolClient::loaderCommand(quint8 cmd, quint8 frameNo, const QByteArray &payload, int timeoutMs)
{
    if (!portIsOpen())
        raise(kPortClosed);
    const QByteArray frame = buildLoaderFrame(cmd, frameNo, payload);
    // Old input is dropped first (60 ms at most, ending after 10 ms of quiet), so a late byte from
    // an earlier exchange is not read as this command's reply.
    drainInput(10, 60);
    QString error;
    if (!sendFrame(frame, 1000, &error))
        raise(error);
    // A negative timeout means the 3000 ms default: -1 waits 3000 ms, while 500 waits 500 ms.
    const QByteArray reply = readLoaderReply(timeoutMs < 0 ? 3000 : timeoutMs);
    // The first byte of the reply tells ACK from NACK; a NACK becomes an exception naming the
    // command and the frame number.
    if (quint8(reply.at(0)) == kLoaderNack)
        raise(loaderNackText(cmd, frameNo, reply));
    return nextLoaderFrameNo(reply);
}

BoolResult DeviceProtocolClient::queryLoaderStatus(int timeoutMs, quint16 *state)
{
    if (!portIsOpen())
        return BoolResult::failure(kPortClosed);
    drainInput(10, 60);
    QString error;
    if (!sendFrame(buildLoaderStatusRequest(), 500, &error))
        return BoolResult::failure(error);

    // Stray bytes may come before the reply: it is hunted for (01 42, 11 bytes, CRC) as every
    // Modbus reply is. Without a find in time, what came is judged as it stands.
    ModbusFrameHunter hunter(0x42, kLoaderStatusReplySize, false);
    QByteArray received;
    QByteArray reply;
    // The hunt runs for at least 50 ms even when timeoutMs is 0. Meanwhile received keeps every
    // byte, for the case where no frame turns up.
    const bool found = huntReply(qMax(50, timeoutMs), [&](const QByteArray &chunk, qint64 elapsedMs) {
        received.append(chunk);
        hunter.append(chunk);
        return hunter.take(&reply, elapsedMs);
    });
    if (found && reply.size() < kLoaderStatusReplySize) // an exception reply
        return BoolResult::failure(QStringLiteral("loader 状态应答帧头错误：%1").arg(QString::fromLatin1(reply.left(3).toHex())));
    quint16 word = 0;
    // The parser judges the hunted frame, or else all the raw bytes. The word reaches *state only
    // on success, and state may be null.
    if (!parseLoaderStatusReply(found ? reply : received, &word, &error))
        return BoolResult::failure(error);
    if (state)
        *state = word;
    return BoolResult::success();
}

BootModeResult DeviceProtocolClient::queryBootMode(int timeoutMs, int retries)
{
    // The short version block answers in both programs; its second byte tells which one runs.
    const DeviceVersionInfo info = readVersionBlockShort(timeoutMs, retries);
    BootModeResult result;
    if (!info.ok) {
        result.reason = info.message;
        return result;
    }
    result.ok = true;
    // ok only says the version block was read. Mode and reason come from the block's raw bytes.
    bootModeFromShortVersion(info.raw, &result.mode, &result.reason);
    return result;
}

// Each try is a handshake with frame number 0 and no payload, run on the serial thread. A try that
// succeeds returns at once with the next frame number.
LoaderResult DeviceProtocolClient::probeBootloader(int timeoutMs, int attempts, double retryDelaySec)
{
    return runOnSerialThread([&] {
        LoaderResult result;
        if (!portIsOpen()) {
            result.message = kPortClosed;
            return result;
        }
        QString lastError = QStringLiteral("bootloader无应答");
        const int tries = qMax(1, attempts);
        for (int attempt = 0; attempt < tries; ++attempt) {
            try {
                result.nextNo = loaderCommand(LoaderCmd::Handshake, 0, QByteArray(), timeoutMs);
                result.ok = true;
                return result;
            } catch (const std::exception &e) {
                lastError = textOf(e);
            }
            // A pause comes only when another try follows. With attempts 3 and a delay of 0.5 s,
            // 500 ms is slept after the first and the second failure, never after the third. With
            // attempts 0 one try runs and nothing is slept.
            if (attempt + 1 < attempts && retryDelaySec > 0)
                QThread::msleep(static_cast<unsigned long>(retryDelaySec * 1000.0));
        }
        result.nextNo = 0;
        result.message = lastError;
        return result;
    });
}

BoolResult DeviceProtocolClient::pingBootloader(int timeoutMs, int attempts, double retryDelaySec)
{
    const LoaderResult probe = probeBootloader(timeoutMs, attempts, retryDelaySec);
    // The frame number the probe learns is dropped here; only success and the message remain.
    return BoolResult{probe.ok, probe.message};
}

BoolResult DeviceProtocolClient::forceLoaderGrab(int replyTimeoutMs, int attempts)
{
    return runOnSerialThread([&] {
        if (!portIsOpen())
            return BoolResult::failure(kPortClosed);
        try {
            // The frame is built once, with the force tag as payload, and the same bytes are sent
            // again on each attempt. A failed send goes straight to the next attempt, with no
            // reply read.
            const QByteArray frame = buildLoaderFrame(LoaderCmd::ForceLoader, 0, bootForceTag());
            QString lastError;
            for (int attempt = 0; attempt < qMax(1, attempts); ++attempt) {
                drainInput(10, 60);
                QString sendError;
                if (!sendFrame(frame, 500, &sendError)) {
                    lastError = sendError;
                    continue;
                }
                try {
                    // Each reply wait lasts at least 50 ms. A reply whose first byte is not ACK is
                    // logged in hex as the last error, and the next attempt follows.
                    const QByteArray reply = readLoaderReply(qMax(50, replyTimeoutMs));
                    if (quint8(reply.at(0)) == kLoaderAck)
                        return BoolResult::success();
                    lastError = QStringLiteral("强制进入 loader 的应答非 ACK：%1").arg(QString::fromLatin1(reply.toHex()));
                } catch (const std::exception &e) {
                    lastError = textOf(e);
                }
            }
            return BoolResult::failure(lastError.isEmpty() ? QStringLiteral("强制进入 loader 失败") : lastError);
        } catch (const std::exception &e) {
            return BoolResult::failure(textOf(e));
        }
    });
}

BoolResult DeviceProtocolClient::sendJumpToLoader()
{
    return runOnSerialThread([&] {
        if (!portIsOpen())
            return BoolResult::failure(kPortClosed);
        // The jump frame carries the guard value and is sent after a short drain. No reply is
        // read.
        const QByteArray frame = buildJumpToLoaderFrame(bootJumpGuard());
        drainInput(10, 60);
        QString error;
        if (!sendFrame(frame, 700, &error))
            return BoolResult::failure(error);
        QThread::msleep(200);  // the sensor restarts; nothing answers
        return BoolResult::success();
    });
}

LoaderResult DeviceProtocolClient::sendLoaderJumpToUser(int frameNo)
{
    Q_UNUSED(frameNo);  // command 0x09 always goes with frame number 0
    return runOnSerialThread([&] {
        LoaderResult result;
        try {
            result.nextNo = loaderCommand(LoaderCmd::JumpToUser, 0, QByteArray(), 3000);
        } catch (const std::exception &e) {
            result.message = textOf(e);
            return result;
        }
        // After the 0x09 command is acknowledged the device is given 800 ms, then its loader
        // status is polled up to 8 times, 350 ms each plus 200 ms between polls. Only state 1
        // counts as the user program running. At worst that is about 800 + 8 × 550 = 5200 ms.
        QThread::msleep(800);

        QString note;
        quint16 lastState = 0;
        for (int poll = 0; poll < 8; ++poll) {
            quint16 state = 0;
            const BoolResult status = queryLoaderStatus(350, &state);
            if (status.ok) {
                lastState = state;
                if (state == 1) {
                    result.ok = true;
                    return result;
                }
                note = QStringLiteral("跳转后设备仍停留在 loader");
            } else {
                note = status.message;
            }
            QThread::msleep(200);
        }
        // The last state read is shown as four hex digits (state 2 gives 0x0002), followed by the
        // last poll's note or error.
        result.message = QStringLiteral("0x09 已发出但未确认进入 user（最后状态 0x%1，%2）")
                             .arg(lastState, 4, 16, QLatin1Char('0'))
                             .arg(note);
        return result;
    });
}
