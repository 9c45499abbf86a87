#include "device/PortLock.h"

#include "common/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <QCoreApplication>

#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

PortLock::PortLock() = default;

PortLock::PortLock(PortLock &&other) noexcept
    : path(std::move(other.path)), fileFd(other.fileFd), deviceFd(other.deviceFd),
      fileWritable(other.fileWritable), libraryPath(std::move(other.libraryPath)),
      libraryContent(std::move(other.libraryContent)), file(std::move(other.file))
{
    other.fileFd = -1;
    other.deviceFd = -1;
}

PortLock &PortLock::operator=(PortLock &&other) noexcept
{
    if (this != &other) {
        release();
        path = std::move(other.path);
        fileFd = other.fileFd;
        deviceFd = other.deviceFd;
        fileWritable = other.fileWritable;
        libraryPath = std::move(other.libraryPath);
        libraryContent = std::move(other.libraryContent);
        file = std::move(other.file);
        other.fileFd = -1;
        other.deviceFd = -1;
    }
    return *this;
}

PortLock::~PortLock()
{
    release();
}

bool PortLock::isHeld() const
{
    return fileFd >= 0 || deviceFd >= 0 || file != nullptr;
}

#ifdef Q_OS_UNIX
namespace {

// True when the descriptor is open on the file that `path` names now.
bool stillAtPath(int fd, const QString &path)
{
    struct stat held;
    struct stat named;
    return ::fstat(fd, &held) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0
           && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace
#endif

void PortLock::release()
{
    // The port is closed by now: the library's file, if it was taken, is not put back.
    libraryPath.clear();
    libraryContent.clear();
#ifdef Q_OS_UNIX
    if (fileFd >= 0) {
        // Removed while still locked, and only while it is the file at the path: a program that
        // opened it meanwhile finds, once it has the lock, that the path names another file (or
        // none) and starts again. Another user's file in the sticky temporary folder cannot be
        // removed: it is emptied instead, so that it names no holder.
        if (stillAtPath(fileFd, path) && ::unlink(QFile::encodeName(path).constData()) != 0 && fileWritable) {
            if (::ftruncate(fileFd, 0) != 0) {
                // Left as it is: its holder is found not to run.
            }
        }
        ::close(fileFd);
        fileFd = -1;
    }
    if (deviceFd >= 0) {
        ::close(deviceFd);
        deviceFd = -1;
    }
#endif
    if (file) {
        file->unlock();
        file.reset();
    }
}

void PortLock::takeLibraryLockFile(const QString &portName)
{
    giveBackLibraryLockFile();
#ifdef Q_OS_UNIX
    // The library names the file after the port's place below /dev, '/' written as '_', in the
    // first of the usual lock folders it may use.
    QString name = portName.startsWith(QLatin1Char('/')) ? portName : QStringLiteral("/dev/") + portName;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QByteArray own = QByteArray::number(qint64(::getpid()));
    QStringList folders = {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
                           QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                           QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"), QDir::tempPath()};
    for (const QString &folder : folders) {
        QFile file(folder + QStringLiteral("/LCK..") + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.read(4096);
        file.close();
        if (content.left(content.indexOf('\n')) != own)
            continue;
        if (file.remove()) {
            libraryPath = file.fileName();
            libraryContent = content;
        }
        return;
    }
#else
    Q_UNUSED(portName)
#endif
}

void PortLock::giveBackLibraryLockFile()
{
#ifdef Q_OS_UNIX
    if (libraryPath.isEmpty())
        return;
    const int fd = ::open(QFile::encodeName(libraryPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        qint64 written = 0;
        while (written < libraryContent.size()) {
            const ssize_t n = ::write(fd, libraryContent.constData() + written, size_t(libraryContent.size() - written));
            if (n <= 0)
                break;
            written += n;
        }
        ::close(fd);
    }
    libraryPath.clear();
    libraryContent.clear();
#endif
}

QString canonicalPortName(const QString &portName)
{
#ifdef Q_OS_UNIX
    if (portName.isEmpty())
        return portName;
    const QString devPrefix = QStringLiteral("/dev/");
    auto stripDev = [&devPrefix](const QString &path) {
        if (path.startsWith(devPrefix) && !path.mid(devPrefix.size()).contains(QLatin1Char('/')))
            return path.mid(devPrefix.size());
        return path;
    };
    // The serial port looks a bare name up below /dev.
    const QString location = portName.startsWith(QLatin1Char('/')) ? portName : devPrefix + portName;
    const QString resolved = QFileInfo(location).canonicalFilePath();
    if (!resolved.isEmpty())
        return stripDev(resolved);
    // No such device (yet): only the spelling can be normalised.
    return portName.startsWith(QLatin1Char('/')) ? stripDev(QDir::cleanPath(portName)) : portName;
#else
    return portName;
#endif
}

QString lockFilePath(const QString &portName)
{
    const QString name = canonicalPortName(portName);
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool asciiAlnum = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        if (asciiAlnum || (u >= 0x80 && c.isLetterOrNumber()))
            safe.append(c);
        else
            safe.append(QLatin1Char('_'));
    }
    return QDir::tempPath() + QStringLiteral("/zor-serial-") + safe.toUpper() + QStringLiteral(".lock");
}

QString lockHolderText(const QLockFile &lockFile)
{
    qint64 pid = 0;
    QString host;
    QString app;
    if (lockFile.getLockInfo(&pid, &host, &app) && pid > 0) {
#ifdef Q_OS_UNIX
        // A file left behind by a holder that has ended names no one.
        if (host == QSysInfo::machineHostName() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return QStringLiteral("其他程序");
#endif
        const QString name = app.isEmpty() ? QStringLiteral("其他程序") : app;
        return QStringLiteral("%1 (PID %2)").arg(name).arg(pid);
    }
    return QStringLiteral("其他程序");
}

#ifdef Q_OS_UNIX
namespace {

enum class Taken { Yes, Busy, Unavailable };

// The content QLockFile writes, so that any reader of the convention names this holder: process
// id, process name, host name, machine id and boot id, a line each.
QByteArray holderInfo()
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString name = exe.isEmpty() ? QCoreApplication::applicationName() : QFileInfo(exe).fileName();
    return QByteArray::number(qint64(::getpid())) + '\n' + name.toUtf8() + '\n'
           + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
           + QSysInfo::bootUniqueId() + '\n';
}

// Opens the lock file for writing where it may, else for reading (a lock needs no more), making
// it when it is missing: made writable for every user whatever the umask, since whoever comes
// after a holder that ended must be able to take it over where only the file's owner may remove
// it. An existing file is opened without O_CREAT, which the system refuses on another user's file
// in a sticky folder (fs.protected_regular). Never through a symbolic link.
int openLockFile(const QByteArray &path, bool *writable)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            *writable = true;
            return fd;
        }
        if (errno == EACCES || errno == EPERM) {
            *writable = false;
            return ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (errno != ENOENT)
            return -1;
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (::fchmod(fd, 0666) != 0) {
                // Kept with the umask's mode: this user may still lock and remove it.
            }
            *writable = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Made by another program just now: opened again.
    }
    return -1;
}

// Locks the lock file at `path` without waiting. Busy when another holder has it; Unavailable
// when it cannot be opened or locked for any other reason.
Taken lockTheFile(const QString &path, int *fdOut, bool *writableOut)
{
    const QByteArray encoded = QFile::encodeName(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool writable = false;
        const int fd = openLockFile(encoded, &writable);
        if (fd < 0)
            return Taken::Unavailable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Taken::Busy : Taken::Unavailable;
        }
        if (!stillAtPath(fd, path)) {
            // Its holder removed it on release after this program had opened it: the next one
            // is made or opened afresh.
            ::close(fd);
            continue;
        }
        if (writable) {
            const QByteArray info = holderInfo();
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, info.constData(), size_t(info.size()), 0) != info.size()) {
                // The lock holds all the same; only the holder's name is missing.
            }
        }
        *fdOut = fd;
        *writableOut = writable;
        return Taken::Yes;
    }
    return Taken::Unavailable;
}

// Locks the device node of a terminal port without waiting: Busy when another holder has it
// locked, or has opened it for itself alone (TIOCEXCL, which the serial port sets while it is
// open); Unavailable when the port is no terminal device or cannot be opened (missing, no
// permission), which the port's own open then reports. Opened without becoming the controlling
// terminal and without waiting for a carrier.
Taken lockTheDevice(const QString &portName, int *fdOut)
{
    const QString location = portName.startsWith(QLatin1Char('/')) ? portName : QStringLiteral("/dev/") + portName;
    const int fd = ::open(QFile::encodeName(location).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? Taken::Busy : Taken::Unavailable;
    if (!::isatty(fd)) {
        ::close(fd);
        return Taken::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Taken::Busy : Taken::Unavailable;
    }
    *fdOut = fd;
    return Taken::Yes;
}

} // namespace
#endif

bool acquirePortLock(PortLock &lock, const QString &portName, QString *holderOut)
{
    lock.release();
#ifdef Q_OS_UNIX
    Taken fileTaken = Taken::Unavailable;
    if (QDir::tempPath().isEmpty()) {
        // Qt gives no temporary directory when TMPDIR names a missing folder.
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("port lock unavailable, no temporary directory, opening without lock file port=%1")
                                   .arg(portName));
    } else {
        const QString path = lockFilePath(portName);
        int fd = -1;
        bool writable = false;
        fileTaken = lockTheFile(path, &fd, &writable);
        if (fileTaken == Taken::Busy) {
            if (holderOut)
                *holderOut = lockHolderText(QLockFile(path));
            return false;
        }
        if (fileTaken == Taken::Yes) {
            lock.path = path;
            lock.fileFd = fd;
            lock.fileWritable = writable;
        } else {
            // No lock file can be opened here (permissions, a full disk, a folder in its place):
            // the device node's lock alone guards the port.
            Logger::instance().log(LogLevel::Warning,
                                   QStringLiteral("port lock file unavailable port=%1 path=%2 error=%3")
                                       .arg(portName, path, QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    int deviceFd = -1;
    if (lockTheDevice(portName, &deviceFd) == Taken::Busy) {
        // Held by a program that could not lock the file, or that locks only the device.
        if (holderOut)
            *holderOut = fileTaken == Taken::Unavailable && !QDir::tempPath().isEmpty()
                             ? lockHolderText(QLockFile(lockFilePath(portName)))
                             : QStringLiteral("其他程序");
        lock.release();
        return false;
    }
    lock.deviceFd = deviceFd;
    return true;
#else
    if (QDir::tempPath().isEmpty()) {
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("port lock unavailable, no temporary directory, opening without lock port=%1")
                                   .arg(portName));
        return true;
    }
    const QString path = lockFilePath(portName);
    lock.file.reset(new QLockFile(path));
    if (lock.file->tryLock(0))
        return true;
    if (lock.file->error() == QLockFile::LockFailedError) {
        if (holderOut)
            *holderOut = lockHolderText(*lock.file);
        lock.file.reset();
        return false;
    }
    // No lock file can be made here (permissions, a full disk): the port is used without one.
    Logger::instance().log(LogLevel::Warning,
                           QStringLiteral("port lock unavailable, opening without lock port=%1 path=%2 error=%3")
                               .arg(portName, path)
                               .arg(static_cast<int>(lock.file->error())));
    lock.file.reset();
    return true;
#endif
}
