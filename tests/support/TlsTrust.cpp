/*
 * Checks that a TLS configuration's CA list covers the system trust store and holds one pinned
 * root, and can write counts for a failure message.
 */
#include "support/TlsTrust.h"

#include <QCryptographicHash>
#include <QSet>
#include <QSslCertificate>

namespace {
const QByteArray kIsrgRootX1Sha256 = "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6";
}

bool trustsSystemRootsAndIsrg(const QSslConfiguration &config, QString *why)
{
    const QList<QSslCertificate> cas = config.caCertificates();
    // A set makes each lookup of a system root cheap, and duplicate CAs collapse into one entry.
    const QSet<QSslCertificate> held(cas.begin(), cas.end());
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    int missing = 0;
    QString first;
    for (const QSslCertificate &root : system) {
        if (!held.contains(root)) {
            ++missing;
            if (first.isEmpty())
                first = root.subjectDisplayName();
        }
    }
    bool isrg = false;
    // Each CA's SHA-256 digest is compared as lowercase hex, which is what toHex produces, against
    // the constant.
    for (const QSslCertificate &ca : cas)
        isrg = isrg || ca.digest(QCryptographicHash::Sha256).toHex() == kIsrgRootX1Sha256;
    if (why) {
        *why = QStringLiteral("%1 CA certificates; %2 of %3 system roots missing (first: %4); ISRG Root X1 %5")
                   .arg(cas.size())
                   .arg(missing)
                   .arg(system.size())
                   .arg(first, isrg ? QStringLiteral("present") : QStringLiteral("missing"));
    }
    // An empty system store fails even though nothing is missing, so a platform without roots
    // cannot pass by default.
    return !system.isEmpty() && missing == 0 && isrg;
}
