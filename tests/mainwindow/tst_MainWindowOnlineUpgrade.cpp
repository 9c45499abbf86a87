// A firmware version from the provisioning service (an HTTPS server on loopback with a test
// certificate authority), chosen in the main window's firmware dialog and installed into the
// simulated sensor.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/OnlineCapableBootUpgradeWorker.h"

#include "support/TestHttpsServer.h"

#include <QCryptographicHash>
#include <QSslConfiguration>

#include <memory>

using namespace testkit;

class TestMainWindowOnlineUpgrade : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

    std::unique_ptr<TestCertificates> certs;

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup()
    {
        tearDownUpgradeCase();
        // The worker reads the address at each request: it changes back only once the worker is gone.
        qputenv("ZOR_PROV_BASE_URL", "https://127.0.0.1:1");
    }

    void onlineFirmwareVersionIsInstalled()
    {
        certs.reset(new TestCertificates);
        QVERIFY2(certs->isValid(), qPrintable(certs->errorString()));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
        TestHttpsServer server(certs->serverCert, certs->serverKey);
        QVERIFY(server.listenLocal());
        qputenv("ZOR_PROV_BASE_URL", server.baseUrl().toUtf8());
        const QByteArray base = "/v1/dev/firmware/zor_user";
        server.setRoute(base, TestHttpsServer::ok(R"({"versions":[{"version":"1.2.3","size":5000}]})",
                                                  "application/json"));
        const QByteArray sha = QCryptographicHash::hash(kFirmware, QCryptographicHash::Sha256).toHex();
        server.setRoute(base + "/1.2.3/meta",
                        TestHttpsServer::ok(R"({"size":5000,"sha256":")" + sha + R"(","filename":"zor_user_1.2.3.bin"})",
                                            "application/json"));
        server.setRoute(base + "/1.2.3", TestHttpsServer::ok(kFirmware));

        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        bool chosen = false;
        onNextModal(win.data(), [&chosen](QWidget *modal) {
            QPushButton *online = findButton(modal, QStringLiteral("在线升级"));
            if (online && QTest::qWaitFor([online] { return online->isEnabled(); }, 30000)) {
                chosen = true;
                online->click();
            } else {
                modal->close();
            }
        });
        action(QStringLiteral("固件升级..."))->trigger();
        QVERIFY(chosen);
        // The window's download runs with the production limit of 20 s per request. The worker
        // was started inside the trigger and lives until its result has been handled.
        const auto *worker = win->findChild<OnlineCapableBootUpgradeWorker *>();
        QVERIFY(worker);
        QCOMPARE(worker->requestTimeoutMs(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("固件升级完成，已重新加载设备型号/版本和参数"), 120000);
        QVERIFY(sim->state().firmware == kFirmware);
        QVERIFY(readLog().contains("[upgrade] startUpgrade kind=firmware sourceType=online sourceName=zor_user/1.2.3"));
        QCOMPARE(boxes->count(), 0);
        QVERIFY(readLog().contains("[online_upgrade] downloaded ok"));
    }
};

QTEST_MAIN(TestMainWindowOnlineUpgrade)
#include "tst_MainWindowOnlineUpgrade.moc"
