#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

// A test certificate authority and a server certificate for 127.0.0.1 / localhost, made with the
// openssl command in a temporary folder.
class TestCertificates
{
public:
    TestCertificates();
    bool isValid() const { return valid; }
    QString errorString() const { return error; }
    QSslCertificate ca;
    QSslCertificate serverCert;
    QSslKey serverKey;

private:
    bool run(const QStringList &args);
    QTemporaryDir dir;
    bool valid = false;
    QString error;
};

// A small HTTPS server on 127.0.0.1 for tests: answers requests from a table of routes by exact
// path and records every request it received, with its body when it announces a Content-Length. Runs on the thread that created it (that
// thread's event loop must run while clients talk to it).
class TestHttpsServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Route
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        bool silent = false; // accept and read the request, never answer
        QByteArray raw; // when set, written as the whole answer instead of a built one
        // A status 200 body of this many bytes (-1: without end), made up while it is sent,
        // in chunks of streamChunk bytes every streamIntervalMs (0: as fast as the client reads).
        qint64 streamBytes = 0;
        int streamChunk = 64 * 1024;
        int streamIntervalMs = 0;
        qint64 announcedLength = -1; // Content-Length sent with a streamed body; -1: none
        bool echo = false; // the body is the request's head as received: request line and headers
        // When set, a request without Basic credentials is answered 401 with a Basic challenge
        // of this realm first.
        QByteArray basicRealm;
        // With echo: the credentials and request line the server got (and Basic credentials
        // decoded, after "credentials "), written in this encoding (see encodedEcho; the reason
        // encodings write it into the reason phrase instead of the body), into echoTemplate in
        // place of "%ECHO%" when it is set. A cut encoding goes into a template as a JSON string.
        QByteArray echoEncoding;
        QByteArray echoTemplate;
        // With a cut encoding and a template: the whole encoded echo, starting where a reader that
        // shows this many characters of it cuts where the encoding cuts (0: the cut echo).
        int echoShownChars = 0;
    };
    struct Request
    {
        QByteArray method;
        QByteArray path; // as sent, percent-encoding kept
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body; // Content-Length bytes after the header
        QByteArray head; // request line and headers as received
    };

    TestHttpsServer(const QSslCertificate &cert, const QSslKey &key, QObject *parent = nullptr);
    // The same server speaking plain HTTP (no TLS), for the requests that must never carry a token.
    static TestHttpsServer *plainHttp(QObject *parent = nullptr);
    bool listenLocal();
    bool listenLocalIpv6(); // on ::1
    QString baseUrl() const; // "https://127.0.0.1:<port>", "http://..." for plain HTTP, "[::1]" on IPv6

    void setRoute(const QByteArray &path, const Route &route);
    static Route ok(const QByteArray &body, const QByteArray &type = "application/octet-stream");
    static Route status(int code, const QByteArray &body);
    static Route silent();
    static Route rawAnswer(const QByteArray &answer);
    static Route stream(qint64 bytes, qint64 announcedLength = -1, int chunk = 64 * 1024, int intervalMs = 0);
    // Answers with the status and the request's own head as body, the way a debugging or broken
    // server shows what it got; with a realm, asks for Basic credentials first.
    static Route echo(int code, const QByteArray &basicRealm = QByteArray());
    // The route of every path without one of its own (default: 404 "no such route").
    void setFallbackRoute(const Route &route);

    QList<Request> requests() const;

    // Reads each later connection slowly: at most `bytes` every `everyMs` ms, so that a large
    // request body trickles in with steady progress on the client's side. 0 reads at once.
    // With `pacedBytes` above 0 only that much of a connection is read slowly and the rest at
    // once, so that what the client has already handed to the system arrives without a pause
    // however slowly a busy machine runs the pace.
    void setReadPace(int bytes, int everyMs, qint64 pacedBytes = 0);
    // With a read pace set: while held, connections read nothing more (a collector that is slow
    // to take a request), until released.
    void setHeld(bool held);

protected:
    void incomingConnection(qintptr handle) override;

private:
    void serve(class QSslSocket *socket);
    void startStream(class QSslSocket *socket, const Route &route);
    bool plain = false;
    bool ipv6 = false;
    QSslCertificate cert;
    QSslKey key;
    QMap<QByteArray, Route> routes;
    Route fallback;
    int paceBytes = 0;
    int paceMs = 0;
    qint64 pacedLimit = 0;
    bool held = false;
    mutable QMutex mutex;
    QList<Request> seen;
};
