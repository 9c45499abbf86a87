#pragma once

#include "sim/SimPty.h"
#include "sim/SimState.h"
#include "sim/SimTypes.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A simulated sensor on a pseudo-terminal, for tests and for running the program without hardware.
//
// The sensor owns the master side of a pty and runs on its own thread (no Qt event loop); the
// program under test opens portPath() with a real QSerialPort. Incoming bytes are cut into
// requests by function code and length (see SimFrameParser), requests with a bad CRC are dropped
// unanswered, and every good request is logged and answered through a table of handlers that
// tests may override. A table of faults makes selected requests misbehave.
//
// Line rates: every rate of the sensor's table can be set on the pty (see SimPty), but the pty
// moves bytes at memory speed; the debug stream paces its frames itself, and SimState::linePacing
// paces every reply to the sensor's rate.
//
// Thread safety: every public method may be called from any thread. Handlers run on the
// simulator's thread with the state locked: they must use the SimState they are given and must
// not call back into the SimulatedSensor.
class SimulatedSensor
{
public:
    using Handler = std::function<SimReply(const SimRequest &request, SimState &state)>;

    SimulatedSensor();
    ~SimulatedSensor();
    SimulatedSensor(const SimulatedSensor &) = delete;
    SimulatedSensor &operator=(const SimulatedSensor &) = delete;

    bool isValid() const { return pty.isOpen(); }
    QString errorString() const { return pty.errorString(); }
    // The device path for QSerialPort::setPortName, e.g. "/dev/pts/7".
    QString portPath() const { return pty.slavePath(); }
    // Milliseconds on the simulator's monotonic clock (the clock of SimRequest::timeMs).
    qint64 elapsedMs() const;
    // The line rate the program last set on its port.
    int hostBaud() const { return pty.hostBaud(); }

    // State: a copy to read, and a change applied under the lock.
    SimState state() const;
    void update(const std::function<void(SimState &)> &change);

    // Handlers: key.mode and key.code must be set (SimMatch::user, ::loader, ::loaderModbus);
    // key.sub -1 serves every sub-command that has no handler of its own. An empty handler
    // removes the override and brings the default back.
    void setHandler(const SimMatch &key, Handler handler);
    void resetHandlers();

    // Faults: taken in the order added; a request gets the first fault that matches it.
    void addFault(const SimFault &fault);
    void clearFaults();
    int pendingFaults() const; // faults with hits left
    // Lets every held reply (SimFaultKind::Held) go now, in order, whatever request it waits for.
    void releaseHeld();

    // Endless bytes on the line: for durationMs, or until stopChatter when 0. gapMs 0 sends the
    // junk without pause; gapMs > 0 sends one byte every gapMs (a line that never falls quiet for
    // longer than that, yet carries few bytes).
    void startChatter(int durationMs = 0, const QByteArray &pattern = QByteArray(), int gapMs = 0);
    void stopChatter();
    bool isChattering() const;
    // A restart: pending output is dropped, the stream stops, RAM is loaded from Flash, and for
    // silenceMs every request is logged as ignored and left unanswered; the sensor then runs
    // `after` (for the loader see SimState::loaderWaitMs).
    void simulateReset(int silenceMs, SimMode after = SimMode::User);
    bool isResetting() const;

    // Request log (good-CRC requests, including those ignored during a reset).
    QVector<SimRequest> requests() const;
    QVector<SimRequest> requests(const SimMatch &match) const;
    void clearRequests();
    // Returns the log and empties it in one step.
    QVector<SimRequest> takeRequests();
    // Waits (bounded) until the log holds at least `count` requests (matching `match`).
    bool waitForRequests(int count, int timeoutMs) const;
    bool waitForRequests(const SimMatch &match, int count, int timeoutMs) const;
    // Waits (bounded) until the simulator has read every byte the program wrote before the call
    // and handled each complete request among them: the log then holds all of them. On a busy
    // machine the simulator's thread may lag behind the program by a while.
    bool waitForInputHandled(int timeoutMs = 10000) const;
    // Frames whose CRC failed (each failed candidate counts once).
    int rejectedFrames() const;
    // Every byte received from and sent to the program since the start or clearTraffic.
    QByteArray received() const;
    QByteArray sent() const;
    void clearTraffic();
    // Waits (bounded) until every queued answer has left.
    bool waitForOutputIdle(int timeoutMs) const;
    // Bounds of the request log and of each traffic log (the oldest entries go first); the
    // defaults (200000 requests, 32 MiB) hold any test, a long manual run wants less.
    void setLogLimits(int maxRequests, int maxTrafficBytes);

private:
    struct Chunk
    {
        QByteArray bytes;
        qint64 due = 0;
        int pos = 0;
        bool stream = false;         // a debug-stream frame (dropped by a stop before it starts)
        bool held = false;           // waits (and holds everything behind it) for releaseOn
        SimMatch releaseOn;
        int releaseAfter = 0;        // matching requests still to pass before the one that lets it go
        std::function<void()> after; // run on the thread once the last byte has left
    };

    void run();
    int nextTimeoutMs(qint64 now) const;
    void readInput(qint64 now);
    void processInput(qint64 now);
    void handleRequest(SimRequest request, qint64 now);
    void enqueueReply(SimReply reply, const SimFault *fault, int streamNormalBaud, qint64 now);
    void produceStream(qint64 now);
    void writeOutput(qint64 now);
    void runTimers(qint64 now);
    void wake() const;
    Handler findHandler(const SimRequest &request) const;
    bool takeFault(const SimRequest &request, SimFault *fault);
    void installDefaults();
    void trimLogs(); // with the lock held

    SimPty pty;
    int wakeFd = -1;
    std::atomic<bool> stopping {false};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    SimState st;
    QVector<QPair<SimMatch, Handler>> defaults;
    QVector<QPair<SimMatch, Handler>> overrides;
    QVector<SimFault> faults;
    QVector<SimRequest> log;
    int rejected = 0;
    QByteArray rxAll;
    QByteArray txAll;
    int maxRequests = 200000;
    int maxTraffic = 32 * 1024 * 1024;
    qint64 chatterUntil = -1; // -1 off; INT64_MAX endless
    QByteArray chatterPattern;
    int chatterGapMs = 0;
    qint64 resetUntil = -1;
    bool dropOutput = false;
    bool releaseHeldNow = false;
    bool loaderHeld = true;   // the loader stays (jump order or grab); else it may give up
    qint64 loaderSince = 0;
    bool outputBusy = false;
    quint64 passes = 0;       // rounds of the thread's loop completed (read, handle, write)

    // Thread only.
    QByteArray rxBuf;
    qint64 lastRxMs = 0;
    std::deque<Chunk> out;
    double lineFreeAtMs = 0;
    bool waitWritable = false;
    int chatterPos = 0;
    qint64 nextChatterMs = 0;
};
