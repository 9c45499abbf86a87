// Service addresses and tokens from the environment and conf.ini, and the preparation of HTTPS
// requests (headers, trusted roots).
#include "common/HttpsRequest.h"
#include "common/ServiceSettings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Sets (value non-null) or removes (null) an environment variable.
void setEnv(const char *name, const QByteArray &value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

} // namespace

class tst_ServiceSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init() { setProvisioningDefaultsForTesting(QStringLiteral("https://prov.default.test"), "default-token"); }

    void cleanup()
    {
        qunsetenv("ZOR_PROV_BASE_URL");
        qunsetenv("ZOR_PROV_TOKEN");
    }

    void environmentOverridesDefaults_data()
    {
        QTest::addColumn<QByteArray>("baseEnv"); // null: unset
        QTest::addColumn<QByteArray>("tokenEnv");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("unset") << QByteArray() << QByteArray() << "https://prov.default.test"
                               << QByteArray("default-token");
        QTest::newRow("empty means unset") << QByteArray("") << QByteArray("") << "https://prov.default.test"
                                           << QByteArray("default-token");
        QTest::newRow("kept as given") << QByteArray("https://h.test:8443/ ") << QByteArray("  t o k\t")
                                       << "https://h.test:8443/ " << QByteArray("  t o k\t");
        QTest::newRow("UTF-8 address") << QByteArray("https://\xc3\xa4.test") << QByteArray("\xff\x01")
                                       << QString::fromUtf8("https://\xc3\xa4.test") << QByteArray("\xff\x01");
    }

    void environmentOverridesDefaults()
    {
        QFETCH(QByteArray, baseEnv);
        QFETCH(QByteArray, tokenEnv);
        QFETCH(QString, base);
        QFETCH(QByteArray, token);
        setEnv("ZOR_PROV_BASE_URL", baseEnv);
        setEnv("ZOR_PROV_TOKEN", tokenEnv);
        QCOMPARE(provisioningBaseUrl(), base);
        QCOMPARE(provisioningToken(), token);

        // Read again on every call.
        qputenv("ZOR_PROV_BASE_URL", "https://later.test");
        QCOMPARE(provisioningBaseUrl(), QStringLiteral("https://later.test"));
    }

    void defaultsComeFromConfFile()
    {
        QTemporaryDir dir;
        const QString conf = dir.filePath(QStringLiteral("conf.ini"));
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[General]\nprov_base_url=https://p.test\nPROV_TOKEN=p,tok\ncollector_base_url=https://c.test\n"
                "collector_token=ctok\n");
        f.close();
        loadServiceSettings(conf);
        QCOMPARE(provisioningBaseUrl(), QStringLiteral("https://p.test"));
        QCOMPARE(provisioningToken(), QByteArray("p,tok")); // a comma stays in the value
        QCOMPARE(defaultCollectorBaseUrl(), QStringLiteral("https://c.test"));
        QCOMPARE(defaultCollectorToken(), QByteArray("ctok"));

        loadServiceSettings(dir.filePath(QStringLiteral("absent.ini")));
        QCOMPARE(provisioningBaseUrl(), QString::fromLatin1(kDefaultProvisioningBaseUrl));
        QVERIFY(provisioningToken().isEmpty());
        QCOMPARE(defaultCollectorBaseUrl(), QString::fromLatin1(kDefaultCollectorBaseUrl));
        QVERIFY(defaultCollectorToken().isEmpty());
        QVERIFY(provisioningBaseUrl().startsWith(QLatin1String("https://")));
    }

    void authHeadersReplaceEarlierValues_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("token") << QByteArray("abc");
        QTest::newRow("empty token") << QByteArray();
        QTest::newRow("blanks kept") << QByteArray(" a b ");
    }

    void authHeadersReplaceEarlierValues()
    {
        QFETCH(QByteArray, token);
        QNetworkRequest request(QUrl(QStringLiteral("https://h.test/x")));
        request.setRawHeader("Authorization", "Basic old");
        request.setRawHeader("Cache-Control", "max-age=60");
        applyAuthHeaders(request, token);
        QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer ") + token);
        QCOMPARE(request.rawHeader("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(request.rawHeaderList().size(), 2);
    }

    void tlsAddsTheBuiltInRootToTheDefaults()
    {
        const QSslCertificate root = QSslCertificate(builtInRootCertificatePem(), QSsl::Pem);
        QVERIFY(!root.isNull());
        QCOMPARE(root.subjectInfo(QSslCertificate::CommonName), QStringList{"ISRG Root X1"});
        QCOMPARE(root.digest(QCryptographicHash::Sha256).toHex(),
                 QByteArray("96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6"));

        const QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        const QSslConfiguration config = makeTlsConfiguration();
        QCOMPARE(config.caCertificates(), defaults.caCertificates() << root);
        QCOMPARE(config.peerVerifyMode(), defaults.peerVerifyMode());
        QCOMPARE(config.protocol(), defaults.protocol());

        // Built anew on every call: a later change of the defaults shows.
        QSslConfiguration changed = defaults;
        changed.setCaCertificates({});
        QSslConfiguration::setDefaultConfiguration(changed);
        QCOMPARE(makeTlsConfiguration().caCertificates(), QList<QSslCertificate>{root});
        QSslConfiguration::setDefaultConfiguration(defaults);
    }

    void provisioningRequestGetsTokenAndTls()
    {
        qputenv("ZOR_PROV_TOKEN", "env-token");
        const QUrl url(QStringLiteral("https://h.test//v1/dev/firmware/zor_user/1"));
        QNetworkRequest request(url);
        applyProvisioningAuth(request);
        QCOMPARE(request.url(), url);
        QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer env-token"));
        QCOMPARE(request.rawHeader("Cache-Control"), QByteArray("no-cache"));
        QCOMPARE(request.sslConfiguration().caCertificates().last(),
                 QSslCertificate(builtInRootCertificatePem(), QSsl::Pem));

        qunsetenv("ZOR_PROV_TOKEN");
        applyProvisioningAuth(request);
        QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer default-token"));
    }
};

QTEST_GUILESS_MAIN(tst_ServiceSettings)
#include "tst_ServiceSettings.moc"
