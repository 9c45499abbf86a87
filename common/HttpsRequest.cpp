#include "common/HttpsRequest.h"

#include "common/AddressText.h"
#include "common/Logger.h"
#include "common/RequestSecrets.h"
#include "common/ServiceSettings.h"

#include <QList>
#include <QNetworkRequest>
#include <QSet>
#include <QSslCertificate>

namespace {

// ISRG Root X1, the public root certificate of a widely used certificate authority; some
// systems lack it in their trust store.
const char kIsrgRootX1Pem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAwDQYJKoZIhvcNAQELBQAw\n"
    "TzELMAkGA1UEBhMCVVMxKTAnBgNVBAoTIEludGVybmV0IFNlY3VyaXR5IFJlc2Vh\n"
    "cmNoIEdyb3VwMRUwEwYDVQQDEwxJU1JHIFJvb3QgWDEwHhcNMTUwNjA0MTEwNDM4\n"
    "WhcNMzUwNjA0MTEwNDM4WjBPMQswCQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJu\n"
    "ZXQgU2VjdXJpdHkgUmVzZWFyY2ggR3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBY\n"
    "MTCCAiIwDQYJKoZIhvcNAQEBBQADggIPADCCAgoCggIBAK3oJHP0FDfzm54rVygc\n"
    "h77ct984kIxuPOZXoHj3dcKi/vVqbvYATyjb3miGbESTtrFj/RQSa78f0uoxmyF+\n"
    "0TM8ukj13Xnfs7j/EvEhmkvBioZxaUpmZmyPfjxwv60pIgbz5MDmgK7iS4+3mX6U\n"
    "A5/TR5d8mUgjU+g4rk8Kb4Mu0UlXjIB0ttov0DiNewNwIRt18jA8+o+u3dpjq+sW\n"
    "T8KOEUt+zwvo/7V3LvSye0rgTBIlDHCNAymg4VMk7BPZ7hm/ELNKjD+Jo2FR3qyH\n"
    "B5T0Y3HsLuJvW5iB4YlcNHlsdu87kGJ55tukmi8mxdAQ4Q7e2RCOFvu396j3x+UC\n"
    "B5iPNgiV5+I3lg02dZ77DnKxHZu8A/lJBdiB3QW0KtZB6awBdpUKD9jf1b0SHzUv\n"
    "KBds0pjBqAlkd25HN7rOrFleaJ1/ctaJxQZBKT5ZPt0m9STJEadao0xAH0ahmbWn\n"
    "OlFuhjuefXKnEgV4We0+UXgVCwOPjdAvBbI+e0ocS3MFEvzG6uBQE3xDk3SzynTn\n"
    "jh8BCNAw1FtxNrQHusEwMFxIt4I7mKZ9YIqioymCzLq9gwQbooMDQaHWBfEbwrbw\n"
    "qHyGO0aoSCqI3Haadr8faqU9GY/rOPNk3sgrDQoo//fb4hVC1CLQJ13hef4Y53CI\n"
    "rU7m2Ys6xt0nUW7/vGT1M0NPAgMBAAGjQjBAMA4GA1UdDwEB/wQEAwIBBjAPBgNV\n"
    "HRMBAf8EBTADAQH/MB0GA1UdDgQWBBR5tFnme7bl5AFzgAiIyBpY9umbbjANBgkq\n"
    "hkiG9w0BAQsFAAOCAgEAVR9YqbyyqFDQDLHYGmkgJykIrGF1XIpu+ILlaS/V9lZL\n"
    "ubhzEFnTIZd+50xx+7LSYK05qAvqFyFWhfFQDlnrzuBZ6brJFe+GnY+EgPbk6ZGQ\n"
    "3BebYhtF8GaV0nxvwuo77x/Py9auJ/GpsMiu/X1+mvoiBOv/2X/qkSsisRcOj/KK\n"
    "NFtY2PwByVS5uCbMiogziUwthDyC3+6WVwW6LLv3xLfHTjuCvjHIInNzktHCgKQ5\n"
    "ORAzI4JMPJ+GslWYHb4phowim57iaztXOoJwTdwJx4nLCgdNbOhdjsnvzqvHu7Ur\n"
    "TkXWStAmzOVyyghqpZXjFaH3pO3JLF+l+/+sKAIuvtd7u+Nxe5AW0wdeRlN8NwdC\n"
    "jNPElpzVmbUq4JUagEiuTDkHzsxHpFKVK7q4+63SM1N95R1NbdWhscdCb+ZAJzVc\n"
    "oyi3B43njTOQ5yOf+1CceWxG1bQVs5ZufpsMljq4Ui0/1lvh+wjChP4kqKOJ2qxq\n"
    "4RgqsahDYVvTH9w7jXbyLeiNdd8XM2w9U/t7y0Ff/9yi0GE44Za4rF2LN9d11TPA\n"
    "mRGunUHBcnWEvgJBQl9nJEiU0Zsnvgc/ubhPgXRR4Xq37Z0j4r7g1SgEEzwxA57d\n"
    "emyPxgcYxn/eR44/KJ4EBs+lVDR3veyJm+kXQ99b21/+jh5Xos1AnX5iItreGCc=\n"
    "-----END CERTIFICATE-----\n"
    ;

} // namespace

QByteArray builtInRootCertificatePem()
{
    return QByteArray(kIsrgRootX1Pem);
}

void applyAuthHeaders(QNetworkRequest &request, const QByteArray &token)
{
    const QByteArray authorization = QByteArrayLiteral("Authorization");
    const QUrl address = request.url();
    const bool https = address.scheme() == QLatin1String("https");
    // Whether it goes out or not, the configured token is one of the request's secrets: no text a
    // server sends back shows it (see RequestSecrets).
    request.setAttribute(RequestSecrets::tokenAttribute(), token);
    if (address.isValid() && !address.userInfo().isEmpty()) {
        // Credentials in the address go as Basic on every request, built here in UTF-8: the
        // network layer would send them only after a challenge, in Latin-1 ("?" for any other
        // character), and a later request of the same manager would go with the header set here
        // and fail. The request goes without user information; its secrets keep the address.
        request.setAttribute(RequestSecrets::addressAttribute(), address);
        QUrl bare = address;
        bare.setUserInfo(QString());
        request.setUrl(bare);
        const QString pair = address.userName(QUrl::FullyDecoded) + QLatin1Char(':') + address.password(QUrl::FullyDecoded);
        request.setRawHeader(authorization, QByteArrayLiteral("Basic ") + pair.toUtf8().toBase64());
    } else if (https) {
        request.setRawHeader(authorization, QByteArrayLiteral("Bearer ") + token);
    } else {
        request.setRawHeader(authorization, QByteArray());
    }
    if (!https) {
        // A token in clear text is readable by everyone on the way: it is never sent.
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("bearer token withheld: the address is not https: %1")
                                   .arg(addressWithoutUserInfo(request.url())));
    }
    request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
}

void applyTls(QNetworkRequest &request, const QString &serviceUrl)
{
    Q_UNUSED(serviceUrl)
    request.setSslConfiguration(makeTlsConfiguration());
}

QList<QSslCertificate> systemRootCertificates()
{
    // Reading the system store takes a noticeable fraction of a second, so it is read once per
    // process (thread-safe static initialisation).
    static const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    return roots;
}

QSslConfiguration makeTlsConfiguration()
{
    return makeTlsConfiguration(QSslConfiguration::defaultConfiguration(), systemRootCertificates());
}

QSslConfiguration makeTlsConfiguration(const QSslConfiguration &defaults, const QList<QSslCertificate> &systemRoots)
{
    // Setting a CA list switches off Qt's on-demand loading of the system roots, so the system
    // roots must be in the list itself.
    QSslConfiguration config = defaults;
    QList<QSslCertificate> cas;
    QSet<QSslCertificate> seen;
    const auto add = [&cas, &seen](const QList<QSslCertificate> &certificates) {
        for (const QSslCertificate &certificate : certificates) {
            if (certificate.isNull() || seen.contains(certificate))
                continue;
            seen.insert(certificate);
            cas.append(certificate);
        }
    };
    add(config.caCertificates());
    add(systemRoots);
    add(QSslCertificate::fromData(builtInRootCertificatePem(), QSsl::Pem));
    config.setCaCertificates(cas);
    return config;
}

void applyProvisioningAuth(QNetworkRequest &request)
{
    applyAuthHeaders(request, provisioningToken());
    applyTls(request, provisioningBaseUrl());
}
