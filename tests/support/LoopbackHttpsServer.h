#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;

// A test CA and a server certificate for 127.0.0.1 / localhost signed by it, made by the openssl
// command in the given folder.
struct TestCertificates
{
    bool ok = false;
    QString error;
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
};
TestCertificates makeTestCertificates(const QString &dir);

// Adds a certificate to the CA list of the process's default TLS configuration, so that clients
// built from it trust servers signed by that CA.
void trustCaForProcess(const QSslCertificate &ca);

// Minimal HTTPS server on 127.0.0.1 for tests: answers every request with the configured status
// and body, or, when silent, completes the handshake and never answers.
class LoopbackHttpsServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    LoopbackHttpsServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent = nullptr);

    bool start();
    QString baseUrl() const;

    void setResponse(int status, const QByteArray &body, const QByteArray &contentType = "application/json");
    void setSilent(bool silent);

    QList<Request> received;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void onReadyRead(QSslSocket *socket);

    QSslCertificate certificate;
    QSslKey key;
    int status = 200;
    QByteArray body;
    QByteArray contentType;
    bool silent = false;
    QHash<QSslSocket *, QByteArray> buffers;
};
