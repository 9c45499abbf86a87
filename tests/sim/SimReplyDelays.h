#pragma once

#include "sim/SimTypes.h"

#include <QHash>
#include <QVector>

#include <functional>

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
