// Debug frames (function 0x41) and the debug stream (sub-commands 0xB020 and 0xB021).
#include "device/DeviceProtocolClient.h"

#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/DebugReplyHunter.h"
#include "device/DebugStreamReader.h"
#include "device/HexText.h"
#include "device/StreamStartAckHunter.h"

#include <QSerialPort>
#include <QThread>

namespace {

const QString kPortClosed = QStringLiteral("串口未打开");
// Requests of one debug poll, at most: one, and one more for each frame thrown away.
constexpr int kMostDebugAttempts = 9;

void setText(QString *target, const QString &text)
{
    if (target)
        *target = text;
}

} // namespace

bool DeviceProtocolClient::requestDebugFrame(DebugFrameInfo *frame, QString *error, int leastLimitMs)
{
    return runOnSerialThread([&]() -> bool {
        if (!portIsOpen()) {
            setText(error, kPortClosed);
            return false;
        }
        const int limitMs = qMax(debugFrameReplyTimeoutMs(port->baudRate()), leastLimitMs);
        // The frame has no header: a late frame of an earlier request looks just like this one's.
        // Earlier requests' frames are waited for within their windows first, and a frame that
        // comes later still is counted for the earliest request that owes one and thrown away.
        // That frame may have been this request's own (the earlier one's lost or ignored): the
        // request is then sent again, as long as frames are thrown away (once for each frame
        // still owed before it, a few at most), and the first frame counted for one of this
        // poll's requests is its answer.
        const OwedReplies::Shape shape = OwedReplies::debugFrameShape();
        ++exchangeSerial;
        waitOutLateReplies(&shape);
        const int attempts = 1 + qMin(owed.debugFramesOwed(), kMostDebugAttempts - 1);
        QByteArray reply;
        bool damaged = false;
        for (int attempt = 1; attempt <= attempts && reply.isEmpty(); ++attempt) {
            drainInput(30, 200);
            QString sendError;
            const bool sent = sendFrame(buildDebugFrameRequest(), 500, &sendError);
            noteRequestSent(limitMs, shape); // even a failed send may have put bytes on the line
            if (!sent) {
                setText(error, sendError.isEmpty() ? QStringLiteral("debug请求发送失败") : sendError);
                return false;
            }
            // Stray bytes may come before the frame: it is hunted for within the reply limit.
            DebugPollHunt hunt;
            if (huntDebugFrame(&hunt, limitMs)) {
                reply = hunt.frame;
                break;
            }
            if (!hunt.threw && countDamagedDebugFrame(hunt))
                damaged = true;
            if (!hunt.threw)
                break;
        }
        // A frame counted for one of the poll's earlier requests while a later one is still owed:
        // either an earlier poll's reply was lost (and what came answered the later requests) or
        // the later requests' replies are on their way. They are hunted for within the window of
        // the last request; one that comes is the newer frame. When none comes, the frame taken
        // answered the last request: the requests up to it are settled, and the next poll starts
        // from a book that holds what the line really owes.
        while (!reply.isEmpty() && owed.owedTo(exchangeSerial) > 0) {
            const qint64 left = owed.lastWindowEndMs(exchangeSerial) - lineClock.elapsed();
            DebugPollHunt after;
            if (left > 0 && huntDebugFrame(&after, int(left))) {
                reply = after.frame;
                continue;
            }
            countDamagedDebugFrame(after);
            owed.settleThrough(exchangeSerial, lineClock.elapsed());
            Logger::instance().protocolDetail(
                QStringLiteral("debug poll: no later frame within the window, its requests settled, still owed=%1")
                    .arg(owed.count()));
        }
        if (reply.isEmpty()) {
            setText(error, damaged ? QStringLiteral("debug CRC错误") : QStringLiteral("debug帧超时"));
            return false;
        }
        DebugFrameInfo decoded;
        if (!decodeDebugPayload(reply.left(reply.size() - 2), &decoded)) {
            setText(error, QStringLiteral("debug帧解析失败：长度不足"));
            return false;
        }
        if (frame)
            *frame = decoded;
        if (error)
            error->clear();
        return true;
    });
}

bool DeviceProtocolClient::huntDebugFrame(DebugPollHunt *hunt, int limitMs)
{
    return huntReply(limitMs, [&](const QByteArray &chunk, qint64) {
        if (hunt->hunter.received().isEmpty())
            hunt->arrivedMs = huntArrivedMs;
        hunt->hunter.append(chunk);
        hunt->others.append(chunk);
        ReadPlaces &places = hunt->places;
        places.read = hunt->hunter.received().size();
        // In the order they came: the Modbus replies before a frame are counted first.
        QByteArray frame;
        while (hunt->hunter.take(&frame)) {
            owed.takeBefore(&hunt->others, frame, hunt->arrivedMs, lineClock.elapsed(), 0x41);
            places.countedEnd = qMax<qint64>(places.countedEnd, hunt->hunter.lastFrameEnd());
            const int whose = owed.take(frame, hunt->arrivedMs, lineClock.elapsed()).exchange;
            if (whose < 0 || whose == exchangeSerial) {
                hunt->frame = frame;
                return true;
            }
            hunt->threw = true;
            owed.noteDoubt(lineClock.elapsed());
            Logger::instance().protocolDetail(
                QStringLiteral("debug frame of an earlier request thrown away, still owed=%1").arg(owed.count()));
        }
        if (!hunt->others.isEmpty()) {
            const qint64 from = places.read - hunt->others.size();
            int through = 0;
            if (owed.scanStray(&hunt->others, hunt->arrivedMs, lineClock.elapsed(), 0, nullptr, 0x41, &through) > 0)
                places.countedEnd = qMax(places.countedEnd, from + through);
        }
        return false;
    });
}

bool DeviceProtocolClient::countDamagedDebugFrame(const DebugPollHunt &hunt)
{
    const QByteArray &received = hunt.hunter.received();
    if (received.size() < kDebugFrameSize)
        return false;
    Logger::instance().protocolDetail(QStringLiteral("debug frame CRC fail, raw len=%1 bytes=%2")
                                          .arg(received.size())
                                          .arg(hexDumpText(received)));
    // A frame came, damaged: it has come, it is not waited for again. Counted where it came:
    // not when a reply counted meanwhile came after its start.
    const qint64 at = received.size() - kDebugFrameSize;
    countDamagedAt(received.right(kDebugFrameSize), at, hunt.places.read - hunt.others.size(), hunt.places,
                   hunt.arrivedMs);
    return true;
}

bool DeviceProtocolClient::readStreamDebugFrame(DebugFrameInfo *frame, QString *error, int timeoutMs)
{
    return runOnSerialThread([&]() -> bool {
        if (!portIsOpen()) {
            setText(error, kPortClosed);
            return false;
        }
        return readStreamFrame(port, stream, frame, error, timeoutMs);
    });
}

DebugStreamStartResult DeviceProtocolClient::startDebugStream(quint16 frames, quint8 baudLevel, int settleMs,
                                                              int ackTimeoutMs)
{
    return runOnSerialThread([&]() -> DebugStreamStartResult {
        DebugStreamStartResult result;
        auto fail = [&result](const QString &text) {
            result.ok = false;
            result.newBaud = 0;
            result.message = text;
            return result;
        };
        if (!portIsOpen())
            return fail(kPortClosed);
        if (frames == 0)
            return fail(QStringLiteral("采集帧数必须大于 0"));
        if (baudLevel != 255 && baudLevel >= baudTable().size())
            return fail(QStringLiteral("波特率档位非法"));

        const QByteArray request = buildDebugStreamStartRequest(frames, baudLevel);
        drainInput(15, 100);
        stream.reset(frames);
        QString sendError;
        if (!sendFrame(request, 500, &sendError))
            return fail(sendError.isEmpty() ? QStringLiteral("0xB020 发送失败") : sendError);

        // Stray bytes may come before the answer: it is hunted for within the time limit.
        StreamStartAckHunter hunter;
        bool accepted = false;
        QString refusal;
        // An answer that has arrived when the limit passes still counts (see huntReply): left
        // unread, it would be taken for silence while the sensor streams.
        const bool found = huntReply(ackTimeoutMs, [&](const QByteArray &chunk, qint64) {
            hunter.append(chunk);
            return hunter.take(&accepted, &refusal);
        });
        if (!found)
            return fail(hunter.verdictAtTimeout());
        if (!accepted)
            return fail(refusal);

        result.oldBaud = currentBaud;
        if (settleMs > 0)
            QThread::msleep(ulong(settleMs));
        int newBaud = result.oldBaud;
        if (baudLevel != 255) {
            newBaud = baudTable().at(baudLevel);
            if (newBaud != currentBaud) {
                if (!port->setBaudRate(newBaud))
                    return fail(QStringLiteral("本地切换波特率失败: %1").arg(port->errorString()));
                currentBaud = newBaud;
                owed.noteBaudChange(lineClock.elapsed()); // a reply still owed may come once the rate is back
                const QByteArray purged = port->readAll();
                if (!purged.isEmpty()) {
                    Logger::instance().protocolDetail(QStringLiteral("post-baud-switch purge len=%1 bytes=%2")
                                                          .arg(purged.size())
                                                          .arg(hexDumpText(purged.left(32))));
                }
            }
        }
        result.newBaud = newBaud;
        Logger::instance().protocolDetail(QStringLiteral("debugStream started count=%1 baud %2 -> %3")
                                              .arg(frames)
                                              .arg(result.oldBaud)
                                              .arg(newBaud));
        result.ok = true;
        result.message.clear();
        return result;
    });
}

BoolResult DeviceProtocolClient::stopDebugStream(int restoreBaud, int settleMs, int ackTimeoutMs)
{
    return runOnSerialThread([&]() -> BoolResult {
        if (!portIsOpen())
            return BoolResult::failure(kPortClosed);
        const QByteArray request = buildDebugStreamStopRequest();
        drainInput(15, 100);
        QString sendError;
        if (!sendFrame(request, 500, &sendError))
            return BoolResult::failure(sendError.isEmpty() ? QStringLiteral("0xB021 发送失败") : sendError);
        if (readFixed(8, ackTimeoutMs, false).size() < 8)
            Logger::instance().protocolDetail(QStringLiteral("0xB021 ack timeout; switching baud anyway"));
        if (settleMs > 0)
            QThread::msleep(ulong(settleMs));
        if (restoreBaud > 0 && restoreBaud != currentBaud) {
            if (!port->setBaudRate(restoreBaud))
                return BoolResult::failure(QStringLiteral("恢复波特率失败: %1").arg(port->errorString()));
            currentBaud = restoreBaud;
            owed.noteBaudChange(lineClock.elapsed()); // a reply still owed may come once the rate is back
        }
        drainInput(10, 50);
        stream.reset();
        Logger::instance().protocolDetail(QStringLiteral("debugStream stopped, baud restored to %1").arg(restoreBaud));
        return BoolResult::success();
    });
}

void DeviceProtocolClient::drainAndResetStream(int idleMs, int totalMs)
{
    runOnSerialThread([&]() {
        drainInput(idleMs, totalMs);
        stream.reset();
    });
}

DebugStreamProgress DeviceProtocolClient::debugStreamProgress()
{
    return runOnSerialThread([&]() -> DebugStreamProgress {
        DebugStreamProgress progress;
        progress.expected = stream.expected;
        progress.delivered = stream.taken;
        progress.lost = stream.framesAccounted() - stream.taken;
        progress.passedOver = std::min(stream.lost, progress.lost);
        return progress;
    });
}
