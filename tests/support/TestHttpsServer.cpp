/*
 * Makes throwaway certificates by running the openssl command, and serves HTTP or HTTPS on a
 * loopback port from a table of routes. incomingConnection wraps each accepted descriptor in a
 * QSslSocket, reads it either on readyRead or on a pacing timer, and starts the TLS handshake
 * unless plain. serve gathers bytes in a per-socket "buffer" property until a full head and body
 * arrive, records the request under the mutex, and writes the route's answer before closing.
 * Streamed routes hand the socket to startStream, whose timer writes the body chunk by chunk;
 * requests() copies the record under the same mutex.
 */
#include "support/TestHttpsServer.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>

#include "support/UserInfoCases.h"
#include <QMutexLocker>
#include <QProcess>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

TestCertificates::TestCertificates()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return;
    }
    const QString d = dir.path() + QLatin1Char('/');
    QFile ext(d + QStringLiteral("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return;
    ext.write("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    ext.close();
    valid = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Zor Test CA",
                 "-keyout", d + "ca.key", "-out", d + "ca.pem"})
            && run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "server.key",
                    "-out", d + "server.csr"})
            && run({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d + "ext.cnf", "-out", d + "server.pem"});
    if (!valid)
        return;
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    ca = QSslCertificate(read(d + "ca.pem"), QSsl::Pem);
    serverCert = QSslCertificate(read(d + "server.pem"), QSsl::Pem);
    serverKey = QSslKey(read(d + "server.key"), QSsl::Rsa, QSsl::Pem);
    // A file that exists but fails to parse gives a null certificate or key, so validity is
    // checked again after loading.
    valid = !ca.isNull() && !serverCert.isNull() && !serverKey.isNull();
    if (!valid)
        error = QStringLiteral("certificates unreadable");
}

bool TestCertificates::run(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // Output and errors are merged so the failure message carries openssl's own text; a command
    // that cannot start fails here too.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("openssl %1 failed: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// Until setFallbackRoute is called, unknown paths get 404 with a text/plain body.
TestHttpsServer::TestHttpsServer(const QSslCertificate &cert, const QSslKey &key, QObject *parent)
    : QTcpServer(parent), cert(cert), key(key), fallback(status(404, "no such route"))
{
}

TestHttpsServer *TestHttpsServer::plainHttp(QObject *parent)
{
    // The null certificate and key are never used: incomingConnection returns before setting them
    // when plain is set.
    auto *server = new TestHttpsServer(QSslCertificate(), QSslKey(), parent);
    server->plain = true;
    return server;
}

bool TestHttpsServer::listenLocal()
{
    return listen(QHostAddress::LocalHost, 0);
}

bool TestHttpsServer::listenLocalIpv6()
{
    ipv6 = true;
    return listen(QHostAddress::LocalHostIPv6, 0);
}

QString TestHttpsServer::baseUrl() const
{
    return QStringLiteral("%1://%2:%3").arg(plain ? "http" : "https", ipv6 ? "[::1]" : "127.0.0.1").arg(serverPort());
}

void TestHttpsServer::setRoute(const QByteArray &path, const Route &route)
{
    routes.insert(path, route);
}

TestHttpsServer::Route TestHttpsServer::ok(const QByteArray &body, const QByteArray &type)
{
    Route r;
    r.body = body;
    r.contentType = type;
    return r;
}

TestHttpsServer::Route TestHttpsServer::status(int code, const QByteArray &body)
{
    Route r;
    r.status = code;
    r.body = body;
    r.contentType = "text/plain";
    return r;
}

TestHttpsServer::Route TestHttpsServer::rawAnswer(const QByteArray &answer)
{
    Route r;
    r.raw = answer;
    return r;
}

TestHttpsServer::Route TestHttpsServer::stream(qint64 bytes, qint64 announcedLength, int chunk, int intervalMs)
{
    Route r;
    r.streamBytes = bytes;
    r.announcedLength = announcedLength;
    r.streamChunk = chunk;
    r.streamIntervalMs = intervalMs;
    return r;
}

TestHttpsServer::Route TestHttpsServer::echo(int code, const QByteArray &basicRealm)
{
    // Built on status, so the content type is text/plain and the body empty until serve fills it
    // from the request.
    Route r = status(code, QByteArray());
    r.echo = true;
    r.basicRealm = basicRealm;
    return r;
}

void TestHttpsServer::setFallbackRoute(const Route &route)
{
    fallback = route;
}

TestHttpsServer::Route TestHttpsServer::silent()
{
    Route r;
    r.silent = true;
    return r;
}

// Read when a connection is accepted, so it shapes only later connections; held alone is read at
// every tick.
void TestHttpsServer::setReadPace(int bytes, int everyMs, qint64 pacedBytes)
{
    paceBytes = bytes;
    paceMs = everyMs;
    pacedLimit = pacedBytes;
}

void TestHttpsServer::setHeld(bool on)
{
    held = on;
}

QList<TestHttpsServer::Request> TestHttpsServer::requests() const
{
    QMutexLocker lock(&mutex);
    return seen;
}

void TestHttpsServer::incomingConnection(qintptr handle)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // Limiting both Qt's read buffer and the system receive buffer to paceBytes makes the client's
    // writes back up, so its upload progress follows the timer instead of the network.
    if (paceBytes > 0) {
        socket->setReadBufferSize(paceBytes);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, paceBytes);
        auto *pace = new QTimer(socket);
        const qint64 limit = pacedLimit;
        // limit is copied so a later setReadPace leaves an open connection's pacing alone.
        connect(pace, &QTimer::timeout, this, [this, socket, pace, limit] {
            const qint64 available = socket->bytesAvailable();
            if (held || available <= 0)
                return;
            // The running count lives in a property of the socket and dies with it; e.g. limit
            // 1000 and 400 bytes per tick: 400, 800, then 1200, at which pacing stops.
            const qint64 read = socket->property("pacedRead").toLongLong() + available;
            socket->setProperty("pacedRead", read);
            if (limit > 0 && read >= limit) {
                // The paced part is over: the rest is read as it comes.
                pace->stop();
                // A read buffer size of 0 is unlimited, and readyRead now drives serve, so the
                // rest arrives without waiting for ticks.
                socket->setReadBufferSize(0);
                connect(socket, &QSslSocket::readyRead, this, [this, socket] { serve(socket); });
            }
            // Runs on the last paced tick as well, to consume the bytes that tick counted.
            serve(socket);
        });
        pace->start(paceMs);
    } else {
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { serve(socket); });
    }
    // The pacing and stream timers are children of the socket, so they go with it.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    if (plain)
        return;
    socket->setLocalCertificate(cert);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // No client certificate is asked for; any TLS error aborts the connection instead of going on.
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [socket](const QList<QSslError> &) { socket->abort(); });
    socket->startServerEncryption();
}

// Handles at most one request per call; bytes after it stay in the buffer property for the next
// readyRead or tick.
void TestHttpsServer::serve(QSslSocket *socket)
{
    // Taken out of the property first, so that a large body grows in place.
    QByteArray buffer = socket->property("buffer").toByteArray();
    socket->setProperty("buffer", QVariant());
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    // No blank line yet: the partial head is put back and the next call appends to it.
    if (end < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Request req;
    // Split on single spaces: "GET /a%20b HTTP/1.1" gives method GET and path /a%20b, encoding
    // kept.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i);
        const int colon = line.indexOf(':');
        // colon > 0 skips the request line's remains and lines without a name; a repeated header
        // keeps its last value, as insert overwrites.
        if (colon > 0)
            req.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // Wait for the whole body before the request counts as received.
    const int bodyLength = req.headers.value("content-length").toInt();
    if (buffer.size() - (end + 4) < bodyLength) {
        socket->setProperty("buffer", buffer);
        return;
    }
    req.body = buffer.mid(end + 4, bodyLength);
    req.head = buffer.left(end + 4);
    socket->setProperty("buffer", buffer.mid(end + 4 + bodyLength));
    {
        QMutexLocker lock(&mutex);
        seen.append(req);
    }
    // Lookup is by the exact path string, query included. route is a copy, so the echo code below
    // changes this answer's body and not the table.
    Route route = routes.value(req.path, fallback);
    // Only whether the Authorization header starts with "Basic " is checked, not the credentials
    // themselves.
    if (!route.basicRealm.isEmpty() && !req.headers.value("authorization").startsWith("Basic ")) {
        socket->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + route.basicRealm
                      + "\"\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    QByteArray reason;
    if (route.echo && !route.echoEncoding.isEmpty()) {
        // What such servers echo first: the credentials and the request line.
        // A server that decodes Basic credentials echoes them too, in UTF-8.
        const QByteArray authorization = req.headers.value("authorization");
        QByteArray seenText = "Authorization: " + authorization + " " + req.method + " " + req.path;
        if (authorization.startsWith("Basic ")) {
            // Some echo only what they decoded: then nothing but that form shows the secret.
            if (echoOnlyDecodedCredentials(route.echoEncoding))
                seenText = req.method + " " + req.path;
            // mid(6) skips "Basic "; the base64 rest decodes to the user:password text.
            seenText += " credentials " + QByteArray::fromBase64(authorization.mid(6));
        }
        if (echoedInReason(route.echoEncoding)) {
            reason = route.echoEncoding == "reason" ? encodedEcho(seenText, "percent") : seenText;
            route.body = "see reason";
        } else if (route.echoTemplate.isEmpty()) {
            route.body = encodedEcho(seenText, route.echoEncoding);
        } else {
            QByteArray echo = route.echoShownChars > 0 && echoCutInside(route.echoEncoding)
                                  ? echoShownUpTo(seenText, route.echoEncoding, route.echoShownChars)
                                  : encodedEcho(seenText, route.echoEncoding);
            if (echoCutInside(route.echoEncoding)) {
                // As a JSON string: the cut text as the server holds it, escapes and all.
                const QByteArray quoted = QJsonDocument(QJsonArray{QString::fromUtf8(echo)}).toJson(QJsonDocument::Compact);
                // The compact array reads ["..."], so two bytes off each end leave the escaped
                // string without brackets and quotes.
                echo = quoted.mid(2, quoted.size() - 4);
            }
            route.body = QByteArray(route.echoTemplate).replace("%ECHO%", echo);
        }
    } else if (route.echo) {
        route.body = req.head;
    }
    // The request is already recorded, so a test can check what was asked while the client waits.
    if (route.silent)
        return;
    if (route.streamBytes != 0) {
        startStream(socket, route);
        return;
    }
    if (!route.raw.isEmpty()) {
        socket->write(route.raw);
        socket->disconnectFromHost();
        return;
    }
    static const QMap<int, QByteArray> reasons = {{200, "OK"},           {201, "Created"},
                                                  {302, "Found"},        {400, "Bad Request"},
                                                  {401, "Unauthorized"}, {404, "Not Found"},
                                                  {500, "Internal Server Error"},
                                                  {503, "Service Unavailable"}};
    // Codes missing from the table get the reason "Status".
    if (reason.isEmpty())
        reason = reasons.value(route.status, "Status");
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " " + reason + "\r\n";
    head += "Content-Type: " + route.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    // Every 3xx answer points to /elsewhere, which has no route unless a test sets one.
    if (route.status >= 300 && route.status < 400)
        head += "Location: /elsewhere\r\n";
    // Each connection carries one answer; disconnectFromHost still lets the queued bytes go out
    // first.
    head += "Connection: close\r\n\r\n";
    socket->write(head + route.body);
    socket->disconnectFromHost();
}

// Headers go out at once; the body comes from a timer owned by the socket, so it stops when the
// socket goes.
void TestHttpsServer::startStream(QSslSocket *socket, const Route &route)
{
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (route.announcedLength >= 0)
        head += "Content-Length: " + QByteArray::number(route.announcedLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    // The body is made up chunk by chunk while the client takes it, so the server never holds
    // more than a few chunks however long the body is.
    auto *pump = new QTimer(socket);
    pump->setInterval(route.streamIntervalMs);
    const QByteArray chunk(route.streamChunk, 'z');
    // Shared so every tick sees the count; a negative count means no end, as writes never reduce
    // it.
    auto left = std::make_shared<qint64>(route.streamBytes);
    connect(pump, &QTimer::timeout, socket, [socket, pump, chunk, left] {
        // Over 4 MiB queued, plain plus encrypted, the tick returns and the next one tries again,
        // so a slow reader holds the server to a few chunks.
        const qint64 backlog = 4 * 1024 * 1024;
        do {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                pump->stop();
                return;
            }
            if (socket->bytesToWrite() + socket->encryptedBytesToWrite() > backlog)
                return;
            // E.g. 150000 bytes in 65536-byte chunks: 65536, 65536, then 18928, after which left
            // is 0 and the server closes.
            const qint64 n = *left < 0 ? chunk.size() : std::min<qint64>(chunk.size(), *left);
            socket->write(chunk.constData(), n);
            if (*left > 0)
                *left -= n;
            if (*left == 0) {
                pump->stop();
                socket->disconnectFromHost();
                return;
            }
        } while (pump->interval() == 0);
    });
    pump->start();
}
