#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Only one copy of the program runs: the first copy holds an exclusive lock on a file named after
// a fixed key for as long as it lives; a later copy finds the lock taken and stops. The system
// releases the lock with the process that holds it, however that process ends (a crash or a
// SIGKILL included), so nothing a former copy left behind blocks a later start.
class SingleInstanceGuard
{
public:
    enum class Outcome { Acquired, AlreadyRunning, CreateFailed };

    explicit SingleInstanceGuard(const QString &key);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    // Takes the lock (Acquired), finds it held by another copy (AlreadyRunning), or cannot open
    // or lock the file (CreateFailed). Once acquired, further calls answer Acquired.
    Outcome acquire();

    // The lock file of a key: "<key>.lock" in the user's runtime folder (XDG_RUNTIME_DIR), or
    // "<key>-<user id>.lock" in the temporary folder where there is none.
    static QString lockFilePath(const QString &key);

private:
    QString path;
    int fd = -1;                         // Unix: the locked file
    std::unique_ptr<QLockFile> fileLock; // elsewhere
};
