#include "sim/SimReplyDelays.h"

#include <memory>

int simRequestKind(int code, int word)
{
    return (code << 16) | (word & 0xFFFF);
}

int simRequestKind(const SimRequest &request)
{
    if (request.bytes.size() < 4)
        return simRequestKind(request.code, 0);
    return simRequestKind(request.code, (quint8(request.bytes.at(2)) << 8) | quint8(request.bytes.at(3)));
}

std::function<int(const SimRequest &)> simScriptedDelays(const SimDelaySchedule &schedule)
{
    auto seen = std::make_shared<QHash<int, int>>(); // requests per kind so far (simulator thread)
    return [schedule, seen](const SimRequest &request) {
        const int kind = simRequestKind(request);
        const int n = (*seen)[kind]++;
        return schedule.value(kind).value(n, 0);
    };
}
