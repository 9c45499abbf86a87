#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// The Modbus replies the line still owes. A reply names no register, and a busy sensor may answer
// a request well after its exchange has moved on; it answers in order and at most once per
// request. So every request sent is owed one reply until a frame that can be that reply is seen:
// taken by an exchange, found while waiting, or thrown away by a drain. Frames found in the order
// of the requests also settle the requests before them: their replies were lost.
//
// An entry lives for a window of a few reply limits (the time a reply is waited for before the next
// request goes out) and is then overdue: still owed, but no longer waited for. It is forgotten when
// even an overdue reply can no longer be expected. When an exchange reads a frame while an earlier
// exchange's reply is still owed, judge() decides whose it is:
// - an earlier reply whose content is unknown (its exchange saw no reply at all) may be this frame:
//   the frame is counted as that reply and thrown away, at the cost of a retry when it was in fact
//   the exchange's own;
// - an earlier reply whose content is known (the exchange took one reply and its other attempts'
//   replies are still owed: they are copies of the one taken) is this frame only if the bytes are
//   the same (then it is counted and thrown away); a different frame shows that copy lost;
// - with no earlier reply that can be this frame, it is the exchange's own.
// An exchange that threw frames away and still owes replies of its own leaves them with the
// content of the last frame it threw (when its own replies had been lost, those frames were its
// own), so that one lost exchange does not make every later one throw its replies away.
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
    enum class Verdict {
        Own,      // the exchange's own reply (or one of its own attempts')
        Stale,    // may be an earlier exchange's reply of unknown content: counted and thrown away
        Stranger, // no owed reply has this shape: left to the exchange's checks
    };

    void clear();
    // A request of `exchange` went out at nowMs; its reply is waited for until windowMs have passed
    // and forgotten after forgetMs. expectedReply: the reply's bytes when the request fixes them (an
    // echo), else empty.
    void noteSent(const Shape &shape, int exchange, qint64 nowMs, qint64 windowMs, qint64 forgetMs,
                  const QByteArray &expectedReply = QByteArray());
    // Drops the entries forgotten by nowMs.
    void forgetExpired(qint64 nowMs);
    int count() const { return entries.size(); }

    // End of the last window that a wait must honour at nowMs, or -1 when nothing is to be waited
    // for: entries whose content is known are told apart by their bytes, and a line that let the
    // oldest owed reply's window pass without one reply coming is not waited on again (a sensor
    // that does not answer is known dead quickly); what it still sends is judged frame by frame.
    qint64 waitUntilMs(qint64 nowMs) const;

    // An exchange's own read found a complete frame with a good CRC. ownReply: the bytes of the
    // exchange's own reply when its request fixes them (an echo), else empty.
    Verdict judge(const QByteArray &frame, int exchange, const Shape &own, const QByteArray &ownReply, qint64 nowMs);
    // Stray bytes read outside an exchange's own read (a drain, a wait): every complete owed frame
    // in *buffer is counted and consumed; what may still become one stays. Returns the count.
    int scanStray(QByteArray *buffer, qint64 nowMs);
    // The exchange has ended (whatever its outcome).
    void exchangeEnded(int exchange);

private:
    struct Entry
    {
        Shape shape;
        int exchange = 0;
        qint64 sentMs = 0;
        qint64 windowEndMs = 0;
        qint64 forgetMs = 0;
        QByteArray copy; // the content the reply is known to have, empty when unknown
    };

    static bool couldBe(const Entry &e, const QByteArray &frame);
    // Counts `frame` as the reply of entries[index]; the entries before it that share its function
    // were lost (the sensor answers in order).
    void settle(int index, qint64 nowMs);
    // A frame that is not owed to an earlier exchange: the earliest owed reply it can be.
    bool countSeen(const QByteArray &frame, qint64 nowMs);

    QVector<Entry> entries; // in the order of the requests
    qint64 lastReplyMs = -1; // when a reply was last seen on the line
    QByteArray lastThrown;   // the last frame the current exchange threw away
};
