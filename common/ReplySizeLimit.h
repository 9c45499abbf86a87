#pragma once

#include <QObject>

class QNetworkReply;

// Keeps one network reply below a size: aborts it as soon as its announced Content-Length, or
// failing that the bytes received so far, exceed the limit, so that an oversized or endless body
// never piles up in memory. Lives as a child of the reply and must be created on the reply's
// thread right after the request was sent. Its owner reads the body only once the reply has
// finished.
class ReplySizeLimit : public QObject
{
    Q_OBJECT

public:
    ReplySizeLimit(QNetworkReply *reply, qint64 maxBytes);

    // The reply was aborted because of its size.
    bool exceeded() const { return tooLarge; }
    qint64 limit() const { return maxBytes; }

    // The message for the user: "回复超过 %1 字节上限".
    QString message() const;

private:
    void check();

    QNetworkReply *reply;
    qint64 maxBytes;
    bool tooLarge = false;
};
