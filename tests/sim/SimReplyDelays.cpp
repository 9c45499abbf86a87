/*
 * Builds reply-delay functions for SimState. simScriptedDelays counts requests per kind and looks
 * up a fixed delay for the n-th request of each kind. simInstallRandomLine installs three
 * callbacks that share state: replyDelay draws and stores whether the request is lost or damaged,
 * and replyLost and replyDamaged report what the last replyDelay call drew.
 */
#include "sim/SimReplyDelays.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <memory>

int simRequestKind(int code, int word)
{
    // A read of register 0x0010 has kind 0x030010; sub-command 0xB003 of function 0x42 has kind
    // 0x42B003.
    return (code << 16) | (word & 0xFFFF);
}

int simRequestKind(const SimRequest &request)
{
    // A request too short to carry bytes 2-3 falls into the kind with word 0.
    if (request.bytes.size() < 4)
        return simRequestKind(request.code, 0);
    return simRequestKind(request.code, (quint8(request.bytes.at(2)) << 8) | quint8(request.bytes.at(3)));
}

std::function<int(const SimRequest &)> simScriptedDelays(const SimDelaySchedule &schedule)
{
    auto seen = std::make_shared<QHash<int, int>>(); // requests per kind so far (simulator thread)
    return [schedule, seen](const SimRequest &request) {
        const int kind = simRequestKind(request);
        // The post-increment makes the first request of a kind use entry 0.
        const int n = (*seen)[kind]++;
        return schedule.value(kind).value(n, 0);
    };
}

void simInstallRandomLine(SimState &state, const SimRandomLine &line, const std::shared_ptr<SimRandomLineCounts> &counts)
{
    // One generator for both draws, in the order of the requests: a run is repeated by its seed.
    auto random = std::make_shared<QRandomGenerator>(line.seed);
    auto lost = std::make_shared<bool>(false); // the last request's draws (simulator thread)
    auto damaged = std::make_shared<bool>(false);
    state.replyDelay = [line, counts, random, lost, damaged](const SimRequest &r) {
        ++counts->answers;
        *damaged = false;
        // A limit of 0 or less is raised to 1 ms.
        const int limit = qMax(1, line.replyLimitMs(r));
        *lost = random->generateDouble() < line.lostShare;
        if (*lost) {
            ++counts->lost;
            return 0;
        }
        if (random->generateDouble() >= line.lateShare)
            return random->bounded(limit * 4 / 5 + 1);
        // limits is measured in reply limits: with the defaults 1.0 to 2.5, a limit of 500 gives
        // 500..1250 ms.
        const double limits = line.earliestLate + (line.latestLate - line.earliestLate) * random->generateDouble();
        ++counts->late;
        if (limits > counts->farLimits)
            ++counts->farLate;
        // Drawn only when asked for, so that a seed without damaged replies runs as it did.
        *damaged = line.damagedShare > 0 && random->generateDouble() < line.damagedShare;
        counts->damaged += *damaged ? 1 : 0;
        QElapsedTimer clock;
        clock.start();
        const qint64 now = clock.msecsSinceReference();
        const qint64 leaves = now + qint64(limit * limits);
        const qint64 heldUntil = counts->heldUntilMs.load();
        // Only the part beyond the current held span is added: held until 1000, now 800, leaving
        // at 1200 adds 200. This keeps heldMs a union of overlapping spans.
        if (leaves > heldUntil) {
            counts->heldMs += leaves - qMax(now, heldUntil);
            counts->heldUntilMs = leaves;
        }
        return int(limit * limits);
    };
    state.replyLost = [lost](const SimRequest &) { return *lost; };
    state.replyDamaged = [damaged](const SimRequest &) { return *damaged; };
}
