/*
 * Turns a failed request into a fixed Chinese message for the user. networkErrorText asks
 * httpStatusText first and uses networkLayerText only when that returns an empty string. Neither
 * helper quotes the request or the reply, so each result is a constant text or, for an unlisted
 * network error, its numeric code.
 */
#include "common/NetworkErrorText.h"

namespace {

// Listed codes get their own text, and other codes are grouped by range. For example, 302 gives
// the redirect text, 418 the generic 4xx text, 600 the invalid-status text, and 200 an empty
// string, which leaves the choice to the network layer.
QString httpStatusText(int status)
{
    switch (status) {
    case 400: return QStringLiteral("请求无效");
    case 401: return QStringLiteral("未授权（访问令牌缺失或无效）");
    case 403: return QStringLiteral("服务器拒绝访问");
    case 404: return QStringLiteral("服务器上没有该资源");
    case 408: return QStringLiteral("服务器等待请求超时");
    case 429: return QStringLiteral("请求过于频繁，请稍后再试");
    case 500: return QStringLiteral("服务器内部错误");
    case 502: return QStringLiteral("网关错误");
    case 503: return QStringLiteral("服务暂时不可用");
    case 504: return QStringLiteral("网关超时");
    default: break;
    }
    // The range checks come after the switch, so listed codes such as 404 or 503 keep their
    // specific texts.
    if (status >= 300 && status <= 399)
        return QStringLiteral("服务器要求重定向（不跟随重定向）");
    // A status of 0 or below means no status arrived and falls through to the empty result. Any
    // positive status outside 200..599, such as 150 or 600, is called invalid.
    if (status > 0 && (status < 200 || status > 599))
        return QStringLiteral("服务器应答状态无效");
    if (status >= 500 && status <= 599)
        return QStringLiteral("服务器错误");
    if (status >= 400 && status <= 499)
        return QStringLiteral("请求被服务器拒绝");
    // Only 2xx and non-positive statuses reach this point.
    return QString();
}

QString networkLayerText(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("服务器拒绝连接");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("服务器提前关闭了连接");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("找不到服务器（域名无法解析）");
    case QNetworkReply::TimeoutError: return QStringLiteral("连接超时");
    case QNetworkReply::OperationCanceledError: return QStringLiteral("请求已中止");
    case QNetworkReply::SslHandshakeFailedError: return QStringLiteral("安全连接失败（服务器证书无效或不受信任）");
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError: return QStringLiteral("网络暂时不可用");
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError: return QStringLiteral("服务器重定向无效");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError: return QStringLiteral("代理服务器错误");
    case QNetworkReply::AuthenticationRequiredError: return QStringLiteral("服务器要求身份验证");
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure: return QStringLiteral("服务器应答不符合协议");
    default: break;
    }
    // Errors not listed above, including NoError, show the enum's integer value in the message.
    return QStringLiteral("网络错误（代码 %1）").arg(int(error));
}

} // namespace

QString networkErrorText(QNetworkReply::NetworkError error, int httpStatus)
{
    const QString status = httpStatusText(httpStatus);
    // A status text wins even when error is also set. For example, a 404 with a content-not-found
    // error gives the status text.
    return status.isEmpty() ? networkLayerText(error) : status;
}
