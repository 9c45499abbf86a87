#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class QNetworkRequest;

// Preparation of outgoing HTTPS requests to the provisioning service and the collector. Free
// functions without state: safe on any thread.

// Sets "Authorization" and "Cache-Control: no-cache", replacing earlier values. The request's URL
// must be set. An address with user information (a user name alone included) gets Basic
// credentials from it, "user:password" in UTF-8, on every request, in place of the token; the
// request then goes to the address without its user information, which stays in the request's
// RequestSecrets::addressAttribute(). Otherwise an https address gets "Bearer <token>" (an empty
// token still gives "Bearer "). The token goes only to an https address: for any other scheme
// it is withheld and a warning (without the token) is logged. The token is kept in the request's
// RequestSecrets::tokenAttribute() either way, so that texts built from the reply never show it.
void applyAuthHeaders(QNetworkRequest &request, const QByteArray &token);

// Gives the request a fresh makeTlsConfiguration(). The configuration is the same for every
// service; serviceUrl names the service the request goes to.
void applyTls(QNetworkRequest &request, const QString &serviceUrl);

// The process's default TLS configuration whose CA list holds, without duplicates, the default
// list, the system's trusted roots and the built-in ISRG Root X1 certificate; peer verification
// stays at the default (chain and host name are checked).
QSslConfiguration makeTlsConfiguration();

// The same built from the given default configuration and system roots: their CA lists, then
// the built-in root, each certificate once.
QSslConfiguration makeTlsConfiguration(const QSslConfiguration &defaults, const QList<QSslCertificate> &systemRoots);

// The system's trusted root certificates, read once per process.
QList<QSslCertificate> systemRootCertificates();

// For a provisioning request whose URL is already set: the provisioning token's headers and the
// TLS configuration.
void applyProvisioningAuth(QNetworkRequest &request);

// The built-in root certificate, PEM text.
QByteArray builtInRootCertificatePem();
