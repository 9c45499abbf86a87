#include "common/ReplySizeLimit.h"

#include <QNetworkReply>
#include <QNetworkRequest>

ReplySizeLimit::ReplySizeLimit(QNetworkReply *reply, qint64 maxBytes)
    : QObject(reply), reply(reply), maxBytes(maxBytes)
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplySizeLimit::check);
    connect(reply, &QNetworkReply::readyRead, this, &ReplySizeLimit::check);
    check();
}

QString ReplySizeLimit::message() const
{
    return QStringLiteral("回复超过 %1 字节上限").arg(maxBytes);
}

void ReplySizeLimit::check()
{
    if (tooLarge || reply->isFinished())
        return;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // Nobody reads the body before the reply has finished, so what is buffered is what came in.
    const bool over = (announced.isValid() && announced.toLongLong() > maxBytes) || reply->bytesAvailable() > maxBytes;
    if (!over)
        return;
    tooLarge = true;
    reply->abort();
}
