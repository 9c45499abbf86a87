/*
 * Reads the System V shared-memory status behind a QSharedMemory key through shmctl without
 * attaching, and deletes semaphores whose key files match QSharedMemory's naming. Both derive the
 * IPC key with ftok on a key file and the project id 'Q'.
 */
#include "support/SharedMemoryProbe.h"

#include <QDir>
#include <QFile>
#include <QSharedMemory>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

SharedMemoryState sharedMemoryState(const QString &key)
{
    SharedMemoryState state;
    const QSharedMemory memory(key);
    const key_t ipcKey = ::ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    // A missing key file makes ftok fail, and the state stays all default: no segment.
    if (ipcKey == -1)
        return state;
    const int id = ::shmget(ipcKey, 0, 0);
    struct shmid_ds info;
    if (id == -1 || ::shmctl(id, IPC_STAT, &info) == -1)
        return state;
    state.exists = true;
    state.attached = static_cast<int>(info.shm_nattch);
    state.lastPid = info.shm_lpid;
    return state;
}

void removeSharedMemorySemaphores(const QString &dir)
{
    const QStringList files = QDir(dir).entryList({QStringLiteral("qipc_systemsem_*")}, QDir::Files);
    for (const QString &name : files) {
        const key_t ipcKey = ::ftok(QFile::encodeName(QDir(dir).filePath(name)).constData(), 'Q');
        const int id = ipcKey == -1 ? -1 : ::semget(ipcKey, 0, 0);
        if (id != -1)
            ::semctl(id, 0, IPC_RMID);
    }
}
