#pragma once

#include <QSslConfiguration>
#include <QString>

// True when the configuration's CA list holds every root of the system's trust store and the
// ISRG Root X1 certificate; otherwise false, with what is missing in why.
bool trustsSystemRootsAndIsrg(const QSslConfiguration &config, QString *why);

// Trusts the test CA the way a company deploys its own root: added to the process's default
// TLS configuration, which the program builds every request's configuration from.
void deployCompanyRoot(const QSslCertificate &ca);
// Takes it out of the default configuration again.
void withdrawCompanyRoot(const QSslCertificate &ca);
