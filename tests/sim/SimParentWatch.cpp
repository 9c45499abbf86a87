#include "sim/SimParentWatch.h"

#include <QString>
#include <QtGlobal>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

bool endWithParent()
{
    bool ok = false;
    const qint64 parent = qEnvironmentVariable("ZOR_SIM_PARENT_PID").toLongLong(&ok);
    if (!ok || parent <= 0)
        return true;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;
    // The parent may have ended before the request took effect: then no signal ever comes.
    return qint64(::getppid()) == parent;
}
