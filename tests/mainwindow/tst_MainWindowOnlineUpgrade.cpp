// A firmware version from the provisioning service (an HTTPS server on loopback with a test
// certificate authority), chosen in the main window's firmware dialog and installed into the
// simulated sensor, and downloads that fail. Downloads the user stops, or whose port goes away,
// are in tst_MainWindowOnlineStops.
#include "mainwindow/UpgradeWindowRig.h"

#include "device/OnlineCapableBootUpgradeWorker.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "support/LatinWords.h"

using namespace testkit;

class TestMainWindowOnlineUpgrade : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    void onlineFirmwareVersionIsInstalled()
    {
        QVERIFY(serveFirmwareOnline());
        OPEN_WINDOW();
        QTRY_VERIFY2(chip(3)->text() == QString("LUT: OK"), qPrintable(chip(3)->text() + QStringLiteral(" / ") + chip(3)->toolTip()));
        QVERIFY(chooseOnlineVersion());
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
        // The image checked before the upgrade is the one installed: it is fetched once.
        QStringList paths;
        for (const TestHttpsServer::Request &r : server->requests())
            paths << QString::fromLatin1(r.path);
        QCOMPARE(paths, (QStringList{firmwareRoute, firmwareRoute + "/1.2.3/meta", firmwareRoute + "/1.2.3"}));
    }

    // An image that cannot be had or used is known before the unsaved-edits question: nothing is
    // asked, nothing reaches the sensor (no save, no discard, no loader), the edit stays in its
    // cache and marked, and the failure reads in Chinese.
    void failedDownloadKeepsEditsAndSensor_data()
    {
        QTest::addColumn<QByteArray>("route"); // the request that fails
        QTest::addColumn<int>("httpStatus");   // its HTTP status; 0: the image is replaced
        QTest::addColumn<QString>("message");
        QTest::newRow("metadata 503") << QByteArray("/1.2.3/meta") << 503
                                      << "获取固件元数据失败：HTTP 503: 服务暂时不可用";
        QTest::newRow("image 404") << QByteArray("/1.2.3") << 404 << "下载固件失败：HTTP 404: 服务器上没有该资源";
        QTest::newRow("image differs from its digest") << QByteArray("/1.2.3") << 0 << "固件 SHA256 校验失败";
        QTest::newRow("HEX image that does not parse") << QByteArray("/1.2.3/meta") << 0
                                                       << "在线固件无效（fw.hex）：HEX 第 1 行记录过短";
    }

    void failedDownloadKeepsEditsAndSensor()
    {
        QFETCH(QByteArray, route);
        QFETCH(int, httpStatus);
        QFETCH(QString, message);
        QVERIFY(serveFirmwareOnline());
        if (httpStatus)
            server->setRoute(firmwareRoute + route, TestHttpsServer::status(httpStatus, "Service Unavailable"));
        else if (route.endsWith("/meta")) {
            server->setRoute(firmwareRoute + route, firmwareMeta(":1\n", "fw.hex"));
            server->setRoute(firmwareRoute + "/1.2.3", TestHttpsServer::ok(":1\n"));
        } else {
            server->setRoute(firmwareRoute + route, TestHttpsServer::ok(kLutSeg1));
        }
        OPEN_WINDOW();
        QTRY_VERIFY2(chip(3)->text() == QString("LUT: OK"), qPrintable(chip(3)->text() + QStringLiteral(" / ") + chip(3)->toolTip()));
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());
        boxes->answers = {QMessageBox::No}; // a discard, were the question asked
        sim->clearRequests();
        const QString loaderStep = QStringLiteral("[upgrade] prepareLoaderSessionForFirmware begin");
        const int loaderStepsBefore = readLog().count(loaderStep);

        QVERIFY(chooseOnlineVersion());
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("升级失败："), 60000);
        QCOMPARE(boxes->count(), 0);
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA000)).isEmpty());
        QVERIFY(sim->requests(SimMatch::user(0x42, 0xA001)).isEmpty());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QVERIFY2(status().startsWith(QStringLiteral("升级失败：") + message), qPrintable(status()));
        QVERIFY2(latinWords(status()).isEmpty(), qPrintable(status()));
        QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        auto *window = progressWindow<UpgradeProgressDialog>();
        QVERIFY(window);
        QTRY_VERIFY(findButton(window, QStringLiteral("关闭"))->isVisible());
        const QString shown = window->findChild<QLabel *>(QStringLiteral("progressResult"))->text();
        QVERIFY2(shown.contains("固件下载失败，设备未改动"), qPrintable(shown));
        saveShot(window, QStringLiteral("online_download_failed_%1").arg(QTest::currentDataTag()).replace(' ', '_'));

        QCOMPARE(sim->state().firmwareWrites, 0);
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
        QVERIFY(win->needsSaveBeforeClose());
        QVERIFY(near->styleSheet().contains("#e07b00"));
        QCOMPARE(readLog().count(loaderStep), loaderStepsBefore);
    }
};

QTEST_MAIN(TestMainWindowOnlineUpgrade)
#include "tst_MainWindowOnlineUpgrade.moc"
