#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Holder of at most one serial-port lock file; destroying or releasing it unlocks
// (and so removes) the file.
class PortLock
{
public:
    PortLock();
    ~PortLock();
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;
    PortLock(PortLock &&) noexcept;
    PortLock &operator=(PortLock &&) noexcept;

    bool isHeld() const;
    void release();

    std::unique_ptr<QLockFile> file;
};

// Takes the lock file of portName without waiting. False only when another holder has it;
// holderOut then names it ("%1 (PID %2)", or "其他程序"). When no lock file can be made for
// any other reason the port may still be used: true, with nothing held. Any thread.
bool acquirePortLock(PortLock &lock, const QString &portName, QString *holderOut);

// The system temporary directory + "/zor-serial-" + the port name made safe + ".lock".
// Different spellings of one device (ttyUSB0, /dev/ttyUSB0, a symlink to it) share one path.
QString lockFilePath(const QString &portName);

// The holder named by a lock file that could not be taken.
QString lockHolderText(const QLockFile &lockFile);

// The name used for the lock: symlinks resolved, a leading /dev/ dropped for devices
// directly under /dev; names of ports that do not exist stay as they are.
QString canonicalPortName(const QString &portName);
