#include "app/SingleInstanceGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

SingleInstanceGuard::SingleInstanceGuard(const QString &key)
    : path(lockFilePath(key))
{
}

SingleInstanceGuard::~SingleInstanceGuard()
{
#ifdef Q_OS_UNIX
    // The file stays: removing it would let a copy that opened it just before lock a file that
    // is no longer the one every later copy opens.
    if (fd >= 0)
        ::close(fd);
#endif
}

QString SingleInstanceGuard::lockFilePath(const QString &key)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return QDir(runtime).filePath(key + QStringLiteral(".lock"));
#ifdef Q_OS_UNIX
    // The temporary folder is shared by every user: each has a file of its own there.
    return QDir(QDir::tempPath()).filePath(QStringLiteral("%1-%2.lock").arg(key).arg(::getuid()));
#else
    return QDir(QDir::tempPath()).filePath(key + QStringLiteral(".lock"));
#endif
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire()
{
#ifdef Q_OS_UNIX
    if (fd >= 0)
        return Outcome::Acquired;
    // Not inherited by a program this one starts (the lock would outlive this copy); never
    // through a link planted in a shared folder.
    const int opened = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (opened < 0)
        return Outcome::CreateFailed;
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(opened);
        return error == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::CreateFailed;
    }
    fd = opened;
    return Outcome::Acquired;
#else
    // Elsewhere a lock file whose holder no longer runs counts as stale and is taken over.
    if (fileLock)
        return Outcome::Acquired;
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        fileLock = std::move(lock);
        return Outcome::Acquired;
    }
    return lock->error() == QLockFile::LockFailedError ? Outcome::AlreadyRunning : Outcome::CreateFailed;
#endif
}
