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
// send copies of it. A reply stays owed for a few reply limits past its window, so that even an
// overdue reply is thrown away rather than taken for a later request's.
//
// Pure bookkeeping, no port: the client feeds it the times and the frames. Serial thread only.
class OwedReplies
{
public:
    struct Shape
    {
        quint8 func = 0x03;
        int expectedTotal = -1;    // the reader's fixed length (see readFrame)
        bool dynamicLength = true; // the length is in byte 2
        int knownLength = -1;      // the reply's length when known, -1 when any (an exception is always 5)
    };

    // A request of `exchange` went out at nowMs with reply limit limitMs. Its reply is waited for
    // until windowMs after it and, while its bytes are unknown, kept owed until forgetMs after it.
    // expected: the reply's bytes when the request fixes them, else empty.
    void noteSent(const Shape &shape, int exchange, qint64 nowMs, qint64 windowMs, qint64 forgetMs,
                  const QByteArray &expected = QByteArray());
    void clear();
    int count() const { return entries.size(); }
    // Owed replies of other exchanges than `exchange` (still owed at nowMs).
    int countBefore(int exchange, qint64 nowMs);

    // A complete frame with a good CRC, seen at nowMs. Returns the exchange whose request it is
    // counted for, or -1 when no owed request can have sent it (nothing is settled then).
    int take(const QByteArray &frame, qint64 nowMs);
    // Bytes read outside an exchange's own read (a drain, a wait): every complete frame in *buffer
    // that an owed request can have sent is taken; what may still become one stays. Returns how
    // many were taken.
    // With ownFrame given, the scan stops at the first frame counted for `exchange` and hands it
    // over.
    int scanStray(QByteArray *buffer, qint64 nowMs, int exchange = 0, QByteArray *ownFrame = nullptr);
    // `exchange` took `frame` as its own reply: its other requests' replies would be copies.
    void ownReplyTaken(int exchange, const QByteArray &frame);

    // The end of the last window of the replies that a wait of `exchange` has to honour, or -1
    // when there is none: the replies owed to earlier exchanges (and, with includeOwn, to the
    // exchange's own earlier attempts) whose window is still open. own: the shape of the
    // exchange's replies (only replies that may look like them are waited for), or null for a
    // request whose reply has no Modbus header (every owed reply is waited for then). withKnown:
    // also wait for earlier exchanges' replies whose bytes are known.
    // A line that brought nothing at all for the whole window of a request still owed is not
    // waited on: the sensor is silent, and what it still sends is judged frame by frame.
    qint64 waitUntilMs(int exchange, const Shape *own, bool withKnown, bool includeOwn, qint64 nowMs);
    // Bytes came in at nowMs (the line is alive).
    void noteLineActive(qint64 nowMs) { lastActiveMs = nowMs; }

private:
    struct Entry
    {
        Shape shape;
        int exchange = 0;
        qint64 sentMs = 0;
        qint64 windowEndMs = 0;
        qint64 forgetMs = 0;
        QByteArray expected; // the bytes the request fixes (echo, acknowledgement)
        QByteArray copy;     // the bytes its exchange already took as a reply
        bool known() const { return !expected.isEmpty() || !copy.isEmpty(); }
    };

    static bool couldBe(const Entry &e, const QByteArray &frame);
    void expire(qint64 nowMs);

    QVector<Entry> entries;   // in the order of the requests
    qint64 lastActiveMs = -1; // when bytes last came in
};
