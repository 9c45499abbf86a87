#pragma once

#include "sim/SimPty.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One request of the thickness link as the simulated thickness sensor took it off the line.
struct TgSimRequest
{
    qint64 timeMs = 0;   // SimulatedThicknessSensor::elapsedMs when its last byte arrived
    QByteArray bytes;    // the exact frame, CRC included
    int function = -1;   // 0x03, 0x06 or 0x42
    int sub = -1;        // 0x03/0x06: the register; 0x42: the sub-command (bytes 2-3, e.g. 0xB010)
    int count = 0;       // 0x03: number of registers
    bool ignored = false; // arrived while the sensor was resetting or streaming (deaf to it)
};

// Selects requests by function and register/sub-command; -1 matches any.
struct TgSimMatch
{
    int function = -1;
    int sub = -1;
    static TgSimMatch any() { return TgSimMatch(); }
    bool matches(const TgSimRequest &r) const
    {
        return (function < 0 || function == r.function) && (sub < 0 || sub == r.sub);
    }
};

// Misbehaviour injected for selected requests.
enum class TgSimFaultKind {
    Silent,      // not applied, not answered
    CorruptCrc,  // applied; the reply's last byte is flipped
    NoisePrefix, // applied; `noise` goes out in front of the reply
    SplitReply,  // applied; the reply leaves in pieces of `pieceSize` bytes, `pauseMs` apart
    Delay,       // applied; the reply leaves `pauseMs` later
    Exception,   // not applied; exception reply with `code`
    Reset,       // not applied; the sensor restarts and is silent for `pauseMs`
};

struct TgSimFault
{
    TgSimFaultKind kind = TgSimFaultKind::Silent;
    TgSimMatch match;
    int count = 1; // hits; -1 until clearFaults
    QByteArray noise = QByteArray::fromHex("00FF13");
    int pieceSize = 3;
    int pauseMs = 30;
    int code = 0x02;

    static TgSimFault make(TgSimFaultKind kind, TgSimMatch match = TgSimMatch(), int count = 1)
    {
        TgSimFault f;
        f.kind = kind;
        f.match = match;
        f.count = count;
        return f;
    }
};

// Everything the simulated thickness sensor knows; read a copy with state(), change it with update().
struct TgSimState
{
    quint8 address = 1;
    quint16 samplePeriodCode = 2;  // register 8
    quint16 syncRole = 0xA302;     // register 25
    quint8 latchDivider = 0;       // register 38, high byte (0: no snapshot latching)
    QMap<int, quint16> registers;  // any other register

    // The frame clock: frame n is due at n x framePeriodUs on the process's monotonic clock, plus
    // frameOffset. Two sensors with the same period and offset count the same frame numbers.
    int framePeriodUs = 2000;
    qint64 frameOffset = 0;

    // Measured value in 0.001 mm: valueSource(frame) when set, else valueRaw.
    qint32 valueRaw = 5000;
    std::function<qint32(quint32 frame)> valueSource;
    bool valueValid = true;        // poll replies and snapshots (false: the invalid marker / flag clear)
    quint8 pushStatus = 0x10;      // status byte of push frames (bit 4: valid)
    bool aligned = true;           // snapshot flags
    bool syncLost = false;

    // Active upload.
    bool pushing = false;
    quint8 pushFormat = 0;
    quint8 skipOn = 0;
    quint8 skipOff = 0;
    bool answersWhilePushing = false; // false: only start and stop requests are heard while pushing
    int dropEveryNth = 0;             // > 0: push frames whose 16-bit number is a multiple of it are lost
    int corruptEveryNth = 0;          // > 0: those push frames go out with a broken CRC
    QByteArray noiseAfterPush;        // sent after every push frame
    // The sensor sends nothing (its frame clock runs on): a sensor that is restarting.
    bool silent = false;
    qint64 silentFromTick = -1; // >= 0: falls silent from this frame on (its own frame clock)
    // >= 0: the frame counter starts again at this frame of its own clock, without a pause: that
    // frame goes out as number 0. Set back to -1 once done.
    qint64 restartAtTick = -1;
    // A USB-serial converter whose bus stalls: nothing reaches the line while held; it keeps the
    // oldest lineKeepFrames frames and loses the rest, and sends what it kept once released.
    bool lineHeld = false;
    int lineKeepFrames = 0;
    int lineKeptFrames = 0;   // kept during the current hold
    int lineLostFrames = 0;   // lost in holds since the start
    int lineReleaseAt = 0;    // > 0: the hold ends by itself once lineLostFrames reaches it
    qint64 lineHoldFromTick = -1; // >= 0: the line is held from this frame on (its own frame clock)

    // Counters.
    int pushFramesSent = 0;
    // Frame clock ticks (the frame number before its cut to 16 bits) of the first and the last
    // push frame of the current or last upload; -1 before its first frame.
    qint64 firstPushTick = -1;
    qint64 lastPushTick = -1;
    int startUploads = 0;
    int stopUploads = 0;
    int snapshotsRead = 0;
    int polls = 0;

    int replyDelayMs = 0; // every answer leaves this much later
};

// A simulated thickness sensor on a pseudo-terminal. It runs on its own thread (no Qt event loop)
// and speaks the thickness link's frames: register reads and writes (sample period, sync role,
// latch divider and snapshot), the measurement poll, start and stop of active upload with their
// acknowledgements, and the push frames of active upload, paced by its frame clock. Requests with
// a bad CRC or another station address are dropped; good ones are logged and answered through a
// table of handlers that tests may override. Any number of instances run side by side.
//
// Every public method may be called from any thread. Handlers run on the simulator's thread with
// the state locked and must not call back into the simulator.
class SimulatedThicknessSensor
{
public:
    // Returns the reply bytes (empty: no answer).
    using Handler = std::function<QByteArray(const TgSimRequest &request, TgSimState &state)>;

    SimulatedThicknessSensor();
    ~SimulatedThicknessSensor();
    SimulatedThicknessSensor(const SimulatedThicknessSensor &) = delete;
    SimulatedThicknessSensor &operator=(const SimulatedThicknessSensor &) = delete;

    bool isValid() const { return pty.isOpen(); }
    QString errorString() const { return pty.errorString(); }
    QString portPath() const { return pty.slavePath(); }
    qint64 elapsedMs() const;
    // The frame number due now on this sensor's frame clock.
    quint32 currentFrame() const;

    TgSimState state() const;
    void update(const std::function<void(TgSimState &)> &change);

    // Handlers by function code and register/sub-command (sub -1: any); an empty handler removes
    // the override.
    void setHandler(int function, int sub, Handler handler);
    void resetHandlers();

    void addFault(const TgSimFault &fault);
    void clearFaults();

    // Sends raw bytes to the program as they are.
    void inject(const QByteArray &bytes);
    // A restart: pending output dropped, upload and snapshot latching stop, and every request is
    // ignored for silenceMs.
    void simulateReset(int silenceMs);
    bool isResetting() const;
    // The frame counter starts again at 0 with the next frame; a running upload goes on without
    // a pause (a sensor that restarted by itself and resumed its stream).
    // A sensor that was silent speaks again from here on, with that frame.
    void restartFrameCounter();

    QVector<TgSimRequest> requests() const;
    QVector<TgSimRequest> requests(const TgSimMatch &match) const;
    void clearRequests();
    bool waitForRequests(const TgSimMatch &match, int count, int timeoutMs) const;
    // Waits (bounded) until `predicate` holds for the state.
    bool waitForState(const std::function<bool(const TgSimState &)> &predicate, int timeoutMs) const;
    int rejectedFrames() const;
    QByteArray received() const;
    QByteArray sent() const;
    void clearTraffic();

    // The reply frames the default handlers send (also for tests that build expectations).
    static QByteArray registerReply(quint8 address, quint16 value);
    static QByteArray snapshotReply(quint8 address, quint8 divider, quint8 flags, quint32 frame, qint32 raw);
    static QByteArray pollReply(quint8 address, qint32 raw);
    static QByteArray ackFrame(quint8 address, quint8 which);
    static QByteArray pushFrame(quint8 address, quint8 format, quint16 frame, quint16 deviceTime, qint32 raw,
                                quint8 status);
    static QByteArray exceptionReply(quint8 address, quint8 function, quint8 code);

private:
    struct Chunk
    {
        QByteArray bytes;
        qint64 due = 0;
    };

    void run();
    void readInput(qint64 now);
    void handleRequest(TgSimRequest request, qint64 now);
    void producePush(qint64 nowUs);
    void writeOutput(qint64 now);
    void queue(const QByteArray &bytes, qint64 due); // with the lock held
    void wake() const;
    void installDefaults();
    Handler findHandler(const TgSimRequest &request) const;
    qint64 tick(qint64 nowUs) const; // with the lock held

    SimPty pty;
    int wakeFd = -1;
    std::atomic<bool> stopping {false};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TgSimState st;
    QVector<QPair<QPair<int, int>, Handler>> defaults;
    QVector<QPair<QPair<int, int>, Handler>> overrides;
    QVector<TgSimFault> faults;
    QVector<TgSimRequest> log;
    int rejected = 0;
    QByteArray rxAll;
    QByteArray txAll;
    qint64 resetUntil = -1;
    std::deque<Chunk> out;
    qint64 nextPushTick = 0;

    // Thread only.
    QByteArray rxBuf;
    qint64 lastRxMs = 0;
};
