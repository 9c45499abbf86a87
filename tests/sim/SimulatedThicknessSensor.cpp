/*
 * Simulates a sensor on a pty that answers register reads (0x03), single-register writes (0x06)
 * and the 0x42 sub-commands, and streams push frames once per frame period while pushing. The
 * constructor starts a thread that polls the pty master and an eventfd. Each round it reads bytes,
 * cuts them into 8- or 9-byte requests for the sensor's address, and logs each request with a good
 * CRC. It then applies the first matching fault, or a handler from overrides and then defaults,
 * and queues the reply as a Chunk with a due time. It adds push frames for the ticks that have
 * passed and writes the chunks that are due. The simulated state, logs, faults and output queue
 * share one mutex, and `changed` wakes the waitFor calls.
 */
#include "sim/SimulatedThicknessSensor.h"

#include "common/Crc16.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// An incomplete frame at the head of rxBuf is waited for while bytes arrived within the last 100
// ms; after that its first byte is dropped so the parser can find the next frame.
constexpr qint64 kPartialFrameGapMs = 100;
// The log is trimmed only once it passes 250000 entries, back to the newest 200000, so the removal
// does not run on every append.
constexpr int kMaxLog = 200000;
// Each traffic log is cut back to its newest 8 MiB once it passes 10 MiB.
constexpr int kMaxTraffic = 8 * 1024 * 1024;
constexpr qint64 kMaxPushCatchUp = 2000; // frames sent at once after a stall; older ones are lost

qint64 monotonicUs()
{
    using namespace std::chrono;
    // steady_clock, so changes to the wall clock never move frame numbers or due times.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
// Set once per process, so every instance and every request's timeMs share the same zero.
const qint64 kStartUs = monotonicUs();

QByteArray withCrc(QByteArray frame)
{
    return appendCrc16(frame);
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void putBe32(QByteArray &b, quint32 v)
{
    b.append(char(v >> 24));
    b.append(char(v >> 16));
    b.append(char(v >> 8));
    b.append(char(v));
}

quint8 roleBits(quint16 role)
{
    // These two bits become bits 0-1 of register 0x26; any other role gives 0.
    return role == 0xA300 ? 1 : role == 0xA301 ? 2 : 0;
}

qint32 valueAt(const TgSimState &s, quint32 frame)
{
    // A test-supplied function of the frame number takes precedence over the fixed valueRaw.
    return s.valueSource ? s.valueSource(frame) : s.valueRaw;
}

// Registers 8, 0x19 and 0x26 come from dedicated state fields; any other register comes from the
// map and reads 0 until written.
quint16 readReg(const TgSimState &s, int reg, quint32 latchedFrame)
{
    Q_UNUSED(latchedFrame)
    switch (reg) {
    case 8:
        return s.samplePeriodCode;
    case 0x19:
        return s.syncRole;
    case 0x26:
        // Example: divider 4, role 0xA301, aligned and valid give 0x0400 | 2 | 4 | 0x10 = 0x0416.
        return quint16((s.latchDivider << 8) | roleBits(s.syncRole) | (s.aligned ? 4 : 0) | (s.syncLost ? 8 : 0)
                       | (s.valueValid ? 0x10 : 0));
    default:
        return s.registers.value(reg, 0);
    }
}
} // namespace

// Handlers are installed even when the pty failed to open; then no eventfd or thread exists,
// wakeFd stays -1 and wake() does nothing.
SimulatedThicknessSensor::SimulatedThicknessSensor()
{
    installDefaults();
    if (!pty.isOpen())
        return;
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] { run(); });
}

SimulatedThicknessSensor::~SimulatedThicknessSensor()
{
    // stopping is set before the wake so the loop sees it as soon as poll returns; the join comes
    // before closing wakeFd so the thread never polls a closed descriptor.
    stopping = true;
    wake();
    if (thread.joinable())
        thread.join();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

qint64 SimulatedThicknessSensor::elapsedMs() const
{
    return (monotonicUs() - kStartUs) / 1000;
}

qint64 SimulatedThicknessSensor::tick(qint64 nowUs) const
{
    // The frame number counts from the steady_clock epoch, not from kStartUs, shifted by
    // frameOffset; with a 1000 µs period, 5000500 µs gives 5000 + offset. qMax keeps a zero period
    // from dividing by zero. It reads st unlocked, and each caller in this file holds the mutex.
    return nowUs / qMax(1, st.framePeriodUs) + st.frameOffset;
}

quint32 SimulatedThicknessSensor::currentFrame() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return quint32(tick(monotonicUs()));
}

// Adding 1 to the eventfd counter makes it readable and ends the thread's poll early; run() drains
// it again.
void SimulatedThicknessSensor::wake() const
{
    if (wakeFd >= 0) {
        const quint64 one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

// ---- frames ----

QByteArray SimulatedThicknessSensor::registerReply(quint8 address, quint16 value)
{
    // Read reply for one register: address, 0x03, byte count 2, the value big-endian, then the
    // CRC.
    QByteArray b;
    b.append(char(address)).append(char(0x03)).append(char(0x02)).append(char(value >> 8)).append(char(value));
    return withCrc(b);
}

// Ten data bytes: divider, flags, then the frame number and the raw value, each 32-bit big-endian.
QByteArray SimulatedThicknessSensor::snapshotReply(quint8 address, quint8 divider, quint8 flags, quint32 frame,
                                                   qint32 raw)
{
    QByteArray b;
    b.append(char(address)).append(char(0x03)).append(char(0x0A)).append(char(divider)).append(char(flags));
    putBe32(b, frame);
    putBe32(b, quint32(raw));
    return withCrc(b);
}

QByteArray SimulatedThicknessSensor::pollReply(quint8 address, qint32 raw)
{
    QByteArray b;
    b.append(char(address)).append(char(0x42)).append(char(0x04));
    putBe32(b, quint32(raw));
    return withCrc(b);
}

// The ack echoes 0xB0 and the sub-command's low byte (0x10 or 0x11 from the handlers), then two
// zero bytes.
QByteArray SimulatedThicknessSensor::ackFrame(quint8 address, quint8 which)
{
    QByteArray b;
    b.append(char(address)).append(char(0x42)).append(char(0xB0)).append(char(which)).append(char(0)).append(char(0));
    return withCrc(b);
}

// Format bit 0 adds a 16-bit frame number and bit 1 a 16-bit device time; only the low 24 bits of
// raw are sent. Format 3 gives 2+2+2+4+2 = 12 bytes, format 0 gives 8.
QByteArray SimulatedThicknessSensor::pushFrame(quint8 address, quint8 format, quint16 frame, quint16 deviceTime,
                                               qint32 raw, quint8 status)
{
    QByteArray b;
    b.append(char(address)).append(char(0x42));
    if (format & 1)
        b.append(char(frame >> 8)).append(char(frame));
    if (format & 2)
        b.append(char(deviceTime >> 8)).append(char(deviceTime));
    b.append(char(raw >> 16)).append(char(raw >> 8)).append(char(raw)).append(char(status));
    return withCrc(b);
}

QByteArray SimulatedThicknessSensor::exceptionReply(quint8 address, quint8 function, quint8 code)
{
    QByteArray b;
    // Exception form: the function with its high bit set, then the code.
    b.append(char(address)).append(char(function | 0x80)).append(char(code));
    return withCrc(b);
}

// ---- handlers ----

void SimulatedThicknessSensor::installDefaults()
{
    // Sub -1 is a catch-all, so 0x03 and 0x06 serve any register address.
    defaults = {
        {{0x03, -1},
         [this](const TgSimRequest &r, TgSimState &s) {
             const quint32 frame = quint32(tick(monotonicUs()));
             // A 5-register read at 0x26 is a snapshot latched to the last multiple of the
             // divider: divider 4 and frame 1003 give 1000; divider 0 uses the current frame. An
             // invalid value is sent as 0x7FFFFFFF.
             if (r.sub == 0x26 && r.count == 5) {
                 const quint32 latched = s.latchDivider > 0 ? frame - frame % s.latchDivider : frame;
                 ++s.snapshotsRead;
                 const qint32 raw = s.valueValid ? valueAt(s, latched) : 0x7FFFFFFF;
                 return snapshotReply(s.address, s.latchDivider, quint8(readReg(s, 0x26, latched)), latched, raw);
             }
             if (r.count == 1)
                 return registerReply(s.address, readReg(s, r.sub, frame));
             // Several registers are read one after another from r.sub, so the byte count is 2 *
             // count.
             QByteArray b;
             b.append(char(s.address)).append(char(0x03)).append(char(2 * r.count));
             for (int i = 0; i < r.count; ++i) {
                 const quint16 v = readReg(s, r.sub + i, frame);
                 b.append(char(v >> 8)).append(char(v));
             }
             return withCrc(b);
         }},
        {{0x06, -1},
         [](const TgSimRequest &r, TgSimState &s) {
             // The value is bytes 4-5 big-endian. A write to 0x26 keeps only the high byte as the
             // divider, so its flag bits cannot be written, and the reply echoes the request's 8
             // bytes.
             const quint16 value = quint16((quint8(r.bytes.at(4)) << 8) | quint8(r.bytes.at(5)));
             if (r.sub == 8)
                 s.samplePeriodCode = value;
             else if (r.sub == 0x19)
                 s.syncRole = value;
             else if (r.sub == 0x26)
                 s.latchDivider = quint8(value >> 8);
             else
                 s.registers[r.sub] = value;
             return r.bytes.left(8);
         }},
        {{0x42, 0xB001},
         [this](const TgSimRequest &, TgSimState &s) {
             ++s.polls;
             return pollReply(s.address, s.valueValid ? valueAt(s, quint32(tick(monotonicUs()))) : 0x7FFFFFFF);
         }},
        {{0x42, 0xB010},
         [this](const TgSimRequest &r, TgSimState &s) {
             // Format is the low two bits of byte 4; the start request is 9 bytes long, so byte 6
             // exists. A start while already pushing keeps the running sequence; otherwise pushing
             // begins at the next tick and the first/last markers restart at -1.
             s.pushFormat = quint8(r.bytes.at(4)) & 3;
             s.skipOn = quint8(r.bytes.at(5));
             s.skipOff = quint8(r.bytes.at(6));
             ++s.startUploads;
             if (!s.pushing) {
                 nextPushTick = tick(monotonicUs()) + 1;
                 s.firstPushTick = s.lastPushTick = -1;
             }
             s.pushing = true;
             return ackFrame(s.address, 0x10);
         }},
        {{0x42, 0xB011},
         [](const TgSimRequest &, TgSimState &s) {
             ++s.stopUploads;
             // Push frames already queued in `out` are still written after the stop.
             s.pushing = false;
             return ackFrame(s.address, 0x11);
         }},
    };
}

SimulatedThicknessSensor::Handler SimulatedThicknessSensor::findHandler(const TgSimRequest &r) const
{
    // Pass 0 takes exact sub matches, overrides before defaults; pass 1 takes catch-alls (negative
    // sub). So the default for (0x42, 0xB001) still beats an override for (0x42, -1). With no
    // match the empty Handler leaves the request unanswered.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto *table : {&overrides, &defaults})
            for (const auto &entry : *table)
                if (entry.first.first == r.function && (pass == 0 ? entry.first.second == r.sub : entry.first.second < 0))
                    return entry.second;
    return Handler();
}

void SimulatedThicknessSensor::setHandler(int function, int sub, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An override with the same key is removed first, so a new one replaces it; an empty handler
    // only removes, bringing the default back.
    for (int i = 0; i < overrides.size(); ++i) {
        if (overrides[i].first == qMakePair(function, sub)) {
            overrides.remove(i);
            break;
        }
    }
    if (handler)
        overrides.append({{function, sub}, std::move(handler)});
}

void SimulatedThicknessSensor::resetHandlers()
{
    std::lock_guard<std::mutex> lock(mutex);
    overrides.clear();
}

// ---- public state ----

TgSimState SimulatedThicknessSensor::state() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return st;
}

void SimulatedThicknessSensor::update(const std::function<void(TgSimState &)> &change)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const bool wasPushing = st.pushing;
        change(st);
        // Without this reset a stale nextPushTick would make producePush back-fill up to 2001
        // frames at once; the wake lets the loop switch to its 1 ms timeout.
        if (st.pushing && !wasPushing)
            nextPushTick = tick(monotonicUs()) + 1;
    }
    wake();
}

void SimulatedThicknessSensor::addFault(const TgSimFault &fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.append(fault);
}

void SimulatedThicknessSensor::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
}

void SimulatedThicknessSensor::inject(const QByteArray &bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Due now, but `out` is sent strictly in order, so these bytes leave after anything
        // already queued.
        queue(bytes, elapsedMs());
    }
    wake();
}

void SimulatedThicknessSensor::simulateReset(int silenceMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A negative silenceMs counts as 0; until then handleRequest logs requests as ignored and
        // sends nothing.
        resetUntil = elapsedMs() + qMax(0, silenceMs);
        st.pushing = false;
        st.latchDivider = 0;
        out.clear();
    }
    wake();
}

void SimulatedThicknessSensor::restartFrameCounter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const qint64 shift = nextPushTick; // the next frame becomes number 0
        // Example: with nextPushTick 5000, every later tick reads 5000 lower, so the next push
        // frame is number 0. Clearing `silent` lets pushing resume.
        st.frameOffset -= shift;
        nextPushTick -= shift;
        st.silent = false;
        st.silentFromTick = -1;
    }
    wake();
}

bool SimulatedThicknessSensor::isResetting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // resetUntil is -1 when off, so the comparison is false.
    return resetUntil > elapsedMs();
}

QVector<TgSimRequest> SimulatedThicknessSensor::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

QVector<TgSimRequest> SimulatedThicknessSensor::requests(const TgSimMatch &match) const
{
    std::lock_guard<std::mutex> lock(mutex);
    QVector<TgSimRequest> found;
    for (const TgSimRequest &r : log)
        if (match.matches(r))
            found.append(r);
    return found;
}

void SimulatedThicknessSensor::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
    // Also zeroes the CRC-failure count; the traffic logs stay.
    rejected = 0;
}

bool SimulatedThicknessSensor::waitForRequests(const TgSimMatch &match, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is rechecked on each notify (request logged, handler done, bytes written) and
    // once more at the deadline; a negative timeout checks once.
    return changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        int n = 0;
        for (const TgSimRequest &r : log)
            n += match.matches(r) ? 1 : 0;
        return n >= count;
    });
}

bool SimulatedThicknessSensor::waitForState(const std::function<bool(const TgSimState &)> &predicate,
                                            int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate runs with the mutex held, so it must not call this object's locking methods.
    // update() does not notify, so a change made only there is seen at the next notification or at
    // the deadline.
    return changed.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] { return predicate(st); });
}

int SimulatedThicknessSensor::rejectedFrames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rejected;
}

QByteArray SimulatedThicknessSensor::received() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rxAll;
}

QByteArray SimulatedThicknessSensor::sent() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return txAll;
}

void SimulatedThicknessSensor::clearTraffic()
{
    std::lock_guard<std::mutex> lock(mutex);
    rxAll.clear();
    txAll.clear();
}

// ---- the simulator's thread ----

void SimulatedThicknessSensor::queue(const QByteArray &bytes, qint64 due)
{
    // A zero-length chunk would make write() return 0, which writeOutput treats as a full line, so
    // it would stay at the front and block all output. Callers hold the mutex.
    if (bytes.isEmpty())
        return;
    Chunk c;
    c.bytes = bytes;
    c.due = due;
    out.push_back(c);
}

void SimulatedThicknessSensor::run()
{
    while (!stopping) {
        // 20 ms when idle, 1 ms while pushing, while output or partial input is pending or while a
        // reset runs, so due times and push ticks are met within about a millisecond.
        int timeout = 20;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (st.pushing || !out.empty() || !rxBuf.isEmpty() || resetUntil >= 0)
                timeout = 1;
        }
        pollfd fds[2];
        fds[0].fd = pty.master();
        fds[0].events = POLLIN;
        fds[1].fd = wakeFd;
        fds[1].events = POLLIN;
        fds[0].revents = fds[1].revents = 0;
        ::poll(fds, 2, timeout);
        // Draining the eventfd lets the next poll block again.
        if (fds[1].revents & POLLIN) {
            quint64 v;
            ssize_t r = ::read(wakeFd, &v, sizeof v);
            (void)r;
        }
        // Requests are read and handled before push frames are produced and output is written, so
        // a reply with no delay leaves in the same round.
        const qint64 now = elapsedMs();
        readInput(now);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Back to -1 so the loop can return to its 20 ms timeout.
            if (resetUntil >= 0 && resetUntil <= now)
                resetUntil = -1;
            producePush(monotonicUs());
        }
        // Read again so that replies queued earlier in this round, whose due time is based on the
        // older `now`, already count as due.
        writeOutput(elapsedMs());
    }
}

void SimulatedThicknessSensor::readInput(qint64 now)
{
    char buf[4096];
    // Reads until read() returns 0 or an error, appending to rxBuf for parsing and to rxAll for
    // the traffic log.
    for (;;) {
        const ssize_t n = ::read(pty.master(), buf, sizeof buf);
        if (n <= 0)
            break;
        rxBuf.append(buf, int(n));
        // Marks the latest arrival for the partial-frame timeout; it also becomes timeMs of the
        // requests parsed in this round.
        lastRxMs = now;
        std::lock_guard<std::mutex> lock(mutex);
        rxAll.append(buf, int(n));
        if (rxAll.size() > kMaxTraffic + kMaxTraffic / 4)
            rxAll.remove(0, rxAll.size() - kMaxTraffic);
    }
    quint8 address;
    {
        std::lock_guard<std::mutex> lock(mutex);
        address = st.address;
    }
    // 0x03 and 0x06 frames are 8 bytes and 0x42 frames 8, except sub-command 0xB010, which is 9. A
    // byte that starts no known frame for this address is dropped to resync.
    while (rxBuf.size() >= 2) {
        const quint8 a = quint8(rxBuf.at(0));
        const quint8 f = quint8(rxBuf.at(1));
        int length = 0;
        if (a == address && (f == 0x03 || f == 0x06))
            length = 8;
        else if (a == address && f == 0x42)
            length = (rxBuf.size() >= 4 && quint8(rxBuf.at(2)) == 0xB0 && quint8(rxBuf.at(3)) == 0x10) ? 9 : 8;
        if (length == 0) {
            rxBuf.remove(0, 1);
            continue;
        }
        if (rxBuf.size() < length || (f == 0x42 && rxBuf.size() < 4)) {
            if (now - lastRxMs < kPartialFrameGapMs)
                break;
            rxBuf.remove(0, 1);
            continue;
        }
        const QByteArray frame = rxBuf.left(length);
        // Only one byte is dropped, so a real frame starting inside the failed candidate can still
        // be found.
        if (!checkCrc16(frame)) {
            std::lock_guard<std::mutex> lock(mutex);
            ++rejected;
            rxBuf.remove(0, 1);
            continue;
        }
        rxBuf.remove(0, length);
        TgSimRequest r;
        r.timeMs = lastRxMs;
        r.bytes = frame;
        r.function = f;
        // Bytes 2-3 are the register address for 0x03/0x06 and the sub-command for 0x42; count is
        // set only for reads.
        r.sub = (quint8(frame.at(2)) << 8) | quint8(frame.at(3));
        if (f == 0x03)
            r.count = (quint8(frame.at(4)) << 8) | quint8(frame.at(5));
        handleRequest(r, now);
    }
}

void SimulatedThicknessSensor::handleRequest(TgSimRequest request, qint64 now)
{
    std::unique_lock<std::mutex> lock(mutex);
    const bool startOrStop = request.function == 0x42 && (request.sub == 0xB010 || request.sub == 0xB011);
    // Start and stop pass even while pushing; ignored requests are still logged and notified.
    request.ignored = resetUntil > now || (st.pushing && !st.answersWhilePushing && !startOrStop);
    log.append(request);
    if (log.size() > kMaxLog + kMaxLog / 4)
        log.remove(0, log.size() - kMaxLog);
    changed.notify_all();
    if (request.ignored)
        return;
    TgSimFault fault;
    bool hasFault = false;
    // The first fault with hits left wins; a positive count is used up, a negative count never
    // runs out.
    for (TgSimFault &f : faults) {
        if (f.count != 0 && f.match.matches(request)) {
            if (f.count > 0)
                --f.count;
            fault = f;
            hasFault = true;
            break;
        }
    }
    QByteArray reply;
    // Silent and Reset return before any handler runs, so the state is left as it was.
    if (hasFault && fault.kind == TgSimFaultKind::Silent)
        return;
    if (hasFault && fault.kind == TgSimFaultKind::Reset) {
        resetUntil = now + fault.pauseMs;
        st.pushing = false;
        st.latchDivider = 0;
        out.clear();
        return;
    }
    // An Exception fault replaces the handler; without a handler the reply stays empty and nothing
    // is sent.
    if (hasFault && fault.kind == TgSimFaultKind::Exception) {
        reply = exceptionReply(st.address, quint8(request.function), quint8(fault.code));
    } else if (const Handler h = findHandler(request)) {
        reply = h(request, st);
    }
    // Notified after the handler so waitForState sees its changes.
    changed.notify_all();
    if (reply.isEmpty())
        return;
    qint64 due = now + st.replyDelayMs;
    if (hasFault) {
        switch (fault.kind) {
        case TgSimFaultKind::CorruptCrc:
            // Flipping every bit of the last byte breaks the CRC.
            reply[reply.size() - 1] = char(quint8(reply.at(reply.size() - 1)) ^ 0xFF);
            break;
        case TgSimFaultKind::NoisePrefix:
            reply.prepend(fault.noise);
            break;
        case TgSimFaultKind::Delay:
            due += fault.pauseMs;
            break;
        case TgSimFaultKind::SplitReply:
            // Example: a 7-byte reply, pieceSize 3, pauseMs 5 and due 100 give pieces of 3, 3 and
            // 1 bytes due at 100, 105 and 110.
            for (int i = 0; i < reply.size(); i += qMax(1, fault.pieceSize)) {
                queue(reply.mid(i, qMax(1, fault.pieceSize)), due);
                due += fault.pauseMs;
            }
            return;
        default:
            break;
        }
    }
    queue(reply, due);
}

// With the lock held.
void SimulatedThicknessSensor::producePush(qint64 nowUs)
{
    if (!st.pushing)
        return;
    qint64 current = tick(nowUs);
    // Keeps at most 2001 ticks, current-2000 through current, for one call.
    if (current - nextPushTick > kMaxPushCatchUp)
        nextPushTick = current - kMaxPushCatchUp;
    const qint64 nowMs = elapsedMs();
    while (nextPushTick <= current) {
        if (st.restartAtTick >= 0 && nextPushTick >= st.restartAtTick) {
            const qint64 shift = nextPushTick; // this frame becomes number 0
            st.frameOffset -= shift;
            nextPushTick -= shift;
            // current shifts with the numbers so the loop's bound stays the same tick.
            current -= shift;
            st.restartAtTick = -1;
        }
        const qint64 n = nextPushTick++;
        const quint16 number = quint16(n);
        // Dropped, skipped and lost frames still use up their number, leaving a gap in the
        // sequence.
        if (st.dropEveryNth > 0 && number % st.dropEveryNth == 0)
            continue;
        // Sticky: only restartFrameCounter clears it.
        if (st.silentFromTick >= 0 && n >= st.silentFromTick)
            st.silent = true;
        if (out.size() > 4096 || st.silent)
            continue; // nobody reads: the line loses what does not fit
        if (st.lineHoldFromTick >= 0 && n >= st.lineHoldFromTick) {
            st.lineHeld = true;
            st.lineKeptFrames = 0;
            st.lineHoldFromTick = -1;
        }
        // During a hold the first lineKeepFrames frames are still queued and later ones are lost;
        // the hold ends when lineLostFrames reaches lineReleaseAt, and writeOutput sends nothing
        // while it lasts.
        if (st.lineHeld && st.lineKeptFrames++ >= st.lineKeepFrames) {
            if (++st.lineLostFrames == st.lineReleaseAt)
                st.lineHeld = false;
            continue;
        }
        // Device time counts in units of 10 µs and wraps at 16 bits: period 1000 µs and n = 70
        // give 7000.
        const quint16 deviceTime = quint16((n * st.framePeriodUs / 10) & 0xFFFF);
        QByteArray frame = pushFrame(st.address, st.pushFormat, number, deviceTime, valueAt(st, quint32(n)),
                                     st.pushStatus);
        if (st.corruptEveryNth > 0 && number % st.corruptEveryNth == 0)
            frame[frame.size() - 1] = char(quint8(frame.at(frame.size() - 1)) ^ 0xFF);
        // The noise rides in the same chunk, right behind the frame.
        queue(frame + st.noiseAfterPush, nowMs);
        ++st.pushFramesSent;
        if (st.firstPushTick < 0)
            st.firstPushTick = n;
        st.lastPushTick = n;
    }
}

// Writes chunks from the front while they are due; the mutex is released during write() so other
// threads are not blocked by the pty.
void SimulatedThicknessSensor::writeOutput(qint64 now)
{
    for (;;) {
        QByteArray piece;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A chunk that is not yet due also holds back the due chunks behind it.
            if (out.empty() || out.front().due > now || st.lineHeld)
                return;
            piece = out.front().bytes;
        }
        const ssize_t w = ::write(pty.master(), piece.constData(), size_t(piece.size()));
        std::lock_guard<std::mutex> lock(mutex);
        if (w <= 0)
            return; // the line is full: try again on the next turn
        // The queue may have been cleared while unlocked, so the front is changed only if it is
        // still this piece; a partial write leaves the rest at the front.
        if (!out.empty() && out.front().bytes == piece) {
            if (w < piece.size())
                out.front().bytes.remove(0, int(w));
            else
                out.pop_front();
        }
        txAll.append(piece.constData(), int(w));
        if (txAll.size() > kMaxTraffic + kMaxTraffic / 4)
            txAll.remove(0, txAll.size() - kMaxTraffic);
        changed.notify_all();
    }
}
