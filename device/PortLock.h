#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Holder of at most one serial-port lock; destroying or releasing it lets the port go (and
// removes the lock file where this user may).
//
// On Unix the lock is the system's own lock (flock) on two things: the lock file in the shared
// temporary folder, and the device node itself when the port is a terminal device. The system lets
// go of both when the holder ends however it ends, so a lock whose holder no longer runs is free
// for the next one, whoever held it: the lock file is made writable for every user (its content,
// the holder's process id, name and host in the form QLockFile writes, is information only), and
// a file another user left behind in the sticky temporary folder, which only its owner may remove,
// is locked where it stands. The lock on the device node holds between every program that locks
// it so, also where the lock file cannot be opened at all. Elsewhere a QLockFile is held.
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

    // The serial port library takes a lock file of its own with the port ("LCK..<name>" in the
    // system's lock folder, which is sticky): left behind by a program ended by a signal, only its
    // owner could remove it, and it would refuse the port to every other user until a restart.
    // While this lock and the open port (opened for exclusive use) keep every other program off
    // the port, the library's file is not needed: takeLibraryLockFile removes it right after the
    // port opened, and giveBackLibraryLockFile puts it back just before the port closes, where the
    // library removes it itself. Both do nothing where the file is not this process's.
    void takeLibraryLockFile(const QString &portName);
    void giveBackLibraryLockFile();

private:
    friend bool acquirePortLock(PortLock &lock, const QString &portName, QString *holderOut);

    QString path;     // the lock file
    int fileFd = -1;  // Unix: the locked lock file (-1 when it could not be opened)
    int deviceFd = -1; // Unix: the locked device node (-1 when the port is no terminal device)
    bool fileWritable = false;
    QString libraryPath;        // the library's lock file, taken away while the port is open
    QByteArray libraryContent;  // what it held
    std::unique_ptr<QLockFile> file; // elsewhere
};

// Takes the lock of portName without waiting. False only when another holder has it; holderOut
// then names it ("%1 (PID %2)", or "其他程序"). When no lock can be taken for any other reason the
// port may still be used: true, with nothing held. Any thread.
bool acquirePortLock(PortLock &lock, const QString &portName, QString *holderOut);

// The system temporary directory + "/zor-serial-" + the port name made safe + ".lock".
// Different spellings of one device (ttyUSB0, /dev/ttyUSB0, a symlink to it) share one path.
QString lockFilePath(const QString &portName);

// The holder named by a lock file that could not be taken: "%1 (PID %2)" while that process
// runs, "其他程序" when the file names none, or one that has ended (its file was left behind and
// another holder, which could not write its own name there, has the port now).
QString lockHolderText(const QLockFile &lockFile);

// The name used for the lock: symlinks resolved, a leading /dev/ dropped for devices
// directly under /dev; names of ports that do not exist stay as they are.
QString canonicalPortName(const QString &portName);
