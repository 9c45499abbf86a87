// The download half of OnlineCapableBootUpgradeWorker: firmware metadata and image from the
// provisioning service, each request waited for in a local event loop on the worker's thread.

#include "device/OnlineCapableBootUpgradeWorker.h"

#include "common/AddressText.h"
#include "common/HttpsRequest.h"
#include "common/Logger.h"
#include "common/NetworkErrorText.h"
#include "common/ReplySizeLimit.h"
#include "common/RequestSecrets.h"
#include "common/ServiceSettings.h"
#include "device/FirmwareMeta.h"
#include "device/HexImage.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const QString kProduct = QStringLiteral("zor_user");

// The metadata is a small JSON object; the image can be no larger than the flat span a HEX image
// may cover.
constexpr qint64 kMaxMetadataBytes = 64 * 1024;
constexpr qint64 kMaxImageBytes = kMaxFlatImageSpan;

// A usable digest: exactly 64 hexadecimal digits, either case.
bool isSha256Hex(const QString &value)
{
    static const QRegularExpression hex(QStringLiteral("\\A[0-9A-Fa-f]{64}\\z"));
    return hex.match(value).hasMatch();
}

void logLine(LogLevel level, const QString &text)
{
    Logger::instance().log(level, text);
}

FirmwareSource failed(const QString &message)
{
    return FirmwareSource{false, QVariant(), QString(), message};
}

} // namespace

HttpGetResult OnlineCapableBootUpgradeWorker::httpGetBlocking(QNetworkAccessManager &manager, const QString &url,
                                                               qint64 maxBytes)
{
    QNetworkRequest request{QUrl(url)};
    applyProvisioningAuth(request);
    QNetworkReply *reply = manager.get(request);
    const ReplySizeLimit *sizeLimit = new ReplySizeLimit(reply, maxBytes);

    // The limit bounds the whole request, not the silence between chunks of it: a body that
    // keeps trickling in ends at the limit too.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(requestLimitMs);
    if (!reply->isFinished())
        loop.exec();

    HttpGetResult result;
    if (stopRequested()) {
        reply->abort();
        reply->deleteLater();
        result.error = QStringLiteral("下载已停止");
        return result;
    }
    if (!timer.isActive()) {
        reply->abort();
        reply->deleteLater();
        result.error = QStringLiteral("超时");
        return result;
    }
    timer.stop();
    if (sizeLimit->exceeded()) {
        result.error = sizeLimit->message();
        reply->deleteLater();
        return result;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The network layer's text quotes the address, which may carry user information; a body may
    // echo the request with its credentials and token.
    const RequestSecrets secrets(request);
    if (reply->error() != QNetworkReply::NoError) {
        // The user reads the failure in Chinese; the network layer's own text, which may name
        // the address and quote the server, goes to the log only, cleaned.
        logLine(LogLevel::Warning, QStringLiteral("[online_upgrade] request failed: HTTP %1: %2")
                                       .arg(QString::number(status), secrets.clean(reply->errorString())));
        // The status is named only when it is the server's refusal: without one (the connection
        // failed or ended early) or with a success status there is no HTTP error to name.
        const QString what = networkErrorText(reply->error(), status);
        const bool refusal = status != 0 && (status < 200 || status > 299);
        result.error = refusal ? QStringLiteral("HTTP %1: %2").arg(QString::number(status), what) : what;
        reply->deleteLater();
        return result;
    }
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (status < 200 || status > 299) {
        // The server's own words (English as often as not) go to the log; the user reads what the
        // status means.
        logLine(LogLevel::Warning, QStringLiteral("[online_upgrade] request answered HTTP %1: %2")
                                       .arg(QString::number(status), secrets.bodyExcerpt(body, 200)));
        // The same words the other requests use for a status (a redirect is never followed).
        QString what = networkErrorText(QNetworkReply::NoError, status);
        if (what.isEmpty())
            what = QStringLiteral("服务器应答状态异常");
        result.error = QStringLiteral("HTTP %1: %2").arg(QString::number(status), what);
        return result;
    }
    result.body = body;
    return result;
}

FirmwareSource OnlineCapableBootUpgradeWorker::downloadOnlineFirmware()
{
    const QString version = source.toString().trimmed();
    if (version.isEmpty()) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] empty version, refuse"));
        return failed(QStringLiteral("未选择固件版本"));
    }
    const QString base = provisioningBaseUrl();
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(version));
    const QString imageUrl = QStringLiteral("%1/v1/dev/firmware/%2/%3").arg(base, kProduct, encoded);
    const QString metaUrl = imageUrl + QStringLiteral("/meta");
    logLine(LogLevel::Info, QStringLiteral("[online_upgrade] product=%1 version=%2 base=%3")
                                .arg(kProduct, version, addressWithoutUserInfo(base)));

    // Created on this thread; both requests use it, and it goes with this function.
    std::unique_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager);

    emit statusChanged(QStringLiteral("正在获取固件元数据..."));
    const HttpGetResult meta = httpGetBlocking(*manager, metaUrl, kMaxMetadataBytes);
    if (!meta.error.isEmpty()) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] meta fetch failed: %1").arg(meta.error));
        return failed(QStringLiteral("获取固件元数据失败：%1").arg(meta.error));
    }
    const FirmwareMeta parsed = parseFirmwareMeta(meta.body);
    if (!parsed.ok) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] meta JSON parse failed: %1").arg(parsed.parseError));
        return failed(QStringLiteral("元数据解析失败：%1").arg(parsed.parseError));
    }
    const QString expected = parsed.sha256;
    // The file name and the digest are the server's text, shown and logged: one holding a secret
    // of the request is withheld (a name keeps its ".hex", the parser's hint).
    const RequestSecrets secrets(QUrl(metaUrl), QByteArrayLiteral("Bearer ") + provisioningToken());
    QString filename = parsed.filename;
    if (secrets.holdsSecret(filename)) {
        logLine(LogLevel::Warning, QStringLiteral("[online_upgrade] meta filename withheld: it holds a credential"));
        filename = QStringLiteral("zor_user_%1%2")
                       .arg(version, filename.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive) ? QStringLiteral(".hex")
                                                                                                  : QStringLiteral(".bin"));
    }
    const QString shownDigest = secrets.holdsSecret(expected) ? RequestSecrets::withheldNote() : expected;
    const qint64 size = parsed.size;
    logLine(LogLevel::Debug, QStringLiteral("[online_upgrade] meta: filename=%1 size=%2 sha=%3")
                                 .arg(filename, QString::number(size), shownDigest.left(16)));
    // The service always sends the digest: a reply without a usable one comes from a broken or
    // foreign peer, and its image is never written into the sensor.
    if (!isSha256Hex(expected)) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] meta carries no valid sha256, refuse"));
        return failed(QStringLiteral("固件元数据缺少有效的 SHA256"));
    }

    emit statusChanged(QStringLiteral("正在下载固件 (%1)...").arg(version));
    const HttpGetResult image = httpGetBlocking(*manager, imageUrl, kMaxImageBytes);
    if (!image.error.isEmpty()) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] binary fetch failed: %1").arg(image.error));
        return failed(QStringLiteral("下载固件失败：%1").arg(image.error));
    }
    if (image.body.isEmpty())
        return failed(QStringLiteral("固件内容为空"));

    const QString actual =
        QString::fromLatin1(QCryptographicHash::hash(image.body, QCryptographicHash::Sha256).toHex());
    if (actual != expected) {
        logLine(LogLevel::Error,
                QStringLiteral("[online_upgrade] sha256 mismatch: expected=%1 actual=%2").arg(shownDigest, actual));
        return failed(
            QStringLiteral("固件 SHA256 校验失败（应为 %1…，实际为 %2…）").arg(shownDigest.left(16), actual.left(16)));
    }

    const QString name = filename.isEmpty() ? QStringLiteral("zor_user_%1.bin").arg(version) : filename;
    logLine(LogLevel::Info,
            QStringLiteral("[online_upgrade] downloaded ok: name=%1 bytes=%2").arg(name, QString::number(image.body.size())));
    emit statusChanged(QStringLiteral("下载完成，准备升级..."));
    return FirmwareSource{true, QVariant(image.body), name, QString()};
}
