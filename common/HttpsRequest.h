#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

class QNetworkRequest;

// Preparation of outgoing HTTPS requests to the provisioning service and the collector. Free
// functions without state: safe on any thread.

// Sets "Authorization: Bearer <token>" and "Cache-Control: no-cache", replacing earlier values.
// An empty token still gives the header "Bearer ".
void applyAuthHeaders(QNetworkRequest &request, const QByteArray &token);

// Gives the request a fresh makeTlsConfiguration(). The configuration is the same for every
// service; serviceUrl names the service the request goes to.
void applyTls(QNetworkRequest &request, const QString &serviceUrl);

// The process's default TLS configuration with the built-in ISRG Root X1 certificate appended to
// its CA list; peer verification stays at the default (chain and host name are checked).
QSslConfiguration makeTlsConfiguration();

// For a provisioning request whose URL is already set: the provisioning token's headers and the
// TLS configuration.
void applyProvisioningAuth(QNetworkRequest &request);

// The built-in root certificate, PEM text.
QByteArray builtInRootCertificatePem();
