#pragma once

#include "sim/SimState.h"
#include "sim/SimTypes.h"

#include <QHash>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

// Scripted reply delays for SimState::replyDelay.
//
// A request's kind is its function code with the 16-bit word in bytes 2-3 (the first register of a
// register read or write, the sub-command of function 0x42). The n-th request of a kind in the
// schedule (counted from 0) is answered schedule[kind][n] ms late; requests beyond its list and
// kinds not in the schedule at once.
using SimDelaySchedule = QHash<int, QVector<int>>;

int simRequestKind(int code, int word);
int simRequestKind(const SimRequest &request);
std::function<int(const SimRequest &)> simScriptedDelays(const SimDelaySchedule &schedule);

// Seeded random reply times and losses for a soak: each answer is on time (within 0.8 reply
// limits) or, with lateShare, late by earliestLate to latestLate reply limits; with lostShare it is
// lost instead. A late answer leaves damaged (its CRC fails) with damagedShare. replyLimitMs gives
// the limit the program uses for a request. Counts are kept for the test's report (simulator
// thread writes, read them once the run is over).
struct SimRandomLine
{
    quint32 seed = 1;
    double lateShare = 0.15;
    double earliestLate = 1.0;
    double latestLate = 2.5;
    double lostShare = 0.0;
    double damagedShare = 0.0;
    std::function<int(const SimRequest &)> replyLimitMs;
};
struct SimRandomLineCounts
{
    std::atomic<int> answers {0};
    std::atomic<int> late {0};
    std::atomic<int> lost {0};
    std::atomic<int> damaged {0};
    // Late by more than this many limits (set before the run).
    double farLimits = 3.0;
    std::atomic<int> farLate {0};
    // How long, in all, a late reply held back the line (every reply behind it waits): the union
    // of the spans from a late reply's request to its leaving; the last span ends at heldUntilMs
    // (QElapsedTimer::msecsSinceReference), which may be after the run.
    std::atomic<qint64> heldMs {0};
    std::atomic<qint64> heldUntilMs {0};
    // The part of heldMs before endMs (same clock).
    qint64 heldBefore(qint64 endMs) const { return heldMs.load() - qMax<qint64>(0, heldUntilMs.load() - endMs); }
};
void simInstallRandomLine(SimState &state, const SimRandomLine &line, const std::shared_ptr<SimRandomLineCounts> &counts);
