#pragma once

#include "common/BoolResult.h"
#include "device/BootloaderResults.h"

#include <QString>
#include <QThread>

#include <functional>

class DeviceProtocolClient;

// Carries out one firmware or LUT upgrade on a thread of its own: brings the sensor into its
// bootloader, has the image transferred, brings the sensor back to its user program. One worker
// per upgrade: construct, connect, start(). resultReady is emitted exactly once, with the code
// "success", "transfer_fail", "jump_loader_fail" or "jump_user_fail".
//
// kind "firmware" (exact, case-sensitive) selects the firmware flow; any other value the LUT flow.
class BootUpgradeWorker : public QThread
{
    Q_OBJECT

public:
    BootUpgradeWorker(DeviceProtocolClient *client, const QString &filePath, const QString &kind,
                      QObject *parent = nullptr);
    ~BootUpgradeWorker() override;

    // The image file checked as its transfer will read it, before the sensor is touched: a file
    // that cannot be sent must not leave the sensor waiting in its bootloader. The message is the
    // one the transfer would give.
    static BoolResult checkFirmwareFile(const QString &path);
    static BoolResult checkLutFile(const QString &path);

signals:
    void statusChanged(QString status);
    void progressChanged(int progress);
    void busyModeChanged(bool busy);
    void resultReady(QString resultCode, QString message);

protected:
    void run() override;

    // The steps; each runs on the worker's thread, emits its own status texts and never raises.
    BoolResult checkInLoader(int timeoutMs, int attempts);
    LoaderResult bootloaderHandshake(int timeoutMs, int attempts, double retryDelaySec);
    BoolResult jumpToLoaderIfNeeded();
    BoolResult waitForLoader();
    LoaderResult prepareLoaderSessionForFirmware();
    LoaderResult recoverLoaderSession();
    LoaderResult waitRestartToLoader(double delaySec, int reopenAttempts, double reopenRetryDelaySec,
                                     int handshakeTimeoutMs, int handshakeAttempts, double handshakeRetryDelaySec);
    BoolResult jumpToUserWithRetry(int frameNo);

    // Callbacks for the transfers: they run on the serial thread and only emit signals.
    std::function<void(int)> progressCallback();
    std::function<void(const QString &)> statusCallback();

    DeviceProtocolClient *client;
    QString filePath;
    QString kind;
};
