#pragma once

#include <QSharedMemory>
#include <QString>

// Only one copy of the program runs: the first copy holds a one-byte shared-memory segment
// under a fixed key for as long as it lives; a later copy finds it and stops.
class SingleInstanceGuard
{
public:
    enum class Outcome { Acquired, AlreadyRunning, CreateFailed };

    explicit SingleInstanceGuard(const QString &key);

    // Attaches to the segment (another copy runs) or creates it. On Linux a segment outlives a
    // process that was killed; such a left-over, held by no live process, is removed first.
    Outcome acquire();

private:
    bool attachedSegmentIsStale();

    QSharedMemory memory;
};
