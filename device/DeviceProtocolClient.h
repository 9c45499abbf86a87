#pragma once

#include "common/BoolResult.h"
#include "device/BootloaderResults.h"
#include "device/DebugFrameInfo.h"
#include "device/DebugReplyHunter.h"
#include "device/DebugStreamReader.h"
#include "device/DeviceResults.h"
#include "device/DeviceSerialThread.h"
#include "device/LutHealth.h"
#include "device/OwedReplies.h"
#include "device/ParamTable.h"
#include "device/PortLock.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <functional>
#include <optional>
#include <type_traits>

class QSerialPort;

namespace device_detail {
template <typename T, typename = void>
struct HasOkMessage : std::false_type
{
};
template <typename T>
struct HasOkMessage<T, std::void_t<decltype(std::declval<T &>().ok), decltype(std::declval<T &>().message)>>
    : std::true_type
{
};

// The result an operation gives when it cannot run because the serial thread has stopped.
template <typename R>
R stoppedResult(const QString &text)
{
    R r{};
    if constexpr (std::is_same<R, BootModeResult>::value) {
        r.ok = false;
        r.reason = text;
    } else if constexpr (HasOkMessage<R>::value) {
        r.ok = false;
        r.message = text;
    }
    return r;
}
} // namespace device_detail

// The one object through which the program talks to the sensor on the main serial port.
// Every public operation runs on the client's own serial thread and blocks its caller until it
// has run; callers from any thread are served one at a time. An operation called from inside
// another one (on the serial thread) runs at once. The port is created, used and deleted on the
// serial thread only.
class DeviceProtocolClient : public QObject
{
    Q_OBJECT

public:
    using ProgressFn = std::function<void(int)>;
    using StatusFn = std::function<void(const QString &)>;

    explicit DeviceProtocolClient(QObject *parent = nullptr);
    ~DeviceProtocolClient() override;

    // --- Port: open, close, reopen, baud ---------------------------------------------------
    BoolResult openPort(const QString &portName, int baud);
    void closePort();
    bool isOpen();
    QString portName();
    BoolResult reopenAfterReset(double delaySec, int attempts, double retryDelaySec);
    BoolResult setBaudRate(int baud);
    // The 13 rates selectable by level 0..12 (9600 ... 1250000). No thread hand-over.
    static const QVector<int> &baudTable();
    // Whether any byte came in on the port since it was last opened. No thread hand-over.
    bool heardSinceOpen() const { return heard.load(); }

    // Reads and discards input until the line was idle for idleMs or totalMs have passed.
    void drain(int idleMs, int totalMs);

    // --- Identity, live values, actions, parameters ------------------------------------------
    DeviceVersionInfo readVersionBlock(int timeoutMs, int retries);
    DeviceVersionInfo readVersionBlockShort(int timeoutMs, int retries);
    StringResult readModelName(int timeoutMs, int retries);
    CpuIdResult readCpuId(int timeoutMs, int retries);
    MeasureValue readMeasureValue(int timeoutMs, int retries);
    JudgeValue readJudgeValue(int timeoutMs, int retries);
    ExposureCalibStatus readExposureCalibStatus(int timeoutMs, int retries);
    ParamReadResult readParameter(const ParamDef &def, int timeoutMs, int retries);
    BoolResult writeParameter(const ParamDef &def, qint64 raw);
    BoolResult sendActionCommand(quint16 sub, int timeoutMs);
    BoolResult saveParamsToFlash(int timeoutMs);
    BoolResult discardParamCache(int timeoutMs);
    BoolResult restoreFactoryDefaults(int timeoutMs);
    BoolResult setLaserEnabled(bool enabled, int timeoutMs);
    BoolResult setZeroEnabled(bool enabled, int timeoutMs);
    BoolResult setKeyLockEnabled(bool enabled, int timeoutMs);
    BoolResult startExposureCalib(int timeoutMs);

    // --- Debug frames and the debug stream (DeviceProtocolClientDebug.cpp) -----------------
    // The frame is waited for at least as long as the line's rate calls for (250 ms at 115200),
    // or leastLimitMs when that is longer.
    bool requestDebugFrame(DebugFrameInfo *frame, QString *error, int leastLimitMs = 0);
    bool readStreamDebugFrame(DebugFrameInfo *frame, QString *error, int timeoutMs);
    DebugStreamStartResult startDebugStream(quint16 frames, quint8 baudLevel, int settleMs, int ackTimeoutMs);
    BoolResult stopDebugStream(int restoreBaud, int settleMs, int ackTimeoutMs);
    void drainAndResetStream(int idleMs, int totalMs);
    DebugStreamProgress debugStreamProgress();

    // --- LUT read-back and health (DeviceProtocolClientLut.cpp) -----------------------------
    LutHealth readLutHealth(double idleSec);
    BoolResult readLutToHex(const QString &outPath, ProgressFn progress, StatusFn status);

    // --- Bootloader (DeviceProtocolClientBoot.cpp) -------------------------------------------
    BootModeResult queryBootMode(int timeoutMs, int retries);
    BoolResult sendJumpToLoader();
    BoolResult forceLoaderGrab(int replyTimeoutMs, int attempts);
    LoaderResult probeBootloader(int timeoutMs, int attempts, double retryDelaySec);
    BoolResult pingBootloader(int timeoutMs, int attempts, double retryDelaySec);
    LoaderResult sendLoaderJumpToUser(int frameNo);
    // A byte-array source is the image itself (raw or Intel-HEX text); anything else a file path.
    LoaderResult transferFirmwareDataInLoader(const QVariant &source, const QString &displayName, ProgressFn progress,
                                              StatusFn status, bool sessionOpen, int initialFrameNo);
    LoaderResult transferFirmwareDataInLoader(const QString &filePath, ProgressFn progress, StatusFn status,
                                              bool sessionOpen, int initialFrameNo);
    LoaderResult transferLutInLoader(const QString &hexPath, ProgressFn progress, StatusFn status);

    // --- Frame builders and texts (pure) ------------------------------------------------------
    // 01 03 addr count + CRC for the parameter's registers.
    static QByteArray buildReadRequest(const ParamDef &def);
    // 01 42 sub len + CRC; len is the low 16 bits of length.
    static QByteArray buildCommandRequest(quint16 sub, int length);
    // 01 06 addr value + CRC (one register) or 01 10 addr count 04 value + CRC (two registers).
    static QByteArray buildWriteRequest(const ParamDef &def, qint64 raw);
    // The user text of a Modbus exception reply.
    static QString modbusExceptionText(const QByteArray &frame);

protected:
    // Runs body on the serial thread (at once when already there) and returns its result.
    // An exception raised by body reaches the caller; when the serial thread has stopped the
    // result is a failure record carrying "串口通信线程已停止" (false / empty for plain types).
    template <typename F>
    auto runOnSerialThread(F &&body) -> decltype(body());

    // Everything below runs on the serial thread only.
    bool portIsOpen() const;
    void closePortInternal();
    BoolResult openPortInternal(const QString &portName, int baud);

    // Sends one frame and waits until the port's output has drained (at most flushTimeoutMs);
    // on Linux the write only buffers, so this wait is what puts the bytes on the line.
    bool sendFrame(const QByteArray &frame, int flushTimeoutMs, QString *error);
    // Hunts a Modbus frame of expectedFunc (or its exception) in the byte stream.
    QByteArray readFrame(quint8 expectedFunc, int timeoutMs, int expectedTotal, bool dynamicLength);
    // The first `length` bytes (or byte 2 + 5 with dynamicLength); after the timeout all read.
    QByteArray readFixed(int length, int timeoutMs, bool dynamicLength);
    // Hands every chunk that arrives to `take` (an empty one while the line is quiet), with the
    // time since the start, until `take` reports its reply found (true) or limitMs has passed.
    bool huntReply(int limitMs, const std::function<bool(const QByteArray &chunk, qint64 elapsedMs)> &take);
    // Everything until the line has been quiet for max(50, idleSeconds * 1000) ms. Bounded as a
    // whole: expectedBytes (0: the largest LUT segment) sets a generous time limit from the
    // current baud rate and a byte cap of expectedBytes + 4096; what was read is returned.
    // complete, when given, ends the read as soon as it holds for what was read so far.
    QByteArray readUntilIdleBytes(double idleSeconds, int expectedBytes = 0,
                                  const std::function<bool(const QByteArray &)> &complete = nullptr);
    // The overall limit readUntilIdleBytes uses for expectedBytes at the current baud rate.
    qint64 idleReadLimitMs(int idleMs, int expectedBytes) const;
    void drainInput(int idleMs, int totalMs);

    // Late replies. A Modbus reply names no register, so a reply that comes after its exchange
    // moved on must never be taken as the answer of another request. The line's owed replies are
    // counted (see OwedReplies): every request sent is owed one reply until a frame that can be it
    // is seen, taken by an exchange, found while waiting or thrown away by a drain. Before an
    // exchange's first request the client waits until no reply that may look like its own is owed
    // within its window; before a retry it also waits for its own earlier requests' replies, and
    // the first of them to come is its answer. A frame that may be an earlier exchange's reply is
    // thrown away; the attempt it cost is given back, after the earlier replies still owed have
    // been waited out.
    using ReplyShape = OwedReplies::Shape;
    // Notes a request just sent (its reply limit sets its window); expectedReply as OwedReplies.
    void noteRequestSent(int replyLimitMs, const ReplyShape &shape, const QByteArray &expectedReply = QByteArray());
    // port->waitForReadyRead(ms) that notes when the port was last seen empty: bytes read after it
    // arrived no earlier than that, however late this thread got round to them.
    bool lookForBytes(int ms);
    // Waits, draining, until no reply owed to an earlier exchange is to be waited for (see
    // OwedReplies::waitUntilMs). With ownFrame (before a retry) the exchange's own earlier
    // attempts' replies are waited for too, and the first of them to come ends the wait in
    // *ownFrame. True when no earlier exchange's reply is left owed.
    bool waitOutLateReplies(const ReplyShape *own = nullptr, bool withKnown = false, QByteArray *ownFrame = nullptr);
    // Opens an exchange: a new number, and the wait before its first request.
    void beginExchange(const ReplyShape &shape);
    // One attempt of an exchange: before a retry the wait above, then drain, send (noted owed) and
    // read. Returns the frame read (or the earlier attempt's reply the wait brought); a failed
    // send leaves its text in *sendError (cleared otherwise).
    QByteArray runAttempt(int attempt, const QByteArray &request, const ReplyShape &shape, int replyLimitMs,
                          const QByteArray &expectedReply, QString *sendError);
    // readFrame for the current exchange: a frame that may be an earlier exchange's reply is
    // counted, thrown away and the hunt goes on.
    QByteArray readOwnFrame(const ReplyShape &shape, int timeoutMs);
    // The attempts of an exchange after a read: one more when the read threw a frame away, up to
    // a few more than the caller's.
    int attemptsAfterRead(int attempts, int retries) const;
    // The loop of readFrame; `keep` decides on each frame found (true: return it).
    QByteArray huntFrame(const ReplyShape &shape, int timeoutMs, const std::function<bool(const QByteArray &)> &keep);
    // Where, in the bytes one read took off the line, the frames it counted lie. A damaged reply
    // is judged only when the read is over, by then frames that came after it may have been
    // counted: it is placed where it came.
    struct ReadPlaces
    {
        qint64 read = 0;       // bytes read so far
        qint64 countedEnd = 0; // where the last frame counted ended
    };
    // A damaged reply that began at offset `at` of the read's bytes is counted for the earliest
    // owed request it fits (OwedReplies::takeDamaged) only when no frame counted in the read
    // ended after its start and no bytes before it (from unsureFrom on) may still become a frame;
    // else it settles nothing and the line is in doubt. Returns the exchange it was counted for,
    // or -1.
    int countDamagedAt(const QByteArray &damaged, qint64 at, qint64 unsureFrom, const ReadPlaces &places,
                       qint64 arrivedMs);

    // While the line is in doubt (see OwedReplies) a register read counts as ok only when two
    // consecutive reads of it agree, one of them with a frame counted as its own. A read may take
    // a frame with the bytes of an earlier read's reply (its copy, or its own reply that looks
    // alike) as a candidate: it then always needs that confirmation.
    ExchangeResult exchangeRead(const QByteArray &request, int expectedDataLen, int timeoutMs, int retries);
    ExchangeResult exchangeReadOnce(const QByteArray &request, int expectedDataLen, int timeoutMs, int retries);
    // expectedBytes >= 0: the data size the caller needs. A block of another size is still returned
    // (the caller judges it), but leaves the line unsure.
    ExchangeResult exchangeCommandRead(quint16 sub, int wordLen, int timeoutMs, int retries, int expectedBytes = -1);
    BoolResult exchangeCommandAction(quint16 sub, int timeoutMs, int retries);
    BoolResult exchangeWriteSingle(const QByteArray &request, int timeoutMs, int retries);
    BoolResult exchangeWriteMulti(const QByteArray &request, quint16 regAddr, int regCount, int timeoutMs,
                                  int retries);

    // The attempt loop of the exchanges answered by an 8-byte echo or acknowledgement: drain, send,
    // wait for func's reply; a valid exception reply ends the attempts, accept decides success,
    // mismatchLine gives the log line of a reply that was not accepted. Empty when every attempt
    // was used up.
    std::optional<BoolResult> runEchoAttempts(const QString &name, const QByteArray &request, quint8 func,
                                              int timeoutMs, int retries,
                                              const std::function<bool(const QByteArray &)> &accept,
                                              const std::function<QString(int, const QByteArray &)> &mismatchLine,
                                              const QString &okWord, const QByteArray &expectedReply);

    // Body of sendActionCommand (all the actions end here).
    BoolResult actionBody(quint16 sub, int timeoutMs);

    // One hunt for a debug frame (DeviceProtocolClientDebug.cpp): the bytes it read, the Modbus
    // replies passed over (counted in the order they came), whether a frame counted for an
    // earlier request was thrown away, and the frame taken.
    struct DebugPollHunt
    {
        DebugReplyHunter hunter;
        QByteArray others;
        qint64 arrivedMs = 0;
        bool threw = false;
        QByteArray frame;
        ReadPlaces places; // read: the hunter's bytes
    };
    // Hunts within limitMs for a frame counted for the current exchange (or for no request).
    bool huntDebugFrame(DebugPollHunt *hunt, int limitMs);
    // A whole frame's worth of bytes came without a good frame: counted as a damaged reply.
    bool countDamagedDebugFrame(const DebugPollHunt &hunt);

    // LUT segments (DeviceProtocolClientLut.cpp); raise std::runtime_error with the user text.
    QByteArray readLutSegmentRaw(quint16 segment, int maxLen, double idleSec);
    // The reply of the segment request just sent: blocks read until the line fell quiet, cut of
    // the replies owed to earlier requests; a block counted for an earlier request is thrown
    // away. Empty when no byte came by firstByteByMs (lineClock). A reply whose length is known
    // (segmentLength) ends there once its CRC holds, without waiting for the line to fall quiet.
    QByteArray readSegmentReply(double idleSec, int expectedBytes, qint64 arrivedMs, qint64 firstByteByMs,
                                quint16 segment);
    // The length of segment's reply, CRC included, when it is known from the segment or from the
    // start of the reply; -1 when it is not.
    int segmentLength(quint16 segment, const QByteArray &reply) const;
    static QByteArray buildLutSegmentRequest(quint8 address, quint8 function, quint16 segment, bool crcLowFirst);
    static void saveLutHex(const QString &path, const QByteArray &segment0, const QByteArray &segment1);

    // Bootloader frames (DeviceProtocolClientBoot.cpp); raise std::runtime_error with the text.
    static QByteArray buildLoaderFrame(quint8 cmd, quint8 frameNo, const QByteArray &payload);
    int loaderCommand(quint8 cmd, quint8 frameNo, const QByteArray &payload, int timeoutMs = -1);
    QByteArray readLoaderReply(int timeoutMs);
    BoolResult queryLoaderStatus(int timeoutMs, quint16 *state);

    // Image transfer (DeviceProtocolClientBoot.cpp or a transfer file of its own).
    void transferFirmwareImage(quint8 startCmd, quint8 dataCmd, quint8 endCmd, const QByteArray &image,
                               StatusFn status, ProgressFn progress, int progressBase, int progressSpan,
                               const QString &name);
    void transferLutSegment(quint8 segmentId, const QByteArray &data, StatusFn status, ProgressFn progress,
                            int progressBase, int progressSpan, const QString &name);
    QByteArray queryImageCrc32(const QByteArray &image);
    static void storeU32LE(QByteArray &bytes, int offset, quint32 value);
    LoaderResult upgradeFirmware(const QVariant &source, const QString &displayName, ProgressFn progress,
                                 StatusFn status, bool sessionOpen, int initialFrameNo);
    LoaderResult upgradeLut(const QString &hexPath, ProgressFn progress, StatusFn status);

    DeviceSerialThread thread;
    QSerialPort *port = nullptr;
    QString currentPortName;
    int currentBaud = 115200;
    PortLock portLock;
    std::atomic<bool> heard{false}; // a byte came in since the last open
    DebugStreamState stream; // what the stream reader holds between two frames
    QElapsedTimer lineClock; // started with the client; time base of the owed replies
    OwedReplies owed;        // replies the line still owes
    int exchangeSerial = 0;      // number of the current (or last) exchange
    bool threwInRead = false;    // the last readOwnFrame threw a frame away
    bool waitBeforeRetry = false; // the next attempt first waits out every earlier owed reply
    qint64 emptyLookMs = 0;       // lineClock when the port was last seen empty
    qint64 huntArrivedMs = 0;     // earliest arrival of the bytes the frame hunter holds
    bool copyCandidates = false;  // the exchange is a register read, confirmed while in doubt
    int confirmingFrom = 0;       // >0: the exchange confirms the read of this exchange number
    bool tookCandidate = false;   // the exchange's reply was not counted as its own
    int lutPairsRead = -1;        // the pair count in the header of the last first table segment read
};

template <typename F>
auto DeviceProtocolClient::runOnSerialThread(F &&body) -> decltype(body())
{
    using R = decltype(body());
    try {
        return thread.invoke(std::forward<F>(body));
    } catch (const SerialThreadStopped &e) {
        if constexpr (std::is_void<R>::value)
            return;
        else
            return device_detail::stoppedResult<R>(QString::fromUtf8(e.what()));
    }
}
