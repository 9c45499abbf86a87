// Receive parser, frame parsers and the small exchanges of the thickness sensor link.
#include "gauge/ThicknessSensorLink.h"

#include "gauge/TgLinkFrames.h"

#include <QElapsedTimer>
#include <QSerialPort>

using namespace tglink;

namespace {
// Upper bound, in ms, that sendFrame waits for the port's output buffer to drain after a write.
constexpr int kSendTimeoutMs = 500;
// Consecutive failed reads after which pumpRx closes the port; any received bytes reset the count.
constexpr int kReadErrorLimit = 5;
// How long, 700 ms, pollStep lets a poll or snapshot request stay unanswered before it sends
// another.
constexpr qint64 kPollTimeoutUs = 700000;

// Reads byte i as unsigned, so bytes 0x80..0xFF do not sign-extend when shifted into wider words.
quint8 byteAt(const QByteArray &b, int i)
{
    return quint8(b.at(i));
}

// Assembles four bytes from offset i, most significant first: bytes 12 34 56 78 give 0x12345678.
quint32 be32(const QByteArray &b, int i)
{
    return (quint32(byteAt(b, i)) << 24) | (quint32(byteAt(b, i + 1)) << 16) | (quint32(byteAt(b, i + 2)) << 8)
           | quint32(byteAt(b, i + 3));
}

// Two upper-case hex digits, zero-padded: 10 gives "0A".
QString hex2(int v)
{
    return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper();
}

// Maps the code from the top three status bits of a push frame to its text; any code other than 1,
// 2 or 3 gets the generic text.
QString pushErrorText(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("设备无信号");
    case 2:
        return QStringLiteral("设备超出量程");
    case 3:
        return QStringLiteral("设备算法或标定错误");
    default:
        return QStringLiteral("设备测量无效");
    }
}
} // namespace

// ---- frame parsers ----

bool ThicknessSensorLink::parsePollReply(const QByteArray &frame, int length, quint8 address, TgReading *out)
{
    // A poll reply is exactly nine bytes: address, 0x42, a third byte of 0x04, a big-endian 32-bit
    // value at bytes 3..6, and checkCrc run over all nine bytes.
    if (length != 9 || frame.size() < 9 || byteAt(frame, 0) != address || byteAt(frame, 1) != 0x42
        || byteAt(frame, 2) != 0x04 || !checkCrc(frame.constData(), 9))
        return false;
    // The value is signed thousandths: raw 12345 gives 12.345 and raw -500 gives -0.5; kInvalidRaw
    // yields value 0 with an error text.
    const qint32 raw = qint32(be32(frame, 3));
    TgReading r;
    r.timestampUs = nowUs();
    r.valid = raw != kInvalidRaw;
    r.value = r.valid ? raw / 1000.0 : 0.0;
    if (!r.valid)
        r.error = QStringLiteral("设备未给出有效测量值");
    *out = r;
    return true;
}

bool ThicknessSensorLink::parseSnapshot(const QByteArray &frame, int length, quint8 address, TgReading *out)
{
    // A snapshot is 15 bytes: byte 3 latch divider, byte 4 flags, bytes 5..8 frame number, bytes
    // 9..12 the value.
    if (length != 15 || frame.size() < 15 || byteAt(frame, 0) != address || byteAt(frame, 1) != 0x03
        || byteAt(frame, 2) != 0x0A || !checkCrc(frame.constData(), 15))
        return false;
    // Bits 0-1 sync role, bit 2 aligned, bit 3 sync lost, bit 4 device valid; flags 0x15 give role
    // 1, aligned, not lost, valid.
    const quint8 flags = byteAt(frame, 4);
    const qint32 raw = qint32(be32(frame, 9));
    TgReading r;
    r.timestampUs = nowUs();
    r.hasSync = true;
    r.latchDivider = byteAt(frame, 3);
    r.syncRole = flags & 3;
    r.aligned = flags & 0x04;
    r.syncLost = flags & 0x08;
    r.deviceValid = flags & 0x10;
    r.hasFrameNo = true;
    r.frameNo = be32(frame, 5);
    r.valid = r.deviceValid && raw != kInvalidRaw;
    r.value = r.valid ? raw / 1000.0 : 0.0;
    // Only one error text is kept, by priority; a valid reading that is unaligned or has lost sync
    // still carries an error.
    if (!r.aligned)
        r.error = QStringLiteral("同步未对齐");
    else if (r.syncLost)
        r.error = QStringLiteral("同步丢失");
    else if (!r.valid)
        r.error = QStringLiteral("设备快照无效");
    *out = r;
    return true;
}

bool ThicknessSensorLink::parsePushFrame(const QByteArray &frame, int length, quint8 address, quint8 format,
                                         TgReading *out)
{
    // The required length comes from pushFrameLength(format), so it changes with the optional
    // fields the format enables.
    if (length != pushFrameLength(format) || frame.size() < length || byteAt(frame, 0) != address
        || byteAt(frame, 1) != 0x42 || !checkCrc(frame.constData(), length))
        return false;
    TgReading r;
    r.timestampUs = nowUs();
    // After address and function come, in this order, a 16-bit frame number if format bit 0 is
    // set, a 16-bit device time if bit 1 is set, then a 24-bit value and a status byte; format 3
    // puts the status at byte 9, format 0 at byte 5.
    int pos = 2;
    if (format & 1) {
        r.hasFrameNo = true;
        r.frameNo = (quint32(byteAt(frame, pos)) << 8) | byteAt(frame, pos + 1);
        pos += 2;
    }
    if (format & 2) {
        r.hasDeviceTime = true;
        r.deviceTime = quint16((byteAt(frame, pos) << 8) | byteAt(frame, pos + 1));
        pos += 2;
    }
    qint32 raw = qint32((quint32(byteAt(frame, pos)) << 16) | (quint32(byteAt(frame, pos + 1)) << 8)
                        | byteAt(frame, pos + 2));
    // Sign-extends the 24-bit value: 0xFFFFFF becomes -1, 0x800000 becomes -8388608.
    if (raw & 0x800000)
        raw -= 0x1000000;
    r.status = byteAt(frame, pos + 3);
    // Status bit 4 marks a valid value; when clear, status >> 5 is the error code, so status 0x40
    // gives code 2.
    r.valid = r.status & 0x10;
    r.value = r.valid ? raw / 1000.0 : 0.0;
    if (!r.valid) {
        const int code = r.status >> 5;
        r.error = QStringLiteral("%1（ERR %2）").arg(pushErrorText(code)).arg(code);
    }
    *out = r;
    return true;
}

// ---- receive parser ----

void ThicknessSensorLink::processRx()
{
    // Bytes before `pos` are consumed; they are cut off once at the end, so that dropping noise
    // one byte at a time does not move the buffer every time.
    const quint8 address = stationAddress.load();
    const char *data = rxBuffer.constData();
    const int size = rxBuffer.size();
    int pos = 0;
    auto at = [&](int i) { return quint8(data[pos + i]); };
    auto frameAt = [&](int length) { return QByteArray(data + pos, length); };
    // Each pass consumes a whole frame, skips one byte to resynchronise, or breaks to wait for the
    // rest of a frame still arriving; five bytes is the shortest frame, the exception reply.
    while (size - pos >= 5) {
        const int have = size - pos;
        // A byte other than the station address cannot start a frame and is dropped.
        if (at(0) != address) {
            ++pos;
            continue;
        }
        const quint8 f = at(1);
        // Write echo, 8 bytes; bytes 2..5 are compared with expectedEcho, which is -1 when no
        // write awaits, and a non-negative 32-bit echo cannot match it.
        if (f == 0x06) {
            if (have < 8)
                break;
            // A CRC failure skips only one byte, so a real frame starting inside the rejected
            // bytes is still found.
            if (!checkCrc(data + pos, 8)) {
                ++pos;
                continue;
            }
            const qint64 echo = qint64((quint32(at(2)) << 24) | (quint32(at(3)) << 16) | (quint32(at(4)) << 8) | at(5));
            pos += 8;
            if (echo == expectedEcho.load())
                echoSeen = true;
            report(QStringLiteral("寄存器设置成功"));
            continue;
        }
        // A 7-byte register reply is recognised in every mode, ahead of snapshots; its value is
        // stored only while readRegister waits, so a stray reply cannot answer a later read.
        if (f == 0x03 && at(2) == 0x02) {
            if (have < 7)
                break;
            if (!checkCrc(data + pos, 7)) {
                ++pos;
                continue;
            }
            const int value = (at(3) << 8) | at(4);
            pos += 7;
            if (registerWaiting.load()) {
                registerValue = value;
                registerSeen = true;
            }
            continue;
        }
        // Clearing pollPending lets the next poll go out at the next step instead of after the 700
        // ms timeout; without a valid CRC the byte falls through and is dropped below.
        if ((f & 0x80) && checkCrc(data + pos, 5)) {
            report(QStringLiteral("设备异常应答：功能0x%1，异常0x%2").arg(hex2(f & 0x7F), hex2(at(2))));
            pos += 5;
            pollPending = false;
            continue;
        }
        const int mode = currentMode.load();
        // Outside SyncSnapshot mode a 0x03 frame that is not a register reply is dropped byte by
        // byte.
        if (mode == SyncSnapshot && f == 0x03) {
            if (have < 15)
                break;
            TgReading reading;
            if (parseSnapshot(frameAt(15), 15, address, &reading)) {
                pos += 15;
                pollPending = false;
                deliverReading(reading);
            } else {
                ++pos;
            }
            continue;
        }
        if (f != 0x42) {
            ++pos;
            continue;
        }
        // An 8-byte acknowledgement is checked before data frames; only its 0x11 form sets
        // stopAckSeen for stopActiveUpload.
        if (have >= 8 && at(2) == 0xB0 && (at(3) == 0x10 || at(3) == 0x11) && checkCrc(data + pos, 8)) {
            const bool stopAck = at(3) == 0x11;
            pos += 8;
            if (stopAck)
                stopAckSeen = true;
            continue;
        }
        // The data frame length depends on the mode: 9 when polling, pushFrameLength(pushFormat)
        // in ActiveUpload; in any other mode the byte is dropped.
        int length = 0;
        if (mode == Polling)
            length = 9;
        else if (mode == ActiveUpload)
            length = pushFrameLength(pushFormat);
        if (length == 0) {
            ++pos;
            continue;
        }
        if (have < length)
            break;
        TgReading reading;
        const bool ok = mode == Polling ? parsePollReply(frameAt(length), length, address, &reading)
                                        : parsePushFrame(frameAt(length), length, address, pushFormat, &reading);
        if (!ok) {
            ++pos;
            continue;
        }
        pos += length;
        if (mode == Polling)
            pollPending = false;
        // Whole frames of this length still buffered behind this one: 30 bytes left with 10-byte
        // frames gives 3.
        reading.framesQueuedAfter = (size - pos) / length;
        deliverReading(reading);
    }
    rxBuffer.remove(0, pos);
}

// ---- exchanges ----

bool ThicknessSensorLink::sendFrame(const QByteArray &frame)
{
    if (!portOpen())
        return false;
    // A short write counts as a failure and reports the port's error text.
    const qint64 accepted = serialPort->write(frame);
    if (accepted < frame.size()) {
        report(QStringLiteral("发送失败：%1").arg(serialPort->errorString()));
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // Waits in slices of at most 20 ms until the buffer drains or 500 ms pass; each slice is at
    // least 1 ms, so at 495 ms elapsed the last slice is 5 ms.
    while (serialPort->bytesToWrite() > 0 && timer.elapsed() < kSendTimeoutMs)
        serialPort->waitForBytesWritten(int(qMax<qint64>(1, qMin<qint64>(20, kSendTimeoutMs - timer.elapsed()))));
    if (serialPort->bytesToWrite() > 0) {
        report(QStringLiteral("发送超时：%1").arg(serialPort->errorString()));
        return false;
    }
    return true;
}

// One receive step: waits up to ms for bytes, parses them and counts read errors; with the port
// closed it only sleeps, so the loops of waitFlag and readRegisterRetry still pace and reach their
// deadlines.
void ThicknessSensorLink::pumpRx(int ms)
{
    if (!portOpen()) {
        if (ms > 0)
            msleep(ulong(ms));
        return;
    }
    if (serialPort->bytesAvailable() <= 0) {
        // Stamped before the wait: a wait that ends with nothing proves the line quiet from the
        // last bytes up to here, whatever the machine did to this thread since.
        const qint64 before = nowUs();
        if (!serialPort->waitForReadyRead(ms) && serialPort->bytesAvailable() <= 0)
            quietUntilUs = before;
    }
    const QByteArray data = serialPort->readAll();
    if (!data.isEmpty()) {
        readErrorCount = 0;
        // Keeps the largest gap not yet passed on: last bytes at 1000 µs and the line seen empty
        // up to 6000 µs make it at least 5000.
        pendingQuietUs = qMax(pendingQuietUs, quietUntilUs - lastRxUs);
        lastRxUs = nowUs();
        quietUntilUs = lastRxUs;
        rxBuffer.append(data);
        processRx();
        return;
    }
    const QSerialPort::SerialPortError error = serialPort->error();
    // An empty read with no error or a timeout is normal; any other error is cleared and counted,
    // and the fifth in a row closes the port.
    if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError) {
        const QString text = serialPort->errorString();
        serialPort->clearError();
        ++readErrorCount;
        report(QStringLiteral("串口读取异常，自动恢复 %1/5：%2").arg(readErrorCount).arg(text));
        if (readErrorCount >= kReadErrorLimit) {
            report(QStringLiteral("串口接收已停止，请重新连接"));
            closePort();
        }
        return;
    }
    serialPort->clearError();
}

// Returns at once if an earlier parse already set the flag; otherwise it pumps in 2 ms slices, so
// readings keep flowing and the wait can run about one slice past the deadline.
bool ThicknessSensorLink::waitFlag(const std::atomic<bool> &flag, int timeoutMs)
{
    const qint64 deadline = nowUs() + qint64(timeoutMs) * 1000;
    if (flag.load())
        return true;
    do {
        pumpRx(2);
        if (flag.load())
            return true;
    } while (nowUs() < deadline);
    return false;
}

bool ThicknessSensorLink::readRegister(quint16 reg, quint16 *out, int timeoutMs)
{
    // Resetting registerValue to -1 marks no answer yet; registerWaiting is set before the request
    // is sent, so a fast reply is still stored.
    registerSeen = false;
    registerValue = -1;
    registerWaiting = true;
    const bool ok = sendFrame(readRegisterRequest(stationAddress.load(), reg)) && waitFlag(registerSeen, timeoutMs);
    // Cleared on every outcome, so later register replies are parsed but not stored.
    registerWaiting = false;
    const int value = registerValue.load();
    if (ok && value >= 0) {
        if (out)
            *out = quint16(value);
        return true;
    }
    return false;
}

bool ThicknessSensorLink::readRegisterRetry(quint16 reg, int attempts, quint16 *out)
{
    for (int i = 0; i < attempts; ++i) {
        if (readRegister(reg, out, 500))
            return true;
        // Between attempts, 60 ms of receiving drains late replies while nothing waits, so they
        // cannot answer the next request; three attempts take up to about 1620 ms.
        if (i + 1 < attempts) {
            const qint64 until = nowUs() + 60000;
            while (nowUs() < until)
                pumpRx(2);
        }
    }
    return false;
}

bool ThicknessSensorLink::writeLatchDivider(quint8 divider)
{
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Buffered bytes are dropped on each attempt so an earlier echo cannot confirm this write.
        rxBuffer.clear();
        echoSeen = false;
        // Matches echo bytes 2..5 of 00 26 divider 00: divider 4 expects 0x00260400.
        expectedEcho = 0x260000 | (qint64(divider) << 8);
        const bool sent = sendFrame(writeLatchDividerRequest(stationAddress.load(), divider));
        const bool echoed = sent && waitFlag(echoSeen, 500);
        expectedEcho = -1;
        quint16 value = 0;
        // Needs both the echo and a read-back of kRegSnapshot whose high byte equals divider:
        // 0x0400 confirms divider 4.
        if (echoed && readRegister(kRegSnapshot, &value, 500) && (value >> 8) == divider) {
            report(QStringLiteral("同步锁存分频已确认：%1").arg(divider));
            return true;
        }
        report(QStringLiteral("同步锁存分频确认重试 %1/%2").arg(attempt).arg(kAttempts));
    }
    // Both waits are reset so no later frame is matched against this write.
    expectedEcho = -1;
    registerWaiting = false;
    return false;
}

bool ThicknessSensorLink::sendStopBurst()
{
    if (!portOpen())
        return false;
    report(QStringLiteral("连续发送1秒AA停止序列"));
    // The burst comes from stopBurst for the current baud; its drain limit below is 2500 ms, not
    // sendFrame's 500 ms.
    const QByteArray burst = stopBurst(baud.load());
    QElapsedTimer timer;
    timer.start();
    if (serialPort->write(burst) < burst.size()) {
        report(QStringLiteral("1秒AA发送失败：%1").arg(serialPort->errorString()));
        return false;
    }
    while (serialPort->bytesToWrite() > 0) {
        serialPort->waitForBytesWritten(50);
        if (serialPort->bytesToWrite() > 0 && timer.elapsed() >= 2500) {
            report(QStringLiteral("1秒AA发送失败：发送缓冲未在限定时间内排空"));
            return false;
        }
    }
    return true;
}

// Sends the burst once, then up to three stop requests, each given 300 ms for the acknowledgement
// that processRx flags.
bool ThicknessSensorLink::stopActiveUpload()
{
    stopAckSeen = false;
    if (!sendStopBurst())
        return false;
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        stopAckSeen = false;
        if (sendFrame(stopUploadRequest(stationAddress.load())) && waitFlag(stopAckSeen, 300))
            return true;
        report(QStringLiteral("等待停止确认重试 %1/%2").arg(attempt).arg(kAttempts));
    }
    return false;
}

// An outstanding request younger than 700 ms blocks a new one; an older one is reported and
// replaced.
void ThicknessSensorLink::pollStep()
{
    const int mode = currentMode.load();
    if (!portOpen() || (mode != Polling && mode != SyncSnapshot))
        return;
    const qint64 now = nowUs();
    if (pollPending.load()) {
        if (now - pollSentUs < kPollTimeoutUs)
            return;
        report(QStringLiteral("轮询超时，正在重试"));
    }
    pollPending = true;
    pollSentUs = now;
    const quint8 address = stationAddress.load();
    // pollPending is also cleared by a parsed reply or an exception reply; a failed send clears it
    // so the next step tries at once.
    if (!sendFrame(mode == SyncSnapshot ? snapshotRequest(address) : pollRequest(address)))
        pollPending = false;
}
