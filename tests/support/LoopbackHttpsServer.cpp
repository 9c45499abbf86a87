/*
 * Serves canned HTTPS replies on the loopback interface for tests, and makes the certificates it
 * needs with the openssl command. makeTestCertificates creates a CA and a server certificate
 * signed by it in a given folder, then loads both and the key. trustCaForProcess adds that CA to
 * the process's default SSL configuration so clients accept the server. The server encrypts each
 * accepted connection, buffers bytes per socket until the header ends, records the request and
 * answers with the last set status, body and content type unless silent.
 */
#include "support/LoopbackHttpsServer.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {
// Output and errors are merged so a failure message carries openssl's own text; a run that does
// not finish within 60 s is killed and reported, and a crash or nonzero exit code counts as
// failure.
bool runOpenssl(const QString &dir, const QStringList &args, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("openssl did not finish: %1").arg(args.join(' '));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2").arg(args.join(' '), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// An unreadable file yields empty bytes, so the matching certificate or key below comes out null
// and the whole result reports an error.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only the codes the tests send get their phrase; any other code gets the generic "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
} // namespace

TestCertificates makeTestCertificates(const QString &dir)
{
    TestCertificates result;
    QFile ext(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        result.error = QStringLiteral("cannot write %1").arg(ext.fileName());
        return result;
    }
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();

    // A fresh P-256 key each time, unencrypted (-nodes), so server.key loads below without a
    // passphrase.
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The steps run in order and stop at the first failure: a self-signed CA, then a server key
    // and signing request, then the CA signs that request with server.ext; both certificates last
    // two days.
    if (!runOpenssl(dir, QStringList{"req", "-x509"} + ecKey + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                     "-subj", "/CN=Loopback Test CA",
                                     "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                    &result.error)
        || !runOpenssl(dir, QStringList{"req"} + ecKey + QStringList{"-keyout", "server.key", "-out", "server.csr",
                                     "-subj", "/CN=127.0.0.1"},
                       &result.error)
        || !runOpenssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                       &result.error))
        return result;

    result.ca = QSslCertificate(readFile(QDir(dir).filePath("ca.pem")), QSsl::Pem);
    result.server = QSslCertificate(readFile(QDir(dir).filePath("server.pem")), QSsl::Pem);
    result.serverKey = QSslKey(readFile(QDir(dir).filePath("server.key")), QSsl::Ec, QSsl::Pem);
    if (result.ca.isNull() || result.server.isNull() || result.serverKey.isNull()) {
        result.error = QStringLiteral("generated certificates could not be loaded");
        return result;
    }
    result.ok = true;
    return result;
}

void trustCaForProcess(const QSslCertificate &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> cas = config.caCertificates();
    // Skipping a CA already present keeps repeated calls from growing the list.
    if (!cas.contains(ca))
        cas.append(ca);
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}

LoopbackHttpsServer::LoopbackHttpsServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent)
    : QTcpServer(parent), certificate(certificate), key(key)
{
}

bool LoopbackHttpsServer::start()
{
    // Port 0 lets the system pick a free port; baseUrl reads it back through serverPort.
    return listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void LoopbackHttpsServer::setResponse(int status, const QByteArray &body, const QByteArray &contentType)
{
    this->status = status;
    this->body = body;
    this->contentType = contentType;
}

void LoopbackHttpsServer::setSilent(bool silent)
{
    this->silent = silent;
}

void LoopbackHttpsServer::incomingConnection(qintptr handle)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        buffers.remove(socket);
        socket->deleteLater();
    });
    // Any TLS error ends the connection instead of being ignored.
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [socket](const QList<QSslError> &) { socket->abort(); });
    socket->startServerEncryption();
}

void LoopbackHttpsServer::onReadyRead(QSslSocket *socket)
{
    // Buffered per socket because a request may arrive over several reads; only the header is
    // parsed, and everything up to the blank line is dropped once handled.
    QByteArray &buffer = buffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;

    // Splitting on newline and trimming also strips the carriage returns; header names are
    // lowercased, and lines without a colon, or starting with one, are skipped.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    received.append(request);
    buffer.clear();
    // A silent server still records the request but never answers or closes, leaving the client to
    // time out.
    if (silent)
        return;

    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    reply += "Content-Type: " + contentType + "\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Each connection carries one exchange: the reply says close and the socket disconnects after
    // its pending bytes are written.
    reply += "Connection: close\r\n\r\n";
    reply += body;
    socket->write(reply);
    socket->disconnectFromHost();
}
