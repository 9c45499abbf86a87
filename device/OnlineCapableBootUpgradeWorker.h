#pragma once

#include "common/BoolResult.h"
#include "device/BootUpgradeWorker.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <atomic>

class QNetworkAccessManager;

// The resolved image of an upgrade: the downloaded bytes (QByteArray) or a local path (QString);
// an invalid source on failure.
struct FirmwareSource
{
    bool ok = false;
    QVariant source;
    QString displayName;
    QString message;
};

// Outcome of one blocking GET: the body on success, else an error text.
struct HttpGetResult
{
    QByteArray body;
    QString error;
};

// The upgrade worker the main window starts: the image comes from a local file (sourceType
// "file", source = path) or, for firmware, from the provisioning service (sourceType "online",
// source = version). Everything about the source is settled, and a firmware image parsed, before
// the device is touched; a downloaded image stays in memory.
class OnlineCapableBootUpgradeWorker : public BootUpgradeWorker
{
    Q_OBJECT

public:
    OnlineCapableBootUpgradeWorker(DeviceProtocolClient *client, const QVariant &source, const QString &kind,
                                   const QString &sourceType, const QString &sourceName, QObject *parent = nullptr);

    // Limit of each download request as a whole, in milliseconds (20000); tests shorten it.
    void setRequestTimeoutMs(int ms) { requestLimitMs = ms; }
    int requestTimeoutMs() const { return requestLimitMs; }

    // Fetch only: the thread resolves the source (downloads an online image) and checks it, keeps
    // the outcome for fetchedSource() and ends without touching the device or emitting
    // resultReady. So an image that cannot be had is known before anything is asked or sent.
    void setFetchOnly(bool on) { fetchOnly = on; }
    // Read once the thread has finished.
    FirmwareSource fetchedSource() const { return fetched; }
    // An image fetched and checked before: the upgrade uses it and downloads nothing.
    void setResolvedSource(const FirmwareSource &resolved) { preset = resolved; }
    // Stops a fetch from any thread: the request in progress is aborted at once (not at its
    // limit), nothing further is downloaded or checked, and the fetch ends as failed.
    void requestStop();
    bool stopRequested() const { return stopping.load(); }

protected:
    void run() override;

    FirmwareSource resolveFirmwareSource();
    FirmwareSource downloadOnlineFirmware();
    // One GET, bounded by the request limit as a whole; a body above maxBytes (announced or
    // received) is refused.
    HttpGetResult httpGetBlocking(QNetworkAccessManager &manager, const QString &url, qint64 maxBytes);
    BoolResult validateFirmwareData(const QVariant &source, const QString &displayName);
    // Resolves and checks the source; a failure's message is the user's text.
    FirmwareSource fetchAndCheck();

private:
    QVariant source;
    QString sourceType;
    QString sourceName;
    int requestLimitMs = 20000;
    bool fetchOnly = false;
    FirmwareSource fetched;
    FirmwareSource preset;
    std::atomic<bool> stopping{false};
};
