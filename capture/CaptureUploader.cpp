#include "capture/CaptureUploader.h"

#include "capture/CollectorSettings.h"
#include "common/AddressText.h"
#include "common/HttpsRequest.h"
#include "common/Logger.h"
#include "common/ReplySizeLimit.h"
#include "common/RequestSecrets.h"

#include <QFile>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

constexpr int kRetryStepMs = 1500;
constexpr int kRetryMaxDelayMs = 6000;
constexpr int kBodyExcerptBytes = 512;
// The collector answers with a small JSON object; a larger reply is cut off.
constexpr qint64 kMaxReplyBytes = 64 * 1024;

// A file name inside a quoted header parameter: quotes and line breaks are percent-encoded the
// way browsers do it, so no name can end the parameter or the header early.
QByteArray quotedFileName(const QString &name)
{
    QByteArray out = name.toUtf8();
    out.replace('"', "%22");
    out.replace('\r', "%0D");
    out.replace('\n', "%0A");
    return out;
}

QHttpPart filePart(const QByteArray &contentType, const QByteArray &name, const QString &fileName)
{
    QHttpPart part;
    part.setRawHeader("Content-Type", contentType);
    part.setRawHeader("Content-Disposition",
                      "form-data; name=\"" + name + "\"; filename=\"" + quotedFileName(fileName) + "\"");
    return part;
}

QString fileNameOr(const QString &path, const QString &fallback)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? fallback : name;
}

void logLine(LogLevel level, const QString &text)
{
    Logger::instance().log(level, text);
}

} // namespace

CaptureUploader::CaptureUploader(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<capture_uploader::UploadResult>("capture_uploader::UploadResult");
    networkManager = new QNetworkAccessManager(this);
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &CaptureUploader::startAttempt);
    idleTimer = new QTimer(this);
    idleTimer->setSingleShot(true);
    connect(idleTimer, &QTimer::timeout, this, &CaptureUploader::checkIdle);
    clock = [] { return QDeadlineTimer::current().deadline(); };
}

CaptureUploader::~CaptureUploader()
{
    cancelled = true;
    retryTimer->stop();
    idleTimer->stop();
    if (reply) {
        QObject::disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
}

void CaptureUploader::setIdleTimeoutMs(int ms)
{
    idleLimitMs = std::max(1, ms);
}

void CaptureUploader::setClock(Clock now)
{
    clock = std::move(now);
}

void CaptureUploader::upload(const QByteArray &metaBytes, const QString &csv, const QString &lut)
{
    if (reply || retryTimer->isActive()) {
        logLine(LogLevel::Warning, QStringLiteral("CaptureUploader: upload() called while busy, ignoring"));
        return;
    }
    meta = metaBytes;
    csvPath = csv;
    lutPath = lut;
    cancelled = false;
    timedOut = false;
    attempt = 1;
    maxAttempts = collectorUploadRetries() + 1;
    startAttempt();
}

void CaptureUploader::cancel()
{
    cancelled = true;
    const bool retryPending = retryTimer->isActive();
    retryTimer->stop();
    if (reply) {
        // The abort completes the reply at once; onReplyFinished reports it without a retry.
        reply->abort();
        return;
    }
    if (retryPending)
        finish(false, QString(), QStringLiteral("已取消"), 0);
}

void CaptureUploader::startAttempt()
{
    if (cancelled)
        return;

    auto *csv = new QFile(csvPath);
    if (!csv->open(QIODevice::ReadOnly)) {
        const QString message = QStringLiteral("无法读取 CSV 文件: %1 (%2)").arg(csvPath, csv->errorString());
        delete csv;
        finish(false, QString(), message, 0);
        return;
    }
    csvFile = csv;
    if (!lutPath.isEmpty()) {
        auto *lut = new QFile(lutPath);
        if (!lut->open(QIODevice::ReadOnly)) {
            const QString message = QStringLiteral("无法读取 LUT 文件: %1 (%2)").arg(lutPath, lut->errorString());
            delete lut;
            delete csvFile;
            csvFile = nullptr;
            finish(false, QString(), message, 0);
            return;
        }
        lutFile = lut;
    }

    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart metaPart = filePart("application/json", "meta", QStringLiteral("meta.json"));
    metaPart.setBody(meta);
    form->append(metaPart);
    QHttpPart framesPart = filePart("text/csv", "frames", fileNameOr(csvPath, QStringLiteral("frames.csv")));
    framesPart.setBodyDevice(csvFile);
    csvFile->setParent(form);
    form->append(framesPart);
    if (lutFile) {
        QHttpPart lutPart = filePart("application/octet-stream", "lut", fileNameOr(lutPath, QStringLiteral("lut.hex")));
        lutPart.setBodyDevice(lutFile);
        lutFile->setParent(form);
        form->append(lutPart);
    }

    const QString base = collectorBaseUrl();
    const QString address = base + QStringLiteral("/v1/captures");
    QNetworkRequest request(QUrl(address, QUrl::TolerantMode));
    const QByteArray token = collectorToken();
    applyAuthHeaders(request, token);
    applyTls(request, base);

    logLine(LogLevel::Info, QStringLiteral("CaptureUploader: POST %1 (csv=%2, meta=%3 B, attempt %4/%5)")
                                .arg(addressWithoutUserInfo(address), csvPath, QString::number(meta.size()),
                                     QString::number(attempt), QString::number(maxAttempts)));
    // Over plain http the token was withheld (and warned about) above.
    const QString tokenState = !request.hasRawHeader("Authorization") ? QStringLiteral("withheld")
                               : request.rawHeader("Authorization").startsWith("Basic ")
                                   ? QStringLiteral("replaced by the address's Basic credentials")
                               : token.isEmpty() ? QStringLiteral("empty")
                                                 : QStringLiteral("set");
    logLine(LogLevel::Debug, QStringLiteral("CaptureUploader: bearer token %1").arg(tokenState));

    timedOut = false;
    reply = networkManager->post(request, form);
    form->setParent(reply);
    multiPart = form;
    new ReplySizeLimit(reply, kMaxReplyBytes);
    connect(reply, &QNetworkReply::uploadProgress, this, &CaptureUploader::onUploadProgress);
    connect(reply, &QNetworkReply::downloadProgress, this, &CaptureUploader::noteActivity);
    connect(reply, &QNetworkReply::finished, this, &CaptureUploader::onReplyFinished);
    lastActivityMs = clock();
    idleTimer->start(idleLimitMs);
}

void CaptureUploader::onUploadProgress(qlonglong sent, qlonglong total)
{
    noteActivity();
    emit progress(sent, total);
}

void CaptureUploader::noteActivity()
{
    if (reply)
        lastActivityMs = clock();
}

void CaptureUploader::checkIdle()
{
    if (!reply)
        return;
    const qint64 idle = clock() - lastActivityMs;
    if (idle < idleLimitMs) {
        idleTimer->start(int(std::min<qint64>(idleLimitMs, idleLimitMs - idle)));
        return;
    }
    timedOut = true;
    logLine(LogLevel::Warning,
            QStringLiteral("CaptureUploader: no data moved for %1 ms, aborting attempt %2/%3")
                .arg(QString::number(idleLimitMs), QString::number(attempt), QString::number(maxAttempts)));
    reply->abort();
}

int CaptureUploader::retryDelayMs(int failedAttempt)
{
    return std::min(std::max(1, failedAttempt) * kRetryStepMs, kRetryMaxDelayMs);
}

bool CaptureUploader::isRetryable(int httpStatus, QNetworkReply::NetworkError error)
{
    if (httpStatus >= 400 && httpStatus <= 499)
        return false;
    if (httpStatus >= 500)
        return true;
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        return false;
    default:
        return true;
    }
}

void CaptureUploader::onReplyFinished()
{
    if (!reply)
        return;
    idleTimer->stop();
    QNetworkReply *done = reply;
    const int status = done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QNetworkReply::NetworkError error = done->error();
    // The network layer's text quotes the address, which may carry user information; a body may
    // echo the request with its credentials and token.
    const RequestSecrets secrets(done->request());
    QString errorText = secrets.clean(done->errorString());
    if (const ReplySizeLimit *sizeLimit = done->findChild<ReplySizeLimit *>(); sizeLimit && sizeLimit->exceeded())
        errorText = sizeLimit->message();
    const QByteArray body = done->isOpen() ? done->readAll() : QByteArray();
    if (timedOut) {
        error = QNetworkReply::TimeoutError;
        errorText = QStringLiteral("上传超时：%1 ms 内没有数据往来").arg(idleLimitMs);
        timedOut = false;
    }
    QObject::disconnect(done, nullptr, this, nullptr);
    done->deleteLater(); // takes the form and both files with it
    reply = nullptr;
    multiPart = nullptr;
    csvFile = nullptr;
    lutFile = nullptr;

    if (error == QNetworkReply::NoError && status >= 200 && status <= 299) {
        QString captureId;
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (doc.isObject())
            captureId = doc.object().value(QStringLiteral("capture_id")).toString();
        // The identifier is the server's text, shown and logged: one holding a secret is withheld.
        if (secrets.holdsSecret(captureId))
            captureId = RequestSecrets::withheldNote();
        logLine(LogLevel::Info, QStringLiteral("CaptureUploader ok: capture_id=%1, status=%2, attempt=%3/%4")
                                    .arg(captureId, QString::number(status), QString::number(attempt),
                                         QString::number(maxAttempts)));
        finish(true, captureId, QString(), status);
        return;
    }

    QString message = error != QNetworkReply::NoError
                          ? QStringLiteral("网络错误: %1 (HTTP %2)").arg(errorText, QString::number(status))
                          : QStringLiteral("HTTP %1").arg(status);
    if (!body.isEmpty())
        message += QStringLiteral(" — %1").arg(secrets.bodyExcerpt(body, kBodyExcerptBytes));

    if (!cancelled && isRetryable(status, error) && attempt < maxAttempts) {
        const int delay = retryDelayMs(attempt);
        logLine(LogLevel::Warning, QStringLiteral("CaptureUploader attempt %1/%2 failed (%3); retry in %4 ms")
                                       .arg(QString::number(attempt), QString::number(maxAttempts), message,
                                            QString::number(delay)));
        ++attempt;
        const QString reason = error != QNetworkReply::NoError ? errorText : QStringLiteral("HTTP %1").arg(status);
        // The timer runs before the signal goes out, so a receiver that cancels or uploads
        // again already finds the uploader waiting.
        retryTimer->start(delay);
        emit retrying(attempt, maxAttempts, delay, reason);
        return;
    }

    if (attempt > 1)
        message += QStringLiteral(" [已重试 %1 次]").arg(attempt - 1);
    logLine(LogLevel::Warning, QStringLiteral("CaptureUploader failed (attempt %1/%2): %3")
                                   .arg(QString::number(attempt), QString::number(maxAttempts), message));
    finish(false, QString(), message, status);
}

void CaptureUploader::finish(bool ok, const QString &captureId, const QString &message, int httpStatus)
{
    capture_uploader::UploadResult result;
    result.ok = ok;
    result.captureId = captureId;
    result.message = message;
    result.httpStatus = httpStatus;
    emit finished(result);
}
