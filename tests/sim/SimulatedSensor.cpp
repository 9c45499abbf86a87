/*
 * Runs a simulated sensor on its own thread behind a pseudo-terminal. Each round polls the pty
 * master and an eventfd, reads bytes, cuts them into requests and answers them through matching
 * handlers or injected faults. It then advances timers and the debug stream and writes the timed
 * output chunks that are due. Tests share state with that thread through one mutex: they change
 * SimState with update, install handlers and faults, and read the request and traffic logs. Calls
 * that change something write to the eventfd so the poll returns at once. Each finished round
 * bumps a pass counter and notifies the condition variable that the wait methods block on.
 */
#include "sim/SimulatedSensor.h"

#include "sim/SimBootloader.h"
#include "sim/SimCrc.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimDebugStream.h"
#include "sim/SimFrameParser.h"
#include "sim/SimLut.h"
#include "sim/SimModbus.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr int kChatterChunk = 32;

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
// Captured once at static initialisation, so every timestamp in the simulator counts from the same
// zero.
const qint64 kStartMs = monotonicMs();

QByteArray garble(const QByteArray &bytes)
{
    QByteArray g = bytes;
    // XOR with 0xA5 stands for bytes exchanged at a mismatched baud rate; applying it twice
    // restores the input.
    for (char &c : g)
        c = char(static_cast<quint8>(c) ^ 0xA5);
    return g;
}
} // namespace

SimulatedSensor::SimulatedSensor()
{
    installDefaults();
    // Without an open pty no eventfd or thread is created; the destructor's joinable and wakeFd
    // checks cover that case.
    if (!pty.isOpen())
        return;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] { run(); });
}

SimulatedSensor::~SimulatedSensor()
{
    // The flag is set before waking, so the loop sees it as soon as the eventfd write cuts its
    // poll short.
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

qint64 SimulatedSensor::elapsedMs() const { return monotonicMs() - kStartMs; }

void SimulatedSensor::wake() const
{
    if (wakeFd >= 0) {
        const quint64 one = 1;
        // Adding 1 to the eventfd counter makes it readable, which ends the thread's poll; the
        // result is ignored.
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

void SimulatedSensor::installDefaults()
{
    const int user = int(SimMode::User);
    // This handler for 0xB020 is more specific than the plain 0x42 entry and wins in findHandler's
    // first pass.
    defaults = {
        {SimMatch{user, 0x03, -1}, simReadRegisters},
        {SimMatch{user, 0x06, -1}, simWriteRegister},
        {SimMatch{user, 0x10, -1}, simWriteRegisters},
        {SimMatch{user, 0x42, -1}, simSubCommand},
        {SimMatch{user, 0x42, 0xB020}, simStartStream},
        {SimMatch{user, 0x52, -1}, simReadLutSegment},
        {SimMatch{user, 0x41, -1},
         [](const SimRequest &, SimState &s) {
             // Each 0x41 request takes the next index, so successive requests see frames 0, 1, 2
             // and so on.
             const quint32 index = s.framesSent++;
             const SimDebugFrameData f = s.frameSource ? s.frameSource(index) : simDemoFrame(index, s.laserOn);
             return SimReply::of(simEncodeDebugFrame(f));
         }},
        {SimMatch::loaderModbus(0x42), simLoaderSubCommand},
    };
    // Each of these loader command codes goes to the one loader dispatcher, and only for loader
    // frames.
    for (int code : {0x03, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10})
        defaults.append({SimMatch::loader(code), simLoaderCommand});
}

SimState SimulatedSensor::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return st;
}

void SimulatedSensor::update(const std::function<void(SimState &)> &change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The change runs under the non-recursive mutex, so it must not call this object's locking
        // methods; wake follows once the lock is released.
        change(st);
    }
    wake();
}

void SimulatedSensor::setHandler(const SimMatch &key, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < overrides.size(); ++i) {
        const SimMatch &k = overrides[i].first;
        // Replacement needs all four fields to be equal, so each key has at most one override; an
        // empty handler only removes it.
        if (k.mode == key.mode && k.code == key.code && k.sub == key.sub && k.modbus == key.modbus) {
            overrides.remove(i);
            break;
        }
    }
    if (handler)
        overrides.append({key, std::move(handler)});
}

void SimulatedSensor::resetHandlers()
{
    std::lock_guard<std::mutex> lock(mutex);
    overrides.clear();
}

SimulatedSensor::Handler SimulatedSensor::findHandler(const SimRequest &r) const
{
    for (int pass = 0; pass < 2; ++pass) {
        // Overrides are searched before defaults within each pass. Pass 0 takes only entries whose
        // sub-command equals the request's own; pass 1 takes only entries without one. So a
        // default for 0x42/0xB020 beats an override for 0x42 with any sub-command. Mode and code
        // must be equal here, so -1 in those fields matches nothing, unlike in SimMatch::matches.
        for (const auto *table : {&overrides, &defaults}) {
            for (const auto &entry : *table) {
                const SimMatch &k = entry.first;
                if (k.mode == int(r.mode) && k.code == r.code && (k.modbus < 0 || k.modbus == int(r.modbus))
                    && (pass == 0 ? k.sub == r.sub && r.sub >= 0 : k.sub < 0))
                    return entry.second;
            }
        }
    }
    return Handler();
}

void SimulatedSensor::addFault(const SimFault &fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.append(fault);
}

void SimulatedSensor::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
}

int SimulatedSensor::pendingFaults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // Used-up faults (count 0) stay in the list uncounted; faults with count -1 are always
    // counted.
    for (const SimFault &f : faults)
        n += f.count != 0 ? 1 : 0;
    return n;
}

bool SimulatedSensor::takeFault(const SimRequest &request, SimFault *fault)
{
    for (SimFault &f : faults) {
        // The first live matching fault wins. While its skip is positive, the request only lowers
        // the skip and goes on to later faults in the list.
        if (f.count == 0 || !f.match.matches(request))
            continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.count > 0)
            --f.count;
        *fault = f;
        return true;
    }
    return false;
}

void SimulatedSensor::releaseHeld()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // runTimers reads this flag on the thread and releases every held chunk at once.
        releaseHeldNow = true;
    }
    wake();
}

void SimulatedSensor::startChatter(int durationMs, const QByteArray &pattern, int gapMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A non-positive duration means chatter until stopChatter; LLONG_MAX keeps every
        // chatterUntil > now test true.
        chatterUntil = durationMs > 0 ? elapsedMs() + durationMs : LLONG_MAX;
        chatterPattern = pattern.isEmpty() ? QByteArray::fromHex("FFAA5500") : pattern;
        chatterGapMs = qMax(0, gapMs);
    }
    wake();
}

void SimulatedSensor::stopChatter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // -1 lies below any elapsed time, so every check sees the chatter as over.
        chatterUntil = -1;
    }
    wake();
}

bool SimulatedSensor::isChattering() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return chatterUntil > elapsedMs();
}

void SimulatedSensor::simulateReset(int silenceMs, SimMode after)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        resetUntil = elapsedMs() + qMax(0, silenceMs);
        st.mode = after;
        st.ram = st.flash; // a restart loses the RAM cache: the program loads it from Flash
        st.stream.active = false;
        // A restart into the loader leaves it unheld. With loaderWaitMs set, runTimers then starts
        // the user program once the wait has passed, counted from the end of the silence, unless a
        // 0x10 grab comes first.
        loaderHeld = after != SimMode::Loader;
        loaderSince = resetUntil;
        // The queued output is discarded by runTimers on the thread's next round.
        dropOutput = true;
        chatterUntil = -1;
    }
    wake();
}

bool SimulatedSensor::isResetting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resetUntil > elapsedMs();
}

QVector<SimRequest> SimulatedSensor::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

QVector<SimRequest> SimulatedSensor::requests(const SimMatch &match) const
{
    std::lock_guard<std::mutex> lock(mutex);
    QVector<SimRequest> found;
    for (const SimRequest &r : log)
        if (match.matches(r))
            found.append(r);
    return found;
}

void SimulatedSensor::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
    rejected = 0;
}

QVector<SimRequest> SimulatedSensor::takeRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    QVector<SimRequest> taken;
    // Swapping hands over the whole log and empties it in one locked step, so no request falls
    // between reading and clearing.
    taken.swap(log);
    return taken;
}

bool SimulatedSensor::waitForRequests(int count, int timeoutMs) const
{
    return waitForRequests(SimMatch::any(), count, timeoutMs);
}

bool SimulatedSensor::waitForRequests(const SimMatch &match, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is rechecked under the lock after each notify. Entries removed by log trimming
    // no longer count.
    return changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        int n = 0;
        for (const SimRequest &r : log)
            n += match.matches(r) ? 1 : 0;
        return n >= count;
    });
}

bool SimulatedSensor::waitForInputHandled(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The round under way may have read the line before the call; the one after it has not.
    const quint64 target = passes + 2;
    lock.unlock();
    wake();
    lock.lock();
    // For example, passes 10 at the call means waiting for 12, by which time one whole round has
    // started after the call.
    return changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] { return passes >= target; });
}

int SimulatedSensor::rejectedFrames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rejected;
}

QByteArray SimulatedSensor::received() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rxAll;
}

QByteArray SimulatedSensor::sent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return txAll;
}

void SimulatedSensor::clearTraffic()
{
    std::lock_guard<std::mutex> lock(mutex);
    rxAll.clear();
    txAll.clear();
}

bool SimulatedSensor::waitForOutputIdle(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        // A held reply stays in the queue, so output counts as busy until it is released.
        return !outputBusy && !(chatterUntil > elapsedMs());
    });
}

void SimulatedSensor::setLogLimits(int maxRequestCount, int maxTrafficBytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    maxRequests = qMax(1, maxRequestCount);
    maxTraffic = qMax(1, maxTrafficBytes);
    // Trimming at once applies smaller limits to what is already logged.
    trimLogs();
}

void SimulatedSensor::trimLogs()
{
    // Trimmed in batches, so that a long run does not shift the logs on every entry.
    if (log.size() > maxRequests + maxRequests / 4)
        log.remove(0, log.size() - maxRequests);
    if (rxAll.size() > maxTraffic + maxTraffic / 4)
        rxAll.remove(0, rxAll.size() - maxTraffic);
    if (txAll.size() > maxTraffic + maxTraffic / 4)
        txAll.remove(0, txAll.size() - maxTraffic);
}

// ---- the simulator's thread ----

void SimulatedSensor::run()
{
    // Each round waits for input, room to write, a wake or the next timer, then reads, answers,
    // runs timers and writes. rxBuf, out, lastRxMs, lineFreeAtMs and waitWritable are used here
    // without the lock.
    while (!stopping) {
        const qint64 now = elapsedMs();
        pollfd fds[2];
        fds[0].fd = pty.master();
        // POLLOUT is asked for only after a short write, so a writable pty does not wake the loop
        // all the time.
        fds[0].events = short(POLLIN | (waitWritable ? POLLOUT : 0));
        fds[1].fd = wakeFd;
        fds[1].events = POLLIN;
        fds[0].revents = fds[1].revents = 0;
        ::poll(fds, 2, nextTimeoutMs(now));
        if (fds[1].revents & POLLIN) {
            quint64 v;
            // Reading drains the eventfd counter, so the next poll blocks again.
            ssize_t r = ::read(wakeFd, &v, sizeof v);
            (void)r;
        }
        const qint64 t = elapsedMs();
        readInput(t);
        processInput(t);
        runTimers(t);
        writeOutput(elapsedMs());
        {
            std::lock_guard<std::mutex> lock(mutex);
            // passes counts finished rounds for waitForInputHandled.
            ++passes;
        }
        changed.notify_all();
    }
}

int SimulatedSensor::nextTimeoutMs(qint64 now) const
{
    qint64 wait = 20;
    if (waitWritable)
        wait = 2;
    // The front chunk leaves at its due time or when the paced line is free, whichever is later;
    // the chunks behind it wait in order.
    if (!out.empty())
        wait = qMin(wait, qMax<qint64>(0, qMax<qint64>(out.front().due, qint64(lineFreeAtMs)) - now));
    std::lock_guard<std::mutex> lock(mutex);
    if (chatterUntil > now)
        wait = qMin<qint64>(wait, 1);
    if (resetUntil > now)
        wait = qMin(wait, resetUntil - now);
    if (st.mode == SimMode::Loader && !loaderHeld && st.loaderWaitMs > 0)
        wait = qMin(wait, qMax<qint64>(1, loaderSince + st.loaderWaitMs - now));
    if (st.stream.active && !st.stream.hung)
        wait = st.stream.waitForHost ? qMin<qint64>(wait, 2)
                                     : qMin(wait, qMax<qint64>(0, qint64(st.stream.nextDueMs) - now));
    return int(qMax<qint64>(0, wait));
}

void SimulatedSensor::readInput(qint64 now)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pty.master(), buf, sizeof buf);
        // Reads repeat until the master returns 0 or an error.
        if (n <= 0)
            break;
        const QByteArray bytes(buf, int(n));
        bool garbled = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Traffic is logged even when garbled, so received() shows what the program sent.
            rxAll.append(bytes);
            trimLogs();
            garbled = st.baudCheck && pty.hostBaud() != st.sensorBaud;
        }
        if (!garbled) // bytes sent at another rate reach the sensor as junk it cannot frame
            rxBuf.append(bytes);
        lastRxMs = now;
    }
}

void SimulatedSensor::processInput(qint64 now)
{
    while (!rxBuf.isEmpty()) {
        SimMode mode;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The mode is read again for each frame, because handling the previous request may
            // have changed it.
            mode = st.mode;
        }
        const SimParsed p = simParseRequest(rxBuf, mode);
        if (p.status == SimParsed::NeedMore) {
            // A frame may be starting, or the bytes are junk that looks like one. A whole frame
            // behind it tells junk: it is dropped up to there. Without one the bytes wait,
            // however long: a frame whose bytes reach the sensor with a pause between them (a
            // busy machine's pty) is still one frame.
            int next = -1;
            // Each later offset is tried as a frame start; the first that parses as a whole frame
            // marks the end of the junk.
            for (int at = 1; at < rxBuf.size() && next < 0; ++at) {
                const QByteArray rest = QByteArray::fromRawData(rxBuf.constData() + at, rxBuf.size() - at);
                if (simParseRequest(rest, mode).status == SimParsed::Frame)
                    next = at;
            }
            if (next < 0)
                return;
            rxBuf.remove(0, next);
            continue;
        }
        if (p.status == SimParsed::Noise) {
            rxBuf.remove(0, 1);
            continue;
        }
        if (p.status == SimParsed::BadCrc) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A bad CRC counts as rejected, but only its first byte is skipped, since a real
                // frame may begin inside it.
                ++rejected;
            }
            rxBuf.remove(0, 1);
            continue;
        }
        SimRequest r;
        // The time of the last read, so a frame that came in several reads is stamped with its
        // final arrival.
        r.timeMs = lastRxMs;
        r.bytes = rxBuf.left(p.length);
        r.mode = mode;
        r.code = p.code;
        r.sub = p.sub;
        r.crcHighFirst = p.crcHighFirst;
        // A frame starting with address 0x01 counts as Modbus-style and any other as a loader
        // frame, in either mode.
        r.modbus = static_cast<quint8>(rxBuf.at(0)) == 0x01;
        rxBuf.remove(0, p.length);
        handleRequest(r, now);
    }
}

void SimulatedSensor::handleRequest(SimRequest request, qint64 now)
{
    SimReply reply;
    SimFault fault;
    bool hasFault = false;
    int normalBaud = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The rate before any stream stop; a stream started by this reply returns to it.
        normalBaud = st.sensorBaud;
        // During a restart the request is only logged as ignored: it takes no fault and gets no
        // answer.
        if (resetUntil > now) {
            request.ignored = true;
            log.append(request);
            trimLogs();
            changed.notify_all();
            return;
        }
        log.append(request);
        trimLogs();
        changed.notify_all();
        hasFault = takeFault(request, &fault);
        if (hasFault && fault.kind == SimFaultKind::Silent)
            return;
        // A Reset fault gives no answer and keeps the mode. RAM is reloaded from Flash, and queued
        // output is dropped on the next round.
        if (hasFault && fault.kind == SimFaultKind::Reset) {
            resetUntil = now + fault.durationMs;
            st.ram = st.flash;
            st.stream.active = false;
            dropOutput = true;
            chatterUntil = -1;
            return;
        }
        if (hasFault && fault.kind == SimFaultKind::Exception) {
            if (!request.modbus) { // a loader frame: refused with a NACK
                // The NACK is built from byte 1 of the loader frame and the fault's error code.
                reply = SimReply::of(simLoaderNack(quint8(request.bytes.at(1)), quint8(fault.code)));
            } else {
                reply = SimReply::of(simExceptionReply(quint8(request.code), quint8(fault.code)));
            }
        } else {
            // Without a matching handler the reply stays empty, so nothing is sent.
            const Handler h = findHandler(request);
            if (h)
                reply = h(request, st);
        }
        // Delays add up: the handler's own, then replyDelayMs, then the per-request replyDelay.
        reply.delayMs += st.replyDelayMs;
        if (st.replyDelay)
            reply.delayMs += st.replyDelay(request);
        // The delay is cleared too, so the lost answer holds back nothing queued behind it.
        if (st.replyLost && st.replyLost(request)) {
            reply.bytes.clear();
            reply.delayMs = 0;
        }
        if (st.replyDamaged && st.replyDamaged(request) && !reply.bytes.isEmpty())
            reply.bytes[reply.bytes.size() - 1] = char(reply.bytes.at(reply.bytes.size() - 1) ^ 0x5A);
        // A loader command 0x10 whose reply starts with a zero byte is the grab, which stops the
        // timed switch to the user program.
        if (!request.modbus && request.code == 0x10 && reply.bytes.startsWith('\0'))
            loaderHeld = true; // grabbed
        if (reply.stopStream && st.stream.active) {
            st.stream.active = false;
            normalBaud = st.stream.normalBaud;
            // Stream chunks not yet started are dropped; a frame already partly written finishes.
            for (auto it = out.begin(); it != out.end();)
                it = (it->stream && it->pos == 0) ? out.erase(it) : it + 1;
            // With no new stream or rate given, the acknowledgement is followed by a return to the
            // rate used before the stream.
            if (reply.streamFrames == 0 && reply.baudAfter == 0)
                reply.baudAfter = normalBaud; // back to the normal rate after the acknowledgement
        }
    }
    // Held replies that this request lets go leave now, ahead of its own answer.
    for (Chunk &c : out) {
        // releaseAfter counts down on each matching request. With releaseAfter 1, the first match
        // lowers it to 0 and the second releases the chunk, which then leaves ahead of that
        // request's answer.
        if (c.held && c.releaseOn.matches(request) && c.releaseAfter-- <= 0) {
            c.held = false;
            c.due = now;
        }
    }
    enqueueReply(reply, hasFault ? &fault : nullptr, normalBaud, now);
}

void SimulatedSensor::enqueueReply(SimReply reply, const SimFault *fault, int streamNormalBaud, qint64 now)
{
    QByteArray bytes = reply.bytes;
    const SimFaultKind kind = fault ? fault->kind : SimFaultKind::Silent;
    if (fault) {
        switch (kind) {
        case SimFaultKind::LostReply:
            bytes.clear();
            break;
        case SimFaultKind::CorruptCrc:
            if (!bytes.isEmpty())
                bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x5A);
            break;
        case SimFaultKind::NoisePrefix:
            bytes.prepend(fault->noise);
            break;
        case SimFaultKind::Delay:
            reply.delayMs += fault->pauseMs;
            break;
        case SimFaultKind::WrongCrc32:
            // A loader ACK carrying a 4-byte CRC-32: report a value that is off by one.
            if (bytes.size() == 10 && bytes.at(0) == 0) {
                bytes[4] = char(bytes.at(4) + 1);
                bytes = simWithCrc16(bytes.left(8), true);
            }
            break;
        default:
            break;
        }
    }

    // Effects that follow the last byte of the answer.
    std::function<void()> after = [this, reply, streamNormalBaud] {
        // This runs after the last byte is written, with the reply captured by value; it takes the
        // lock itself because writeOutput calls it unlocked.
        std::lock_guard<std::mutex> lock(mutex);
        if (reply.baudAfter > 0)
            st.sensorBaud = reply.baudAfter;
        if (reply.streamFrames > 0) {
            SimState::Stream &s = st.stream;
            s.active = true;
            s.total = reply.streamFrames;
            s.sent = 0;
            s.baud = qMax(300, st.sensorBaud);
            s.normalBaud = streamNormalBaud;
            // For example, at 115200 baud the interval is 10420000 / 115200, about 90.45 ms: 1042
            // bytes at 10 bits each.
            s.intervalMs = 10420000.0 / s.baud;
            s.nextDueMs = double(elapsedMs() + st.streamLeadMs);
            // When the stream rate differs from the normal one, the first frame waits for the host
            // to switch, giving up after 2 s.
            s.waitForHost = s.baud != s.normalBaud;
            s.giveUpWaitMs = double(elapsedMs() + 2000);
            s.hung = false;
            ++st.streamsStarted;
        }
        if (reply.resetMs >= 0) {
            resetUntil = elapsedMs() + reply.resetMs;
            st.mode = reply.modeAfterReset;
            st.ram = st.flash; // unsaved cache changes do not survive the restart
            // This also keeps loaderWaitMs from moving the loader to the user program.
            loaderHeld = true; // ordered restarts: the loader keeps the jump order
            st.stream.active = false;
            chatterUntil = -1;
        }
    };
    if (fault && kind == SimFaultKind::Chatter) {
        const int duration = fault->durationMs;
        const QByteArray pattern = fault->noise;
        std::function<void()> base = after;
        const int gap = qMax(0, fault->chatterGapMs);
        // Chatter wraps the normal after-effects and starts once the reply is out, with the same
        // default pattern as startChatter.
        after = [this, base, duration, pattern, gap] {
            base();
            std::lock_guard<std::mutex> lock(mutex);
            chatterUntil = duration > 0 ? elapsedMs() + duration : LLONG_MAX;
            chatterPattern = pattern.isEmpty() ? QByteArray::fromHex("FFAA5500") : pattern;
            chatterGapMs = gap;
        };
    }

    const qint64 due = now + qMax(0, reply.delayMs);
    if (fault && kind == SimFaultKind::SlowPieces && !bytes.isEmpty()) {
        const int piece = qMax(1, fault->pieceSize);
        qint64 t = due;
        // For example, 10 bytes with pieceSize 3 and pauseMs 30 leave as 3, 3, 3 and 1 bytes at
        // +0, +30, +60 and +90 ms; only the last piece carries the after-effects.
        for (int i = 0; i < bytes.size(); i += piece) {
            Chunk c;
            c.bytes = bytes.mid(i, piece);
            c.due = t;
            if (i + piece >= bytes.size())
                c.after = after;
            out.push_back(c);
            t += fault->pauseMs;
        }
    } else {
        Chunk c;
        c.bytes = bytes;
        c.due = due;
        c.after = after;
        if (fault && kind == SimFaultKind::Held) {
            c.held = true;
            c.releaseOn = fault->releaseOn;
            c.releaseAfter = fault->releaseAfter;
            // A due time of LLONG_MAX is never reached. Since chunks leave in order, every later
            // answer waits behind this one until a release sets its due time.
            c.due = LLONG_MAX;
        }
        out.push_back(c);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // waitForOutputIdle watches this flag; writeOutput clears it once the queue is empty.
    outputBusy = true;
}

void SimulatedSensor::runTimers(qint64 now)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Output dropped by a restart is cleared here, along with any pending wait for room to write.
    if (dropOutput) {
        out.clear();
        dropOutput = false;
        waitWritable = false;
    }
    if (releaseHeldNow) {
        for (Chunk &c : out) {
            if (c.held) {
                c.held = false;
                c.due = now;
            }
        }
        releaseHeldNow = false;
    }
    if (resetUntil >= 0 && resetUntil <= now)
        resetUntil = -1;
    // resetUntil < 0 keeps this from firing during the restart's silence.
    if (st.mode == SimMode::Loader && !loaderHeld && resetUntil < 0 && st.loaderWaitMs > 0
        && now >= loaderSince + st.loaderWaitMs) {
        st.mode = SimMode::User; // nobody grabbed the loader: the user program starts
        loaderHeld = true;
    }
    if (chatterUntil >= 0 && chatterUntil <= now) {
        chatterUntil = -1;
        // Announcing the end of chatter lets waitForOutputIdle return.
        changed.notify_all();
    }
    produceStream(now);
    // Chatter fills only an empty queue, so junk never cuts into a reply; chatterPos carries the
    // pattern on across rounds.
    if (chatterUntil > now && out.empty() && (chatterGapMs == 0 || now >= nextChatterMs)) {
        // Without a gap the junk flows without pause; with one, a single byte leaves per gap.
        const int size = chatterGapMs > 0 ? 1 : kChatterChunk;
        QByteArray junk;
        while (junk.size() < size)
            junk.append(chatterPattern.at(chatterPos++ % chatterPattern.size()));
        Chunk c;
        c.bytes = junk;
        c.due = now;
        out.push_back(c);
        nextChatterMs = now + chatterGapMs;
    }
}

// Called with the lock held.
void SimulatedSensor::produceStream(qint64 now)
{
    SimState::Stream &s = st.stream;
    if (s.active && s.waitForHost) {
        if (pty.hostBaud() == s.baud) {
            s.waitForHost = false;
            // Once the host's port is at the stream rate, the lead time counts again from now;
            // after giveUpWaitMs the stream goes on regardless.
            s.nextDueMs = qMax(s.nextDueMs, double(now + st.streamLeadMs));
        } else if (double(now) < s.giveUpWaitMs) {
            return;
        } else {
            s.waitForHost = false;
        }
    }
    // Every frame already due is queued with its own scheduled time, so a late round catches up.
    while (s.active && !s.hung && s.nextDueMs <= double(now)) {
        const QVector<SimStreamPiece> pieces = simNextStreamFrame(st, s.sent);
        // simNextStreamFrame may mark the stream hung; the frame is then not counted and nothing
        // more is produced.
        if (s.hung)
            break;
        const qint64 due = qint64(s.nextDueMs);
        ++s.sent;
        s.nextDueMs += s.intervalMs;
        const bool last = s.sent >= s.total;
        qint64 t = due;
        for (const SimStreamPiece &p : pieces) {
            Chunk c;
            c.bytes = p.bytes;
            t += p.pauseBeforeMs;
            c.due = t;
            c.stream = true;
            out.push_back(c);
        }
        if (last) {
            s.active = false;
            // An empty chunk after the last frame restores the normal rate once it is written,
            // unless a new stream has started by then.
            Chunk end; // after the last frame the sensor goes back to its normal rate
            end.due = t;
            end.stream = true;
            const int normal = s.normalBaud;
            end.after = [this, normal] {
                std::lock_guard<std::mutex> lock(mutex);
                if (!st.stream.active && normal > 0)
                    st.sensorBaud = normal;
            };
            out.push_back(end);
        }
        outputBusy = true;
    }
}

void SimulatedSensor::writeOutput(qint64 now)
{
    // Cleared each round and set again only when a write stops short.
    waitWritable = false;
    while (!out.empty()) {
        Chunk &c = out.front();
        if (c.due > now)
            break;
        bool pacing = false;
        bool garbled = false;
        int baud = 115200;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pacing = st.linePacing;
            baud = qMax(300, st.sensorBaud);
            garbled = st.baudCheck && pty.hostBaud() != st.sensorBaud;
        }
        int n = c.bytes.size() - c.pos;
        if (pacing) {
            if (now < qint64(lineFreeAtMs))
                break;
            // For example, at 115200 baud 115200 / 10 / 500 = 23 bytes, about 2 ms of line time;
            // each write sends at least one byte.
            n = qMin(n, qMax(1, baud / 10 / 500)); // about 2 ms of line time per write
        }
        ssize_t w = 0;
        if (n > 0) {
            const QByteArray piece = garbled ? garble(c.bytes.mid(c.pos, n)) : c.bytes.mid(c.pos, n);
            // Logged before the write, so that the log already holds whatever the program can read.
            std::unique_lock<std::mutex> lock(mutex);
            txAll.append(piece);
            lock.unlock();
            w = ::write(pty.master(), piece.constData(), size_t(n));
            const int writeError = errno;
            lock.lock();
            // Bytes the write did not take come off the log again: 23 logged and 20 written chops
            // 3.
            txAll.chop(n - int(qMax<ssize_t>(0, w)));
            trimLogs();
            lock.unlock();
            if (w < 0) {
                // A full pty makes the next poll ask for POLLOUT; any error ends this round's
                // writing.
                if (writeError == EAGAIN || writeError == EWOULDBLOCK)
                    waitWritable = true;
                break;
            }
        }
        if (pacing) {
            // Line time continues from its previous end unless the line has been idle for more
            // than 5 ms; each byte costs 10 bits.
            const double base = (now - lineFreeAtMs > 5) ? double(now) : lineFreeAtMs;
            lineFreeAtMs = base + double(w) * 10000.0 / baud;
        }
        c.pos += int(w);
        if (c.pos < c.bytes.size()) {
            if (!pacing)
                waitWritable = true;
            break;
        }
        // The callback is moved out before popping and called with no lock held, since it locks
        // itself.
        std::function<void()> after = std::move(c.after);
        out.pop_front();
        if (after)
            after();
    }
    std::lock_guard<std::mutex> lock(mutex);
    const bool busy = !out.empty();
    // Waiters are notified only when the busy state changes.
    if (busy != outputBusy) {
        outputBusy = busy;
        changed.notify_all();
    }
}
