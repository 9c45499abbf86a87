#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <functional>

class QFile;
class QHttpMultiPart;
class QNetworkAccessManager;
class QTimer;

namespace capture_uploader {

// Outcome of one upload, carried by CaptureUploader::finished.
struct UploadResult
{
    bool ok = false;       // no network error and HTTP 200..299
    QString captureId;     // "capture_id" of the JSON reply; empty on failure or when absent
    QString message;       // text for the user on failure; empty on success
    int httpStatus = 0;    // status of the last reply; 0 when there was none
};

} // namespace capture_uploader

Q_DECLARE_METATYPE(capture_uploader::UploadResult)

// Sends one capture file to the data collector: a multipart HTTPS POST to
// collectorBaseUrl() + "/v1/captures" with the parts "meta" (meta.json), "frames" (the CSV) and,
// when a LUT path is given, "lut". Failed attempts that may succeed later (server errors,
// connection and TLS failures, time-outs) are retried after 1.5 s, 3 s, 4.5 s, then 6 s, up to
// ZOR_COLLECTOR_UPLOAD_RETRIES times. The files are streamed from disk and reopened for every
// attempt. Lives on the GUI thread; finished is emitted once per accepted upload().
class CaptureUploader : public QObject
{
    Q_OBJECT

public:
    explicit CaptureUploader(QObject *parent = nullptr);
    ~CaptureUploader() override;

    // Starts an upload unless one is in flight or waiting for its retry (then only a warning is
    // logged). A CSV or LUT file that cannot be opened ends the upload before this returns.
    void upload(const QByteArray &meta, const QString &csvPath, const QString &lutPath);
    // Stops the upload; a reply in flight is aborted and reported as a failure without retry,
    // a pending retry ends with "已取消".
    void cancel();

    // An attempt that neither sends nor receives a byte for this long is aborted and counted as
    // a time-out (retried like other connection failures). Default 60 s.
    void setIdleTimeoutMs(int ms);
    int idleTimeoutMs() const { return idleLimitMs; }

    // The clock the idle limit is measured by: milliseconds of a monotonic clock (the system's
    // by default). The idle timer only wakes the check (checkIdle) once the limit may have passed;
    // what counts is the time this clock shows since data last moved.
    using Clock = std::function<qint64()>;
    void setClock(Clock now);

    // The wait before the next attempt after attempt `failedAttempt` (counted from 1) failed:
    // 1.5 s more per attempt, at most 6 s.
    static int retryDelayMs(int failedAttempt);

signals:
    void progress(qlonglong bytesSent, qlonglong bytesTotal);
    void retrying(int attempt, int maxAttempts, int delayMs, QString reason);
    void finished(capture_uploader::UploadResult result);

private slots:
    void onUploadProgress(qlonglong sent, qlonglong total);
    void onReplyFinished();
    void startAttempt();
    // Aborts the attempt in flight when no data moved for the idle limit; otherwise waits again
    // for the rest of it.
    void checkIdle();

private:
    void finish(bool ok, const QString &captureId, const QString &message, int httpStatus);
    void noteActivity();
    static bool isRetryable(int httpStatus, QNetworkReply::NetworkError error);

    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *reply = nullptr;
    QHttpMultiPart *multiPart = nullptr;
    QFile *csvFile = nullptr;
    QFile *lutFile = nullptr;
    QTimer *retryTimer = nullptr;
    QByteArray meta;
    QString csvPath;
    QString lutPath;
    int attempt = 0;
    int maxAttempts = 3;
    bool cancelled = false;

    QTimer *idleTimer = nullptr;
    int idleLimitMs = 60000;
    bool timedOut = false;
    Clock clock;
    qint64 lastActivityMs = 0;
};
