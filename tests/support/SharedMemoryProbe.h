#pragma once

#include <QString>

#include <sys/types.h>

// Looks at the System V segment behind a QSharedMemory key without attaching to it (attaching
// and detaching would remove a left-over segment). Uses the current TMPDIR, like QSharedMemory.
struct SharedMemoryState
{
    bool exists = false;
    int attached = 0;      // processes attached now
    pid_t lastPid = 0;     // process of the last attach or detach
};

SharedMemoryState sharedMemoryState(const QString &key);

// Removes the System V semaphores that QSharedMemory left for the key files in dir.
void removeSharedMemorySemaphores(const QString &dir);
