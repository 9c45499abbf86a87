#pragma once

#include "gauge/TgReading.h"

#include <QHash>
#include <QList>
#include <QSet>

// Streamed readings of one sensor waiting for the partner frame of the other sensor, keyed by
// frame number (the 16 bits of a push frame).
//
// What may wait is measured in time, so that a link thread of the other sensor that lags behind
// (a busy machine) costs no pair: a reading waits until the sensor's newest reading is kWaitUs
// younger, and at most kMaxWaiting readings wait (2.7 s at the fastest period of 333 µs). Older
// readings leave unpaired, oldest first, and their numbers are remembered as lost, so that a
// partner that still comes is known to belong to a frame already counted. A lost number is
// forgotten once the other sensor's stream has passed it (its partner can no longer come), and
// at most kMaxLost numbers are kept: half the 16-bit number space, so that a number never stands
// for two frames, and 10.9 s of frames at the fastest period. A partner that comes later than
// kWaitUs + 10.9 s after its frame was sent is taken for a new loss.
//
// Whether a reading that leaves unpaired is a lost pair is decided by frame numbers, not by when
// a reading was parsed: a frame is lost only when the other sensor's stream covers it. That is
// known from the streams themselves, whatever the time into the acquisition: a reading is
// covered unless it is one of the readings this sensor sent before the other stream's first
// frame (`beforeOther`, filled only until this stream reaches that frame, so only in the first
// moments). Frame numbers are compared with each other only where they are close in time (a
// stream's newest frames against the other stream's first one, a waiting reading against the
// other stream's newest), never against the start of the acquisition, which the 16-bit numbers
// leave behind every 21.8 s at the fastest period.
//
// Where a stream ends decides what it covers at the end. A stream whose stop was confirmed
// covers up to its last frame: what the other sensor sends after that (it missed the stop and
// streams on) has no partner to lose, however long it waits. A stream that had fallen silent
// when the stop was sent (nothing parsed for kSilentUs, or kLagFrames behind the other's
// numbers) and never reached after it the frame the other had reached then (a sensor that
// stopped streaming before the stop, not a link thread that was held), one whose line went
// away (its link closed by itself), and one that had fallen silent when the acquisition ended
// without a stop, are taken to run on: every frame of the other sensor up to that one's own
// end is a lost pair, as the frames that left unpaired while the acquisition ran.
//
// A reading counted while its number lay beyond the other stream's newest (that stream's link
// lagging by more than kWaitUs) is counted on trust: once that stream ends before the number,
// the count is taken back, so the final count is exact whatever the lag at the stop.
//
// A stream whose frame counter started again no longer says which frames were lost: `restarted`
// is set, and the count is not known from then on. Each step of a stream's numbers is weighed for
// what it can mean, and where two meanings fit the other sensor's stream decides, or nothing:
//  - a step back, or a repeat, is a restart;
//  - a step of at most kContinueFrames continues the stream (held bytes come first);
//  - frames lost on the line: the leap needs its time, at the shortest period, since the previous
//    reading (or, while a held stream is released, since its last reading before the line fell
//    silent: the held frames are parsed late, the new ones after them are not). A previous
//    reading parsed live may itself have been stamped late, by up to kMaxLeap frames; one parsed
//    behind a backlog of its link (`framesQueuedAfter`) may have been sent any time before;
//  - a counter that started again lands on one of the lowest numbers (0 to kContinueFrames) at
//    once, or anywhere after a silence of the line (kSilenceUs with nothing parsed): the first
//    number after a start need not be 0;
//  - the new frames of a stall (a USB-serial converter whose buffer overflowed during a bus stall
//    keeps its oldest bytes, drops the middle and releases what it kept together with the new
//    frames), as far as the link saw its line silent, or the leap lands in step with the other's
//    live stream; on the lowest numbers a restart fits as well.
// Only a loss (or a stall) fits: the stream follows on. Only a restart fits: restarted. Both fit:
// the other sensor's stream decides, at `fresh` readings only (the newest its link had read, so
// that a link thread parsing a backlog late does not count): the distance of the two streams'
// numbers, carried to the same moment at the measured frame period, taken as the median of
// kLagSamples measures after the step against the median before it. The same distance (within
// kLagFrames, or kTightFrames on the lowest numbers, where a restart can land in step only by
// chance) means frames were lost; another means a restart. Above the lowest numbers a single
// fresh comparison in step (within kLagFrames plus what the moments' distance allows) suffices.
// Until then the step is in doubt, at most kWaitUs: the count is said unknown meanwhile, and for
// good once the doubt runs out or the stream ends in it.
// A loss whose time the previous reading bounds without leeway, and which does not follow a
// silence, is taken at once, also onto the lowest numbers.
// The gap between two parsed readings is the line's silence only as far as the link saw it: a
// link thread held by the machine parses late what the line sent in time, and a line silence
// (a restart) may lie hidden within such a hold. Where the link reports what it saw (`quietUs`),
// the new frames behind held bytes are a stall's only when the link saw the line silent before
// the held bytes came, or they land in step with the other sensor's live stream.
struct TgFrameBuffer
{
    static constexpr qint64 kWaitUs = 2000000;
    static constexpr int kMaxWaiting = 8192;
    static constexpr int kMaxLost = 32768;
    // A stream whose newest reading is this much older than the stop, or than the other's newest
    // as the links are closed, has fallen silent; so has one whose newest number is more than
    // kLagFrames behind the other's when the stop is sent (two live links lag by a few frames).
    static constexpr qint64 kSilentUs = 500000;
    static constexpr int kLagFrames = 64;
    // The shortest frame period, and the leap beyond what the time since the last reading allows
    // at that period that is taken for a restart of the counter (a held link thread parses
    // many frames at once, and frames may be lost on the line).
    static constexpr qint64 kMinPeriodUs = 333;
    static constexpr int kMaxLeap = 1024;
    // A gap between two readings of a stream this long is a silence of its line; a held stream
    // that is released has caught up with the new frames behind the held ones, in step with the
    // other's live stream, or at the latest kWaitUs after its last silence.
    static constexpr qint64 kSilenceUs = 50000;
    static constexpr int kContinueFrames = 64;
    // In step on the lowest numbers: the distance of the streams the same as before within this.
    // The distance is measured at fresh readings at most kLagApartUs apart.
    static constexpr int kTightFrames = 2;
    static constexpr qint64 kLagApartUs = 5000;

    enum class End {
        Confirmed, // its stop was confirmed
        LineLost,  // its link closed by itself
        Dropped,   // the acquisition ended without a stop (the window closed the links)
    };

    QHash<quint32, TgReading> byFrame;
    QList<quint32> order; // first-insertion order; a number may outlive its reading here
    QSet<quint32> lost;   // numbers whose reading left unpaired
    QList<quint32> lostOrder; // those numbers in the order they were lost; may outlive them
    // This sensor's stream since the start: whether it began, its first and its newest number.
    bool streaming = false;
    quint32 firstFrame = 0;
    quint32 newestFrame = 0;
    qint64 newestUs = 0; // time stamp of the newest reading
    // The stream has ended; when `endless`, it is taken to run on to the other's end.
    bool ended = false;
    bool endless = false;
    // The stop was sent (first time): whether this stream had fallen silent then, and the
    // other's newest frame then, which a stream that was only late reaches after the stop.
    bool stopMarked = false;
    bool silentAtStop = false;
    bool otherStreamingAtStop = false;
    quint32 otherAtStop = 0;
    // This stream's newest frame lies beyond the end of the other's (ended, not endless) stream.
    bool pastOtherEnd = false;
    bool restarted = false;
    // A held stream is being released: its last reading before the line fell silent, whose time
    // stamp was taken when it was sent (give or take the line's latency), and until when the
    // release may go on.
    bool releasing = false;
    quint32 heldFromFrame = 0;
    qint64 heldFromUs = 0;
    qint64 releaseUntilUs = 0;
    // The silence that held it: a longer one within the release is no second hold of the same.
    qint64 heldSilenceUs = 0;
    // The link saw its line silent before the held bytes came out (a stall of the line, not only
    // of its thread).
    bool heldSeen = false;
    // This stream's newest number less the other's, last seen while both were live.
    int lagToOther = 0;
    // The newest reading that was the newest its link had read (nothing queued behind it): the
    // stream's number at about that moment, whatever the machine did to the link thread before.
    bool freshValid = false;
    quint32 freshFrame = 0;
    qint64 freshUs = 0;
    // The newest reading was parsed behind a backlog: it may have been sent long before.
    bool newestBehind = false;
    // This stream's number less the other's at two fresh readings at most kLagApartUs apart, and
    // how far apart they were: the last kLagSamples of them, of which the median counts (a fresh
    // reading just before its line fell silent, read late, is older than it looks).
    static constexpr int kLagSamples = 9;
    // Measures are taken at least this far apart, so that one burst of a busy machine does not
    // make the median.
    static constexpr qint64 kLagSampleGapUs = 20000;
    qint64 lastLagSampleUs = 0;
    // The stream's frame period as measured between its fresh readings, over at least
    // kPeriodSpanUs (0 until then): the frames two moments lie apart, where kMinPeriodUs would
    // allow three times too many at 1000 frames per second.
    static constexpr qint64 kPeriodSpanUs = 500000;
    bool periodAnchored = false;
    qint64 periodFromUs = 0;
    qint64 periodFromFrames = 0;
    qint64 framesSeen = 0; // steps of the stream's numbers since its first reading
    qint64 periodUs = 0;
    struct LagSample
    {
        int lag;
        qint64 apartUs;
    };
    QList<LagSample> lagSamples;
    // The same measure taken since a step in doubt: once there are kLagSamples of them, their
    // median against the one before decides.
    QList<LagSample> doubtSamples;
    bool freshLagKnown = false;
    int freshLag = 0;
    qint64 freshLagApartUs = 0;
    // A step that a loss and a restart both fit waits for the other stream to vouch for it: since
    // when, and whether it landed on the lowest numbers.
    bool doubtful = false;
    bool doubtTight = false;
    qint64 doubtSinceUs = 0;
    // Numbers counted while beyond the other stream's newest; they leave once it passes them.
    QList<quint32> countedAhead;
    // This stream has reached the other stream's first frame: every reading from here on has a
    // partner frame in the other stream.
    bool reachedOther = false;
    // Numbers of waiting readings sent before the other stream's first frame (or while it had not
    // begun): they have no partner to lose.
    QSet<quint32> beforeOther;

    void insert(quint32 frameNo, const TgReading &reading);
    bool take(quint32 frameNo, TgReading *out);
    // Notes a stream reading of this sensor. When it is the stream's first, returns how many
    // readings of the other buffer that already left unpaired are now known lost (the stream
    // covers their numbers); 0 otherwise.
    // stampUs < 0: the reading's time is not known (no check of a leap in the numbers).
    // quietUs: how long the link saw the line deliver nothing right before this reading (see
    // TgReading::lineQuietUs); < 0: not known, a gap between readings is taken for the line's.
    // framesQueuedAfter: complete frames the link held behind this one when it parsed it (see
    // TgReading); < 0: not known, the reading is taken for the newest its link had.
    int noteStream(quint32 frameNo, TgFrameBuffer &other, qint64 stampUs = -1, qint64 quietUs = -1,
                   int framesQueuedAfter = -1);
    // The count is not known: the counter started again, or a step waits for the other stream.
    bool countUnknown() const { return restarted || doubtful; }
    // The stream is over: a step still in doubt is taken for a restart.
    void settleDoubt();
    // Ages the buffer against the time stamp of the sensor's newest reading; returns how many
    // readings left unpaired whose number the other sensor's stream covers.
    int expire(qint64 newestUs, TgFrameBuffer &other);
    // The stop is being sent to the sensors, at nowUs (the readings' clock).
    void stopSent(const TgFrameBuffer &other, qint64 nowUs);
    // This stream is over (once; later calls change nothing). Returns the change to the count:
    // minus the other's readings counted beyond this stream's end.
    int end(End how, TgFrameBuffer &other);
    // Both streams are over: every waiting reading leaves; returns how many of them the other
    // sensor's stream covered, from its first number up to its end.
    int settle(const TgFrameBuffer &other);
    // The other sensor's stream has ended and frameNo (just noted) found no partner in it:
    // returns 1 when that stream covered frameNo (its partner was sent and never came whole,
    // or that stream is taken to run on), else 0.
    int endUnpaired(quint32 frameNo, const TgFrameBuffer &other) const;
    // True, forgetting the number, when the reading of frameNo left this buffer unpaired.
    bool takeLost(quint32 frameNo);
    // The other sensor's stream reached frameNo: lost numbers before it can no longer be asked for.
    void forgetLostBefore(quint32 frameNo);
    void reset();

private:
    // Whether the other stream covers the waiting reading of frameNo (not one of beforeOther).
    bool covers(quint32 frameNo, const TgFrameBuffer &other) const;
    // The other stream began with firstOther: from this stream's newest readings back to that
    // frame, the waiting ones are covered; returns how many readings that already left are.
    int otherBegan(quint32 firstOther);
    void remember(quint32 frameNo);
    // What the step to the reading of frameNo at stampUs can mean (see above); updates the
    // release of a held stream.
    enum class Step { Follows, Doubtful, Restart };
    Step followsOn(quint32 frameNo, qint64 stampUs, qint64 quietUs, const TgFrameBuffer &other);
    // Whether this stream's and the other's fresh readings, less than a silence apart, lie as far
    // apart as before within kLagFrames plus what the moments' distance allows.
    bool freshInStep(const TgFrameBuffer &other) const;
    // A doubt of this stream, weighed again against the other's stream at stampUs.
    void weighDoubt(const TgFrameBuffer &other, qint64 stampUs);
    // A new measure of how far this stream lies from the other.
    void addLagSample(int lag, qint64 apartUs);
    // This stream's number less the other's at their fresh readings, carried to the same moment at
    // the measured period (as measured: no period yet).
    int freshDistance(const TgFrameBuffer &other) const;
    // How many frames either stream may move on in apartUs (at the shorter of the measured
    // periods, less a tenth; at the shortest period while none is measured).
    qint64 framesWithin(qint64 apartUs, const TgFrameBuffer &other) const;
    // Whether frameNo at stampUs is in step with the other stream's newest frame, parsed less than
    // a silence apart from it: as far apart as the two live streams were before.
    bool inStepWith(quint32 frameNo, qint64 stampUs, const TgFrameBuffer &other) const;
};
