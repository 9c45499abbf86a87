#include "device/PortLock.h"

#include "common/Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

PortLock::PortLock() = default;

PortLock::PortLock(PortLock &&) noexcept = default;
PortLock &PortLock::operator=(PortLock &&) noexcept = default;

PortLock::~PortLock()
{
    release();
}

bool PortLock::isHeld() const
{
    return file != nullptr;
}

void PortLock::release()
{
    if (file) {
        file->unlock();
        file.reset();
    }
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
        const QString name = app.isEmpty() ? QStringLiteral("其他程序") : app;
        return QStringLiteral("%1 (PID %2)").arg(name).arg(pid);
    }
    return QStringLiteral("其他程序");
}

bool acquirePortLock(PortLock &lock, const QString &portName, QString *holderOut)
{
    lock.release();
    if (QDir::tempPath().isEmpty()) {
        // Qt gives no temporary directory when TMPDIR names a missing folder.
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
}
