#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// The Modbus replies the line still owes. A reply names no register, and a busy sensor may answer
// a request well after its exchange has moved on; it answers in order and at most once per
// request. So every request sent is owed one reply until a frame that can be that reply is seen.
//
// A frame seen on the line (taken by an exchange's read, found while waiting, or thrown away by a
// drain) is counted as the reply of the EARLIEST owed request that can have sent it, and the owed
// requests before that one are settled as lost: in order, their replies would have come first.
// Counting every frame as early as it can be is the cautious reading: whatever the line really
// did, no request owed in this list can have been answered by a later frame than the one counted.
// So a frame counted for the current exchange is its own reply for sure; a frame counted for an
// earlier exchange may be that exchange's late reply and is thrown away (a retry pays for it when
// the earlier reply was in fact lost and the frame was the exchange's own).
//
// A request's reply may be told apart by its bytes when they are known: an echo or acknowledgement
// repeats what the request fixes, and once an exchange has taken a reply, its other attempts would
// send copies of it.
//
// Time only decides the waits. A request is waited for within its window and counted in the owed
// total until it is forgotten; but frames are counted against it until it is dropped (the memory,
// many reply limits), so which request a frame is counted for never depends on how late this
// thread got round to it: a thread kept off the processor changes no verdict.
//
// Every request the link sends is in this one book, whatever its kind: register reads and
// writes, actions, identity, debug frames and LUT segments. A request is never let go while its
// reply may still come within the memory, also not when its exchange took another request's
// reply as a candidate: a reply still queued at the sensor must not be counted for a later one.
//
// The line is "in doubt" from any sign that the counting may have missed something or that replies
// queue up: a request let go unanswered (its memory ran out, or the list overflowed), a frame
// thrown away as an earlier exchange's or fitting no owed request, a damaged reply, a copy taken
// as a candidate, a baud change while replies are owed. It stays in doubt until a quiet spell as
// long as the memory has passed since the last such sign. The client confirms register reads while
// the line is in doubt.
//
// Pure bookkeeping, no port: the client feeds it the times and the frames. Serial thread only.
class OwedReplies
{
public:
    // What a reply looks like. A Modbus reply starts with the address and its function; a debug
    // frame (function 0x41) is 1042 bytes ending in the CRC of the 1040 before; a raw LUT segment
    // (function 0x52) is its data and their CRC, as long as the line does not fall quiet, at most
    // mostBytes long. The last two have no header: only their CRC and length tell them.
    enum class Kind { Modbus, Debug, Segment };
    struct Shape
    {
        quint8 func = 0x03;
        int expectedTotal = -1;    // the reader's fixed length (see readFrame)
        bool dynamicLength = true; // the length is in byte 2
        int knownLength = -1;      // the reply's length when known, -1 when any (an exception is always 5)
        Kind kind = Kind::Modbus;
        int mostBytes = -1;        // Segment: the longest reply, CRC included
    };
    static Shape debugFrameShape();
    static Shape segmentShape(int mostBytes);
    struct Times
    {
        qint64 windowMs = 0;   // waited for until then after the request
        qint64 forgetMs = 0;   // counted in the owed total until then
        qint64 rememberMs = 0; // frames counted against it until then; the quiet spell that ends a doubt
    };

    // A request of `exchange` went out at nowMs. expected: the reply's bytes when the request fixes
    // them, else empty.
    void noteSent(const Shape &shape, int exchange, qint64 nowMs, const Times &times,
                  const QByteArray &expected = QByteArray());
    void clear();
    int count() const { return entries.size(); }
    // Debug frames still owed (to requests within the memory).
    int debugFramesOwed() const;
    // Owed replies of other exchanges than `exchange` (not yet forgotten at nowMs).
    int countBefore(int exchange, qint64 nowMs) const;

    // How a frame was counted.
    struct Counted
    {
        int exchange = -1;   // the exchange whose request it is counted for, -1 when none can have sent it
        bool byCopy = false; // it matched a request only as a copy of the reply its exchange took
    };
    // A complete frame with a good CRC, which arrived at arrivedMs at the earliest and is handled at
    // handledMs (later when this thread was kept away). Nothing is settled when no owed request
    // can have sent it.
    // wholeBlock: the frame is everything the line brought before it fell quiet, so it may be a
    // raw LUT segment whose bytes are not known yet (a frame found by its header never is).
    Counted take(const QByteArray &frame, qint64 arrivedMs, qint64 handledMs, bool wholeBlock = false);
    // A frame of the right header and length whose CRC failed: some reply came, damaged. It is
    // counted for the earliest owed request of its shape; returns that exchange, or -1. The caller
    // hands it over only where it came after every frame already counted (see
    // DeviceProtocolClient::countDamagedAt): a damaged reply never stands for a request whose
    // reply came after it.
    int takeDamaged(const QByteArray &frame, qint64 arrivedMs, qint64 handledMs);
    // Bytes read outside an exchange's own read (a drain, a wait): every complete frame in *buffer
    // that an owed request can have sent is taken; what may still become one stays. Returns how
    // many were taken.
    // With ownFrame given, the scan stops at the first frame counted for `exchange` and hands it
    // over.
    // otherThan: frames of this function are left alone (an exchange's own reader judges them).
    // takenThrough: set, when a frame was taken, to where the last one taken ended, counted from
    // the start of *buffer on the call.
    int scanStray(QByteArray *buffer, qint64 arrivedMs, qint64 handledMs, int exchange = 0,
                  QByteArray *ownFrame = nullptr, int otherThan = -1, int *takenThrough = nullptr);
    // A frame of function otherThan was found in the bytes that also went to *others (the replies
    // of other functions passed over by an exchange's reader): the replies before it in *others
    // are counted first, in the order they came, and *others is cut after it. A frame that came
    // later must not settle the requests of one that came earlier.
    void takeBefore(QByteArray *others, const QByteArray &frame, qint64 arrivedMs, qint64 handledMs, int otherThan);
    // `exchange` took `frame` as its own reply: its other requests' replies would be copies.
    void ownReplyTaken(int exchange, const QByteArray &frame);
    // Bytes at the front of *buffer (a whole block read until the line fell quiet) that replies
    // owed to other exchanges than `exchange` can have sent are counted for them and cut off:
    // Modbus frames, debug frames, copies of segments already taken. Returns how many.
    int takeFront(QByteArray *buffer, int exchange, qint64 arrivedMs, qint64 handledMs);
    // A frame that may have been `exchange`'s own reply was thrown away: its requests are no
    // longer waited for (they are still counted against).
    void stopWaitingFor(int exchange, qint64 nowMs);
    // Requests of `exchange` still owed, and the end of the window of its last one (-1: none).
    int owedTo(int exchange) const;
    qint64 lastWindowEndMs(int exchange) const;
    // The reply of `exchange`'s last request is taken to have come: the sensor answers in order,
    // so every request up to it is settled, answered or lost. A sign of doubt.
    void settleThrough(int exchange, qint64 nowMs);

    // The end of the last window of the replies that a wait of `exchange` has to honour, or -1
    // when there is none: the replies owed to earlier exchanges (and, with includeOwn, to the
    // exchange's own earlier attempts) whose window is still open. own: the shape of the
    // exchange's replies (only replies that may look like them are waited for), or null for a
    // request whose reply has no Modbus header (every owed reply is waited for then). withKnown:
    // also wait for earlier exchanges' replies whose bytes are known.
    // A line that brought no reply at all for the whole window of a request is not waited on: the
    // sensor is silent, and what it still sends is judged frame by frame.
    // sameFrom > 0: the exchanges from this number on read the same register as `exchange` (a read
    // being confirmed); their replies would be its own and are treated as such.
    qint64 waitUntilMs(int exchange, const Shape *own, bool withKnown, bool includeOwn, qint64 nowMs,
                       int sameFrom = 0);

    // A whole reply of a kind not counted here (a debug frame, a loader answer) came at nowMs: the
    // line is not silent.
    void noteReplySeen(qint64 nowMs) { lastActiveMs = qMax(lastActiveMs, nowMs); }
    // Signs of doubt the client sees itself (a frame it threw away, a baud change).
    void noteDoubt(qint64 nowMs);
    // The baud rate changed: a reply still owed may be lost to it, or read whole once the rate is
    // back. Nothing is forgotten.
    void noteBaudChange(qint64 nowMs);
    bool inDoubt(qint64 nowMs);

private:
    struct Entry
    {
        Shape shape;
        int exchange = 0;
        qint64 sentMs = 0;
        qint64 windowEndMs = 0;
        qint64 forgetMs = 0;
        qint64 dropMs = 0;
        QByteArray expected;  // the bytes the request fixes (echo, acknowledgement)
        QByteArray copy;      // the bytes its exchange already took as a reply
        bool known() const { return !expected.isEmpty() || !copy.isEmpty(); }
    };

    static bool fits(const Entry &e, const QByteArray &frame); // header and length
    static bool couldBe(const Entry &e, const QByteArray &frame);
    bool owesDebugFrame() const { return debugFramesOwed() > 0; }
    // A debug frame in *buffer that an owed request can have sent: counted and cut off with what
    // came before it.
    // Returns how many bytes were cut off, 0 when none was taken.
    int takeDebugFrame(QByteArray *buffer, qint64 arrivedMs, qint64 handledMs);
    void drop(qint64 arrivedMs);
    void noteDropped(qint64 nowMs);
    void doubtUntil(qint64 untilMs);
    // A frame was counted for entry i at handledMs: the requests before it are settled as lost.
    int settle(int i, qint64 handledMs);

    QVector<Entry> entries;    // in the order of the requests
    qint64 lastActiveMs = -1;  // when a reply (a frame an owed request could have sent) last came
    qint64 silentSinceMs = -1; // the line brought no reply from then on through a whole window
    qint64 doubtEndMs = -1;    // in doubt before then
    qint64 quietSpanMs = 0;    // the memory of the last request: the quiet spell that ends a doubt
};
