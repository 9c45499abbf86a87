#pragma once

#include <QSslConfiguration>
#include <QString>

// True when the configuration's CA list holds every root of the system's trust store and the
// ISRG Root X1 certificate; otherwise false, with what is missing in why.
bool trustsSystemRootsAndIsrg(const QSslConfiguration &config, QString *why);

