#include "app/SingleInstanceGuard.h"

#include <QFile>

#if defined(Q_OS_UNIX) && !defined(QT_POSIX_IPC)
#include <sys/ipc.h>
#include <sys/shm.h>
#define ZOR_SYSV_SHM 1
#endif

SingleInstanceGuard::SingleInstanceGuard(const QString &key)
    : memory(key)
{
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire()
{
    if (memory.attach(QSharedMemory::ReadWrite)) {
        if (!attachedSegmentIsStale()) {
            memory.detach();
            return Outcome::AlreadyRunning;
        }
        // The last detach of a segment removes it, so the create below starts afresh.
        memory.detach();
    }
    if (!memory.create(1, QSharedMemory::ReadWrite))
        return Outcome::CreateFailed;
    return Outcome::Acquired;
}

// True when this process is the only one attached: the copy that made the segment has ended
// without releasing it. A segment whose attach count cannot be read counts as held.
bool SingleInstanceGuard::attachedSegmentIsStale()
{
#ifdef ZOR_SYSV_SHM
    // QSharedMemory names its System V segment by ftok() of its native key file with the id 'Q'.
    const key_t key = ::ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = ::shmget(key, 0, 0);
    if (id == -1)
        return false;
    struct shmid_ds info;
    if (::shmctl(id, IPC_STAT, &info) == -1)
        return false;
    return info.shm_nattch == 1;
#else
    // Elsewhere (Windows) the system removes a segment with its last process.
    return false;
#endif
}
