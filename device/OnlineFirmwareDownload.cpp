// The download half of OnlineCapableBootUpgradeWorker: firmware metadata and image from the
// provisioning service, each request waited for in a local event loop on the worker's thread.

#include "device/OnlineCapableBootUpgradeWorker.h"

#include "common/HttpsRequest.h"
#include "common/Logger.h"
#include "common/ServiceSettings.h"
#include "device/FirmwareMeta.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const QString kProduct = QStringLiteral("zor_user");

void logLine(LogLevel level, const QString &text)
{
    Logger::instance().log(level, text);
}

FirmwareSource failed(const QString &message)
{
    return FirmwareSource{false, QVariant(), QString(), message};
}

} // namespace

HttpGetResult OnlineCapableBootUpgradeWorker::httpGetBlocking(QNetworkAccessManager &manager, const QString &url)
{
    QNetworkRequest request{QUrl(url)};
    applyProvisioningAuth(request);
    QNetworkReply *reply = manager.get(request);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(requestTimeoutMs);
    if (!reply->isFinished())
        loop.exec();

    HttpGetResult result;
    if (!timer.isActive()) {
        reply->abort();
        reply->deleteLater();
        result.error = QStringLiteral("超时");
        return result;
    }
    timer.stop();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        result.error = QStringLiteral("HTTP %1: %2").arg(QString::number(status), reply->errorString());
        reply->deleteLater();
        return result;
    }
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (status < 200 || status > 299) {
        result.error = QStringLiteral("HTTP %1: %2").arg(QString::number(status), QString::fromUtf8(body.left(200)));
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
    logLine(LogLevel::Info, QStringLiteral("[online_upgrade] product=%1 version=%2 base=%3").arg(kProduct, version, base));

    // Created on this thread; both requests use it, and it goes with this function.
    std::unique_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager);

    emit statusChanged(QStringLiteral("正在获取固件元数据..."));
    const HttpGetResult meta = httpGetBlocking(*manager, metaUrl);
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
    const QString filename = parsed.filename;
    const qint64 size = parsed.size;
    logLine(LogLevel::Debug, QStringLiteral("[online_upgrade] meta: filename=%1 size=%2 sha=%3")
                                 .arg(filename, QString::number(size), expected.left(16)));

    emit statusChanged(QStringLiteral("正在下载固件 (%1)...").arg(version));
    const HttpGetResult image = httpGetBlocking(*manager, imageUrl);
    if (!image.error.isEmpty()) {
        logLine(LogLevel::Error, QStringLiteral("[online_upgrade] binary fetch failed: %1").arg(image.error));
        return failed(QStringLiteral("下载固件失败：%1").arg(image.error));
    }
    if (image.body.isEmpty())
        return failed(QStringLiteral("固件内容为空"));

    if (!expected.isEmpty()) {
        const QString actual =
            QString::fromLatin1(QCryptographicHash::hash(image.body, QCryptographicHash::Sha256).toHex());
        if (actual != expected) {
            logLine(LogLevel::Error,
                    QStringLiteral("[online_upgrade] sha256 mismatch: expected=%1 actual=%2").arg(expected, actual));
            return failed(QStringLiteral("固件 SHA256 校验失败 (expected %1…, got %2…)")
                              .arg(expected.left(16), actual.left(16)));
        }
    } else {
        logLine(LogLevel::Warning, QStringLiteral("[online_upgrade] metadata carries no sha256, digest not checked"));
    }

    const QString name = filename.isEmpty() ? QStringLiteral("zor_user_%1.bin").arg(version) : filename;
    logLine(LogLevel::Info,
            QStringLiteral("[online_upgrade] downloaded ok: name=%1 bytes=%2").arg(name, QString::number(image.body.size())));
    emit statusChanged(QStringLiteral("下载完成，准备升级..."));
    return FirmwareSource{true, QVariant(image.body), name, QString()};
}
