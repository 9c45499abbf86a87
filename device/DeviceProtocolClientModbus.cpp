// Modbus framing and the five retrying exchanges, with the book of late replies they keep (the
// readers of the port are in DeviceProtocolClientLine.cpp). Serial thread only.
#include "device/DeviceProtocolClient.h"

#include "common/Crc16.h"
#include "common/Logger.h"
#include "device/HexText.h"

namespace {

void detail(const QString &line)
{
    Logger::instance().protocolDetail(line);
}

QString hex4(quint32 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

quint8 byteAt(const QByteArray &bytes, int index)
{
    return static_cast<quint8>(bytes.at(index));
}

QString attemptText(int attempt, int retries)
{
    return QStringLiteral("%1/%2").arg(attempt).arg(retries);
}

// A busy sensor may answer well past the reply limit, and it answers in order, so one late reply
// also holds back those behind it. Before a request (an exchange's first, or a retry) the line is
// watched and drained for an owed reply until this many reply limits after the request that owes it.
constexpr qint64 kLateReplyLimits = 3;
// A reply counts as owed (for the waits) this many reply limits after its request.
constexpr qint64 kForgetReplyLimits = 6;
// Frames are counted against a request this many reply limits after it, and a doubt about the line
// lasts until this many limits have passed quietly: a reply up to 40 limits late is thrown away,
// not taken for a later request's, however late this thread got round to it (one limit more for
// the time the request and its reply spend on the line).
constexpr qint64 kRememberReplyLimits = 41;
// Reads that confirm a register read while the line is in doubt, at most.
constexpr int kMostConfirmReads = 3;
// Attempts added to an exchange for frames it threw away as earlier exchanges' replies.
constexpr int kMostExtraAttempts = 3;

} // namespace

QByteArray DeviceProtocolClient::buildReadRequest(const ParamDef &def)
{
    QByteArray frame;
    frame.append(char(0x01));
    frame.append(char(0x03));
    frame.append(encodeBigEndian(static_cast<quint16>(def.addr), 2));
    frame.append(encodeBigEndian(static_cast<quint64>(def.registerCount()), 2));
    return appendCrc16(frame);
}

QByteArray DeviceProtocolClient::buildCommandRequest(quint16 sub, int length)
{
    QByteArray frame;
    frame.append(char(0x01));
    frame.append(char(0x42));
    frame.append(encodeBigEndian(sub, 2));
    frame.append(encodeBigEndian(static_cast<quint16>(length & 0xFFFF), 2));
    return appendCrc16(frame);
}

QByteArray DeviceProtocolClient::buildWriteRequest(const ParamDef &def, qint64 raw)
{
    QByteArray frame;
    frame.append(char(0x01));
    const QByteArray value = def.encodeRaw(raw);
    if (def.registerCount() == 1) {
        frame.append(char(0x06));
        frame.append(encodeBigEndian(static_cast<quint16>(def.addr), 2));
        frame.append(value);
    } else {
        frame.append(char(0x10));
        frame.append(encodeBigEndian(static_cast<quint16>(def.addr), 2));
        frame.append(encodeBigEndian(static_cast<quint64>(def.registerCount()), 2));
        frame.append(static_cast<char>(value.size()));
        frame.append(value);
    }
    return appendCrc16(frame);
}

QString DeviceProtocolClient::modbusExceptionText(const QByteArray &frame)
{
    if (frame.size() < 5)
        return QStringLiteral("设备返回异常帧");
    const quint8 code = byteAt(frame, 2);
    switch (code) {
    case 1:
        return QStringLiteral("非法功能码");
    case 2:
        return QStringLiteral("非法寄存器地址");
    case 3:
        return QStringLiteral("非法数据值");
    case 4:
        return QStringLiteral("设备故障");
    default:
        return QStringLiteral("设备返回异常，错误码 %1").arg(hexByteText(code));
    }
}

void DeviceProtocolClient::noteRequestSent(int replyLimitMs, const ReplyShape &shape, const QByteArray &expectedReply)
{
    const qint64 limit = qMax(replyLimitMs, 1);
    owed.noteSent(shape, exchangeSerial, lineClock.elapsed(),
                  OwedReplies::Times{kLateReplyLimits * limit, kForgetReplyLimits * limit, kRememberReplyLimits * limit},
                  expectedReply);
}

bool DeviceProtocolClient::waitOutLateReplies(const ReplyShape *own, bool withKnown, QByteArray *ownFrame)
{
    // Outside an exchange (own null) every reply still owed is an earlier one. With ownFrame the
    // wait is an exchange's, before a retry: its own earlier attempts' replies are waited for too,
    // and the first of them to come is its answer.
    const int current = own ? exchangeSerial : 0;
    const bool includeOwn = ownFrame != nullptr;
    const auto left = [&] {
        const qint64 now = lineClock.elapsed();
        const qint64 until = owed.waitUntilMs(current, own, withKnown, includeOwn, now, own ? confirmingFrom : 0);
        return until < 0 ? qint64(0) : until - now;
    };
    qint64 wait = left();
    if (wait > 0) {
        detail(QStringLiteral("serial %1 ms=%2 owed=%3")
                   .arg(includeOwn ? QStringLiteral("reply wait before retry") : QStringLiteral("late-reply wait"))
                   .arg(wait)
                   .arg(owed.count()));
        QByteArray stray;
        // Each owed reply that arrives may end the wait early; the windows bound it as a whole.
        while (wait > 0 && portIsOpen()) {
            huntReply(static_cast<int>(wait), [&](const QByteArray &chunk, qint64) {
                if (chunk.isEmpty())
                    return false;
                stray.append(chunk);
                return owed.scanStray(&stray, huntArrivedMs, lineClock.elapsed(), current, ownFrame) > 0;
            });
            if (ownFrame && !ownFrame->isEmpty()) {
                detail(QStringLiteral("serial late-reply wait ended: an earlier attempt's reply came bytes=%1")
                           .arg(hexDumpText(*ownFrame)));
                return true;
            }
            wait = left();
        }
        detail(QStringLiteral("serial late-reply wait ended, still owed=%1").arg(owed.count()));
    }
    return owed.countBefore(current, lineClock.elapsed()) == 0;
}

int DeviceProtocolClient::attemptsAfterRead(int attempts, int retries) const
{
    // A frame thrown away may have been the exchange's own reply: the attempt it cost is given
    // back (a few times per exchange at most).
    return threwInRead && attempts < retries + kMostExtraAttempts ? attempts + 1 : attempts;
}

void DeviceProtocolClient::beginExchange(const ReplyShape &shape)
{
    ++exchangeSerial;
    waitBeforeRetry = false;
    copyCandidates = false;
    tookCandidate = false;
    waitOutLateReplies(&shape);
}

QByteArray DeviceProtocolClient::runAttempt(int attempt, const QByteArray &request, const ReplyShape &shape,
                                            int replyLimitMs, const QByteArray &expectedReply, QString *sendError)
{
    threwInRead = false;
    sendError->clear();
    if (attempt > 1) {
        // The sensor answers in order: a reply still owed within its window, this exchange's own
        // earlier attempt's included, comes before any answer to a new request. After a frame was
        // thrown away as an earlier exchange's reply, those whose bytes are known are waited out
        // too: once they are all in or past their windows, what comes is this exchange's own.
        const bool withKnown = waitBeforeRetry;
        waitBeforeRetry = false;
        QByteArray earlier;
        waitOutLateReplies(&shape, withKnown, &earlier);
        if (!earlier.isEmpty())
            return earlier;
    }
    drainInput(10, 60);
    const bool sent = sendFrame(request, 500, sendError);
    // Even a failed send may have put bytes on the line.
    noteRequestSent(replyLimitMs, shape, expectedReply);
    if (!sent)
        return QByteArray();
    return readOwnFrame(shape, replyLimitMs);
}

QByteArray DeviceProtocolClient::readOwnFrame(const ReplyShape &shape, int timeoutMs)
{
    return huntFrame(shape, timeoutMs, [&](const QByteArray &frame) {
        const qint64 now = lineClock.elapsed();
        const OwedReplies::Counted counted = owed.take(frame, huntArrivedMs, now);
        if (counted.exchange == exchangeSerial)
            return true; // its own
        if (counted.exchange < 0) {
            tookCandidate = true; // no request's at all: the exchange's checks judge it
            return true;
        }
        if (confirmingFrom > 0 && counted.exchange >= confirmingFrom) {
            // Counted for an earlier request of the read being confirmed: whichever of them sent
            // it, it is this register's reply.
            owed.noteDoubt(now);
            detail(QStringLiteral("serial RX reply of an earlier request of this read bytes=%1").arg(hexDumpText(frame)));
            return true;
        }
        if (copyCandidates && counted.byCopy) {
            // The same bytes as an earlier read's reply: its copy, or this read's own reply that
            // looks alike. Taken as a candidate, which only a read of its own can confirm. The
            // read's own requests stay owed: their replies may still be queued at the sensor.
            owed.noteDoubt(now);
            tookCandidate = true;
            detail(QStringLiteral("serial RX copy of an earlier reply taken as a candidate bytes=%1").arg(hexDumpText(frame)));
            return true;
        }
        owed.noteDoubt(now);
        owed.stopWaitingFor(exchangeSerial, now); // the frame may have been this request's reply
        threwInRead = true;
        waitBeforeRetry = true;
        detail(QStringLiteral("serial RX earlier exchange's reply thrown away bytes=%1 still owed=%2")
                   .arg(hexDumpText(frame))
                   .arg(owed.count()));
        return false;
    });
}

ExchangeResult DeviceProtocolClient::exchangeRead(const QByteArray &request, int expectedDataLen, int timeoutMs,
                                                  int retries)
{
    confirmingFrom = 0;
    ExchangeResult last = exchangeReadOnce(request, expectedDataLen, timeoutMs, retries);
    bool lastOwn = !tookCandidate;
    if (!last.ok || (lastOwn && !owed.inDoubt(emptyLookMs)))
        return last;
    // Two consecutive reads that agree, one of them with a frame counted as its own.
    const int first = exchangeSerial;
    for (int n = 1; n <= kMostConfirmReads; ++n) {
        detail(QStringLiteral("exchangeRead confirm read=%1/%2: the line is in doubt").arg(n).arg(kMostConfirmReads));
        confirmingFrom = first;
        const ExchangeResult again = exchangeReadOnce(request, expectedDataLen, timeoutMs, retries);
        confirmingFrom = 0;
        if (!again.ok)
            return again;
        const bool own = !tookCandidate;
        if (again.data == last.data && (own || lastOwn)) {
            detail(QStringLiteral("exchangeRead confirmed data=%1").arg(hexDumpText(again.data)));
            return again;
        }
        last = again;
        lastOwn = own;
    }
    detail(QStringLiteral("exchangeRead unconfirmed: no two consecutive reads agreed"));
    ExchangeResult failed;
    failed.message = QStringLiteral("读取超时或应答无效");
    return failed;
}

ExchangeResult DeviceProtocolClient::exchangeReadOnce(const QByteArray &request, int expectedDataLen, int timeoutMs,
                                                      int retries)
{
    ExchangeResult result;
    if (!portIsOpen()) {
        result.message = QStringLiteral("串口未打开");
        return result;
    }
    detail(QStringLiteral("exchangeRead begin expectedDataLen=%1 timeoutMs=%2 retries=%3 request=%4")
               .arg(expectedDataLen)
               .arg(timeoutMs)
               .arg(retries)
               .arg(hexDumpText(request)));
    const int expectedTotal = expectedDataLen + 5;
    const ReplyShape shape{0x03, expectedTotal, true, expectedTotal};
    beginExchange(shape);
    copyCandidates = true;
    int attempts = retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        detail(QStringLiteral("exchangeRead attempt=%1").arg(attemptText(attempt, attempts)));
        QString sendError;
        const QByteArray reply = runAttempt(attempt, request, shape, timeoutMs, QByteArray(), &sendError);
        if (!sendError.isEmpty()) {
            detail(QStringLiteral("exchangeRead aborted: write failed reason=%1").arg(sendError));
            result.message = sendError;
            return result;
        }
        attempts = attemptsAfterRead(attempts, retries);
        if (reply.size() >= 5 && byteAt(reply, 0) == 0x01 && byteAt(reply, 1) == 0x83) {
            const QByteArray exc = reply.left(5);
            if (checkCrc16(exc)) {
                detail(QStringLiteral("exchangeRead modbus exception attempt=%1 frame=%2").arg(attempt).arg(hexDumpText(exc)));
                owed.ownReplyTaken(exchangeSerial, exc);
                result.message = modbusExceptionText(exc);
                return result;
            }
            detail(QStringLiteral("exchangeRead exception frame CRC fail attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(exc)));
            continue;
        }
        if (reply.size() != expectedTotal) {
            detail(QStringLiteral("exchangeRead size mismatch attempt=%1 got=%2 expected=%3 bytes=%4")
                       .arg(attempt)
                       .arg(reply.size())
                       .arg(expectedTotal)
                       .arg(hexDumpText(reply)));
            continue;
        }
        if (byteAt(reply, 0) != 0x01 || byteAt(reply, 1) != 0x03) {
            detail(QStringLiteral("exchangeRead header mismatch attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(reply)));
            continue;
        }
        if (byteAt(reply, 2) != expectedDataLen) {
            detail(QStringLiteral("exchangeRead datalen mismatch attempt=%1 got=%2 expected=%3 bytes=%4")
                       .arg(attempt)
                       .arg(byteAt(reply, 2))
                       .arg(expectedDataLen)
                       .arg(hexDumpText(reply)));
            continue;
        }
        if (!checkCrc16(reply)) {
            detail(QStringLiteral("exchangeRead CRC fail attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(reply)));
            continue;
        }
        // A register read twice answers the same: the replies of its other attempts are copies.
        // Not so after a candidate, which may be another register's reply.
        if (!tookCandidate)
            owed.ownReplyTaken(exchangeSerial, reply);
        result.ok = true;
        result.data = reply.mid(3, expectedDataLen);
        detail(QStringLiteral("exchangeRead ok attempt=%1 data=%2").arg(attempt).arg(hexDumpText(result.data)));
        return result;
    }
    detail(QStringLiteral("exchangeRead exhausted retries=%1 expectedDataLen=%2").arg(retries).arg(expectedDataLen));
    result.message = QStringLiteral("读取超时或应答无效");
    return result;
}

ExchangeResult DeviceProtocolClient::exchangeCommandRead(quint16 sub, int wordLen, int timeoutMs, int retries,
                                                         int expectedBytes)
{
    ExchangeResult result;
    if (!portIsOpen()) {
        result.message = QStringLiteral("串口未打开");
        return result;
    }
    const QByteArray request = buildCommandRequest(sub, wordLen);
    detail(QStringLiteral("exchangeCommandRead begin sub=0x%1 wordLen=%2 timeoutMs=%3 retries=%4 request=%5")
               .arg(hex4(sub))
               .arg(wordLen)
               .arg(timeoutMs)
               .arg(retries)
               .arg(hexDumpText(request)));
    // A block of another size than asked for is returned for the caller to judge, but it is not
    // this request's own reply, which may still come.
    const ReplyShape shape{0x42, -1, true, expectedBytes >= 0 ? expectedBytes + 5 : -1};
    beginExchange(shape);
    int attempts = retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        detail(QStringLiteral("exchangeCommandRead attempt=%1").arg(attemptText(attempt, attempts)));
        QString sendError;
        const QByteArray reply = runAttempt(attempt, request, shape, timeoutMs, QByteArray(), &sendError);
        if (!sendError.isEmpty()) {
            detail(QStringLiteral("exchangeCommandRead aborted: write failed reason=%1").arg(sendError));
            result.message = sendError;
            return result;
        }
        attempts = attemptsAfterRead(attempts, retries);
        if (reply.size() < 5) {
            detail(QStringLiteral("exchangeCommandRead too short attempt=%1 size=%2 bytes=%3")
                       .arg(attempt)
                       .arg(reply.size())
                       .arg(hexDumpText(reply)));
            continue;
        }
        if (byteAt(reply, 0) != 0x01) {
            detail(QStringLiteral("exchangeCommandRead header mismatch attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(reply)));
            continue;
        }
        if (byteAt(reply, 1) == 0xC2) {
            const QByteArray exc = reply.left(5);
            if (checkCrc16(exc)) {
                detail(QStringLiteral("exchangeCommandRead modbus exception attempt=%1 frame=%2")
                           .arg(attempt)
                           .arg(hexDumpText(exc)));
                owed.ownReplyTaken(exchangeSerial, exc);
                result.message = modbusExceptionText(exc);
                return result;
            }
            detail(QStringLiteral("exchangeCommandRead exception frame CRC fail attempt=%1 bytes=%2")
                       .arg(attempt)
                       .arg(hexDumpText(exc)));
            continue;
        }
        if (byteAt(reply, 1) != 0x42) {
            detail(QStringLiteral("exchangeCommandRead header mismatch attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(reply)));
            continue;
        }
        if (!checkCrc16(reply)) {
            detail(QStringLiteral("exchangeCommandRead CRC fail attempt=%1 bytes=%2").arg(attempt).arg(hexDumpText(reply)));
            continue;
        }
        const int declared = byteAt(reply, 2);
        if (reply.size() != declared + 5) {
            detail(QStringLiteral("exchangeCommandRead datalen mismatch attempt=%1 declared=%2 size=%3 bytes=%4")
                       .arg(attempt)
                       .arg(declared)
                       .arg(reply.size())
                       .arg(hexDumpText(reply)));
            continue;
        }
        result.ok = true;
        result.data = reply.mid(3, declared);
        detail(QStringLiteral("exchangeCommandRead ok attempt=%1 data=%2").arg(attempt).arg(hexDumpText(result.data)));
        return result;
    }
    detail(QStringLiteral("exchangeCommandRead exhausted sub=0x%1 retries=%2").arg(hex4(sub)).arg(retries));
    result.message = QStringLiteral("命令读取超时或应答无效");
    return result;
}


namespace {
// Success test of the exchanges that expect their own request back.
std::function<bool(const QByteArray &)> echoOf(const QByteArray &request)
{
    return [request](const QByteArray &reply) { return request.size() == 8 && reply == request; };
}

std::function<QString(int, const QByteArray &)> echoMismatch(const QString &name)
{
    return [name](int attempt, const QByteArray &reply) {
        return QStringLiteral("%1 echo mismatch attempt=%2 got=%3").arg(name).arg(attempt).arg(hexDumpText(reply));
    };
}
} // namespace

std::optional<BoolResult> DeviceProtocolClient::runEchoAttempts(
    const QString &name, const QByteArray &request, quint8 func, int timeoutMs, int retries,
    const std::function<bool(const QByteArray &)> &accept,
    const std::function<QString(int, const QByteArray &)> &mismatchLine, const QString &okWord,
    const QByteArray &expectedReply)
{
    const char exceptionFunc = char(func | 0x80);
    const ReplyShape shape{func, 8, false, 8};
    beginExchange(shape);
    int attempts = retries;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        detail(QStringLiteral("%1 attempt=%2").arg(name, attemptText(attempt, attempts)));
        QString sendError;
        const QByteArray reply = runAttempt(attempt, request, shape, timeoutMs, expectedReply, &sendError);
        if (!sendError.isEmpty()) {
            detail(QStringLiteral("%1 aborted: write failed reason=%2").arg(name, sendError));
            return BoolResult::failure(sendError);
        }
        attempts = attemptsAfterRead(attempts, retries);
        if (reply.size() >= 5 && byteAt(reply, 0) == 0x01 && reply.at(1) == exceptionFunc) {
            const QByteArray exc = reply.left(5);
            if (checkCrc16(exc)) {
                detail(QStringLiteral("%1 modbus exception attempt=%2 frame=%3").arg(name).arg(attempt).arg(hexDumpText(exc)));
                owed.ownReplyTaken(exchangeSerial, exc);
                return BoolResult::failure(modbusExceptionText(exc));
            }
            detail(QStringLiteral("%1 exception frame CRC fail attempt=%2 bytes=%3").arg(name).arg(attempt).arg(hexDumpText(exc)));
            continue;
        }
        if (reply.size() == 8 && accept(reply) && checkCrc16(reply)) {
            detail(QStringLiteral("%1 ok attempt=%2 %3=%4").arg(name).arg(attempt).arg(okWord, hexDumpText(reply)));
            owed.ownReplyTaken(exchangeSerial, reply);
            return BoolResult::success();
        }
        detail(mismatchLine(attempt, reply));
    }
    return std::nullopt;
}

BoolResult DeviceProtocolClient::exchangeCommandAction(quint16 sub, int timeoutMs, int retries)
{
    if (!portIsOpen())
        return BoolResult::failure(QStringLiteral("串口未打开"));
    const QByteArray request = buildCommandRequest(sub, 0);
    detail(QStringLiteral("exchangeCommandAction begin sub=0x%1 timeoutMs=%2 retries=%3 request=%4")
               .arg(hex4(sub))
               .arg(timeoutMs)
               .arg(retries)
               .arg(hexDumpText(request)));
    if (auto result = runEchoAttempts(QStringLiteral("exchangeCommandAction"), request, 0x42, timeoutMs, retries,
                                      echoOf(request), echoMismatch(QStringLiteral("exchangeCommandAction")),
                                      QStringLiteral("echo"), request))
        return *result;
    detail(QStringLiteral("exchangeCommandAction exhausted sub=0x%1 retries=%2").arg(hex4(sub)).arg(retries));
    return BoolResult::failure(QStringLiteral("命令执行超时或应答无效"));
}

BoolResult DeviceProtocolClient::exchangeWriteSingle(const QByteArray &request, int timeoutMs, int retries)
{
    if (!portIsOpen())
        return BoolResult::failure(QStringLiteral("串口未打开"));
    detail(QStringLiteral("exchangeWriteSingle begin timeoutMs=%1 retries=%2 request=%3")
               .arg(timeoutMs)
               .arg(retries)
               .arg(hexDumpText(request)));
    if (auto result = runEchoAttempts(QStringLiteral("exchangeWriteSingle"), request, 0x06, timeoutMs, retries,
                                      echoOf(request), echoMismatch(QStringLiteral("exchangeWriteSingle")),
                                      QStringLiteral("echo"), request))
        return *result;
    detail(QStringLiteral("exchangeWriteSingle exhausted retries=%1").arg(retries));
    return BoolResult::failure(QStringLiteral("写入应答超时"));
}

BoolResult DeviceProtocolClient::exchangeWriteMulti(const QByteArray &request, quint16 regAddr, int regCount,
                                                    int timeoutMs, int retries)
{
    if (!portIsOpen())
        return BoolResult::failure(QStringLiteral("串口未打开"));
    detail(QStringLiteral("exchangeWriteMulti begin regAddr=0x%1 regCount=%2 timeoutMs=%3 retries=%4 request=%5")
               .arg(hex4(regAddr))
               .arg(regCount)
               .arg(timeoutMs)
               .arg(retries)
               .arg(hexDumpText(request)));
    // The acknowledgement repeats address, function, first register and register count.
    QByteArray prefix;
    prefix.append(char(0x01));
    prefix.append(char(0x10));
    prefix.append(encodeBigEndian(regAddr, 2));
    prefix.append(encodeBigEndian(static_cast<quint16>(regCount), 2));
    const auto accept = [&prefix](const QByteArray &reply) { return reply.left(6) == prefix; };
    const auto mismatch = [&prefix](int attempt, const QByteArray &reply) {
        return QStringLiteral("exchangeWriteMulti ack mismatch attempt=%1 got=%2 expectedPrefix=%3")
            .arg(attempt)
            .arg(hexDumpText(reply))
            .arg(hexDumpText(prefix));
    };
    if (auto result = runEchoAttempts(QStringLiteral("exchangeWriteMulti"), request, 0x10, timeoutMs, retries, accept,
                                      mismatch, QStringLiteral("ack"), appendCrc16(prefix)))
        return *result;
    detail(QStringLiteral("exchangeWriteMulti exhausted retries=%1").arg(retries));
    return BoolResult::failure(QStringLiteral("写入应答超时"));
}
