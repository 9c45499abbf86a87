// Firmware downloaded from the provisioning service (a real HTTPS server on 127.0.0.1 with a test
// certificate authority) and installed into the simulated sensor; every way the download can fail
// leaves the device untouched.
#include "device/BootloaderSettings.h"
#include "device/ClientTestUtil.h"
#include "device/IntelHexWriter.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "common/RequestSecrets.h"
#include "device/WorkerTestUtil.h"
#include "sim/SimulatedSensor.h"
#include "support/LatinWords.h"
#include "support/TestHttpsServer.h"
#include "support/TlsTrust.h"
#include "support/UserInfoCases.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

const QByteArray kImage = pattern(5000, 5);

QByteArray sha(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray meta(const QByteArray &digest, const QByteArray &filename = "zor_user_1.2.3.bin", qint64 size = 5000)
{
    QByteArray out = "{\"size\": " + QByteArray::number(size);
    if (!digest.isNull())
        out += ", \"sha256\": \"" + digest + "\"";
    if (!filename.isNull())
        out += ", \"filename\": \"" + filename + "\"";
    return out + "}";
}

QByteArray hexText(const QByteArray &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.hex"));
    writeIntelHex(path, {{0x08000000u, image}}, 16);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Metadata whose "sha256" is the given JSON value, written as it stands (a null value: no key).
QByteArray metaWithDigestValue(const QByteArray &json)
{
    QByteArray out = "{\"size\": 5000, \"filename\": \"zor_user_1.2.3.bin\"";
    if (!json.isNull())
        out += ", \"sha256\": " + json;
    return out + "}";
}

// The process's peak resident memory in KiB since the last resetPeakMemory().
qint64 peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Calls the worker's own GET, so that the requests it builds can be looked at.
class GetProbe : public OnlineCapableBootUpgradeWorker
{
public:
    explicit GetProbe(DeviceProtocolClient *client)
        : OnlineCapableBootUpgradeWorker(client, QVariant(), QStringLiteral("firmware"), QStringLiteral("online"),
                                         QString())
    {
    }
    using OnlineCapableBootUpgradeWorker::httpGetBlocking;
};

// -1: the server reads the request and never answers.
TestHttpsServer::Route route(int status, const QByteArray &body)
{
    if (status == -1)
        return TestHttpsServer::silent();
    if (status == -2) // the connection ends in the middle of the answer
        return TestHttpsServer::rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body);
    return status == 200 ? TestHttpsServer::ok(body) : TestHttpsServer::status(status, body);
}

} // namespace

Q_DECLARE_METATYPE(TestHttpsServer::Route)

class tst_OnlineFirmwareSource : public QObject
{
    Q_OBJECT

    TestLog testLog;
    std::unique_ptr<TestCertificates> certs;
    QSslConfiguration original;
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;

    void trustTestCa(bool trust)
    {
        QSslConfiguration config = original;
        if (trust)
            config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
    }

    QStringList runOnline(const QString &version, const QString &kind = QStringLiteral("firmware"),
                          int timeoutMs = 20000)
    {
        OnlineCapableBootUpgradeWorker worker(client.get(), QVariant(version), kind, QStringLiteral("online"),
                                              QStringLiteral("zor_user/%1").arg(version));
        worker.setRequestTimeoutMs(timeoutMs);
        WorkerSignals log;
        log.watch(&worker);
        QObject::connect(&worker, &BootUpgradeWorker::resultReady, &log.context,
                         [&log](const QString &code, const QString &message) { log.addResult(code + "|" + message); });
        worker.start();
        if (!log.waitDone(&worker) || log.results != 1)
            return QStringList{QStringLiteral("no single result")};
        return log.lines;
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
        certs.reset(new TestCertificates);
        QVERIFY2(certs->isValid(), qPrintable(certs->errorString()));
        original = QSslConfiguration::defaultConfiguration();
    }

    void init()
    {
        trustTestCa(true);
        server.reset(new TestHttpsServer(certs->serverCert, certs->serverKey));
        QVERIFY(server->listenLocal());
        qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8());
        qputenv("ZOR_PROV_TOKEN", "tok-123");
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        client.reset(new DeviceProtocolClient);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->clearRequests();
        testLog.clear();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
        server.reset();
    }

    void installsDownloadedFirmware_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("path"); // the image's path as the server sees it
        QTest::addColumn<QByteArray>("metaBody");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("name"); // display name in the log
        const QByteArray hex = hexText(kImage);
        const QByteArray base = "/v1/dev/firmware/zor_user/1.2.3";
        QTest::newRow("digest matches") << "1.2.3" << base << meta(sha(kImage)) << kImage << "zor_user_1.2.3.bin";
        QTest::newRow("digest in upper case") << "1.2.3" << base << meta(sha(kImage).toUpper()) << kImage
                                              << "zor_user_1.2.3.bin";
        QTest::newRow("no file name, wrong size")
            << " 1.2.3 " << base << meta(sha(kImage), QByteArray(), 1) << kImage << "zor_user_1.2.3.bin";
        QTest::newRow("HEX text named .hex") << "1.2.3" << base << meta(sha(hex), "../up/fw.hex") << hex
                                             << "../up/fw.hex";
        // Text is read as HEX by what it holds, whatever its name or its first line.
        const QByteArray noted = "; built by ci, rev:0123456789\r\n" + hex;
        QTest::newRow("HEX text with a note first, named .bin")
            << "1.2.3" << base << meta(sha(noted), "zor_user_1.2.3.bin") << noted << "zor_user_1.2.3.bin";
        QTest::newRow("HEX text with a note first, no name")
            << "1.2.3" << base << meta(sha(noted), QByteArray()) << noted << "zor_user_1.2.3.bin";
        QTest::newRow("HEX text named .img") << "1.2.3" << base << meta(sha(hex), "fw.img") << hex << "fw.img";
        // A note an editor saved in GBK is a note: the records around it are flashed.
        const QByteArray gbk = "; \xB9\xCC\xBC\xFE v1.2\r\n" + hex;
        QTest::newRow("HEX text with a GBK note, named .bin")
            << "1.2.3" << base << meta(sha(gbk), "zor_user_1.2.3.bin") << gbk << "zor_user_1.2.3.bin";
        QTest::newRow("blank and slash in the version")
            << "1.0 beta/x" << QByteArray("/v1/dev/firmware/zor_user/1.0%20beta%2Fx") << meta(sha(kImage), "a.bin")
            << kImage << "a.bin";
    }

    void installsDownloadedFirmware()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, metaBody);
        QFETCH(QByteArray, body);
        QFETCH(QString, name);
        server->setRoute(path + "/meta", TestHttpsServer::ok(metaBody, "application/json"));
        server->setRoute(path, TestHttpsServer::ok(body));
        const QStringList lines = runOnline(version);

        QCOMPARE(lines.last(), QStringLiteral("result:success|升级成功"));
        const QString v = version.trimmed();
        QCOMPARE(lines.mid(0, 6), (QStringList{"busy:1", "progress:0", "status:正在获取固件元数据...",
                                              "status:正在下载固件 (" + v + ")...", "status:下载完成，准备升级...",
                                              "status:正在校验固件数据..."}));
        const SimState after = sim->state();
        QCOMPARE(after.firmwareWrites, 1);
        QVERIFY(after.firmware == kImage);

        const QList<TestHttpsServer::Request> seen = server->requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0).path, path + "/meta");
        QCOMPARE(seen.at(1).path, path);
        for (const TestHttpsServer::Request &r : seen) {
            QCOMPARE(r.method, QByteArray("GET"));
            QCOMPARE(r.headers.value("authorization"), QByteArray("Bearer tok-123"));
            QCOMPARE(r.headers.value("cache-control"), QByteArray("no-cache"));
        }
        const QString logged = testLog.text();
        QVERIFY(logged.contains(QStringLiteral("[online_upgrade] downloaded ok: name=%1 bytes=%2").arg(name).arg(body.size())));
        QVERIFY(!logged.contains(QStringLiteral("tok-123"))); // the token never reaches the log
    }

    void failedDownloadLeavesTheDeviceAlone_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("metaStatus"); // -1: no answer, -2: the answer cut short
        QTest::addColumn<QByteArray>("metaBody");
        QTest::addColumn<int>("imageStatus");
        QTest::addColumn<QByteArray>("imageBody");
        QTest::addColumn<QString>("message"); // %1: the image URL
        QTest::addColumn<int>("requests");
        const QByteArray good = meta(sha(kImage));
        const QString actual = QString::fromLatin1(sha(kImage).left(16));
        QTest::newRow("empty version") << "  " << 200 << good << 200 << kImage << "未选择固件版本" << 0;
        QTest::newRow("metadata 404") << "1.2.3" << 404 << QByteArray("gone") << 200 << kImage
                                      << "获取固件元数据失败：HTTP 404: 服务器上没有该资源" << 1;
        QTest::newRow("metadata 500") << "1.2.3" << 500 << QByteArray("boom") << 200 << kImage
                                      << "获取固件元数据失败：HTTP 500: 服务器内部错误" << 1;
        QTest::newRow("metadata redirect is not followed")
            << "1.2.3" << 302 << QByteArray("moved elsewhere") << 200 << kImage
            << "获取固件元数据失败：HTTP 302: 服务器要求重定向（不跟随重定向）" << 1;
        QTest::newRow("metadata cut short") << "1.2.3" << -2 << QByteArray("{\"sha") << 200 << kImage
                                            << "获取固件元数据失败：服务器提前关闭了连接" << 1;
        QTest::newRow("metadata is an array") << "1.2.3" << 200 << QByteArray("[1, 2]") << 200 << kImage
                                              << "元数据解析失败：内容不是 JSON 对象" << 1;
        QTest::newRow("metadata empty") << "1.2.3" << 200 << QByteArray("") << 200 << kImage
                                        << "元数据解析失败：JSON 非法的值（第 0 字节）" << 1;
        QTest::newRow("metadata never answered") << "1.2.3" << -1 << QByteArray() << 200 << kImage
                                                 << "获取固件元数据失败：超时" << 1;
        QTest::newRow("image 404") << "1.2.3" << 200 << good << 404 << QByteArray("gone")
                                   << "下载固件失败：HTTP 404: 服务器上没有该资源" << 2;
        QTest::newRow("image never answered") << "1.2.3" << 200 << good << -1 << QByteArray()
                                              << "下载固件失败：超时" << 2;
        QTest::newRow("image empty") << "1.2.3" << 200 << good << 200 << QByteArray() << "固件内容为空" << 2;
        QTest::newRow("digest differs")
            << "1.2.3" << 200 << meta("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff") << 200
            << kImage << "固件 SHA256 校验失败（应为 0011223344556677…，实际为 " + actual + "…）" << 2;
        // Without a usable digest nothing is downloaded, let alone written into the sensor.
        const QString noDigest = QStringLiteral("固件元数据缺少有效的 SHA256");
        QTest::newRow("no digest") << "1.2.3" << 200 << metaWithDigestValue(QByteArray()) << 200 << kImage
                                   << noDigest << 1;
        QTest::newRow("empty digest") << "1.2.3" << 200 << metaWithDigestValue("\"\"") << 200 << kImage << noDigest
                                      << 1;
        QTest::newRow("null digest") << "1.2.3" << 200 << metaWithDigestValue("null") << 200 << kImage << noDigest
                                     << 1;
        QTest::newRow("digest as a number") << "1.2.3" << 200 << metaWithDigestValue("12345") << 200 << kImage
                                            << noDigest << 1;
        QTest::newRow("63 hex digits") << "1.2.3" << 200 << meta(sha(kImage).left(63)) << 200 << kImage << noDigest
                                       << 1;
        QTest::newRow("digest with a trailing blank") << "1.2.3" << 200 << meta(sha(kImage) + " ") << 200 << kImage
                                                      << noDigest << 1;
        QTest::newRow("digest with a line break") << "1.2.3" << 200 << meta(sha(kImage) + "\\n") << 200 << kImage
                                                  << noDigest << 1;
        QTest::newRow("64 digits, not all hex") << "1.2.3" << 200 << meta(sha(kImage).left(63) + "g") << 200 << kImage
                                                << noDigest << 1;
        QTest::newRow("HTML portal page")
            << "1.2.3" << 200 << metaWithDigestValue(QByteArray()) << 200
            << QByteArray("<html><body>Please log in</body></html>\r\n\r\n") << noDigest << 1;
        QTest::newRow("HEX image that does not parse") << "1.2.3" << 200 << meta(sha(":1\n"), "fw.hex") << 200
                                                       << QByteArray(":1\n") << "在线固件无效（fw.hex）：HEX 第 1 行记录过短" << 2;
        const QByteArray hex = hexText(kImage);
        const QByteArray stray = "x" + hex;
        QTest::newRow("HEX text with a stray first line")
            << "1.2.3" << 200 << meta(sha(stray)) << 200 << stray
            << "在线固件无效（zor_user_1.2.3.bin）：HEX 第 1 行包含非法字符" << 2;
        QList<QByteArray> lines = hex.split('\n');
        lines[2] = "xx" + lines[2].mid(1);
        const QByteArray lostColon = lines.join('\n');
        QTest::newRow("HEX text named .img, a record without its colon")
            << "1.2.3" << 200 << meta(sha(lostColon), "fw.img") << 200 << lostColon
            << "在线固件无效（fw.img）：HEX 第 3 行包含非法字符" << 2;
        // HEX text damaged on its way (a zero block, one flipped high bit) under a name that is not
        // ".hex": refused naming the line, never flashed as text.
        QByteArray zeroBlock = hex;
        zeroBlock.replace(512, 512, QByteArray(512, '\0'));
        QTest::newRow("HEX text named .img, a zero block")
            << "1.2.3" << 200 << meta(sha(zeroBlock), "fw.img") << 200 << zeroBlock
            << QStringLiteral("在线固件无效（fw.img）：HEX 第 %1 行包含非法字符").arg(hex.left(512).count('\n') + 1) << 2;
        QByteArray highBit = hex;
        highBit[700] = char(highBit.at(700) | 0x80);
        QTest::newRow("HEX text, default name, a high bit set")
            << "1.2.3" << 200 << meta(sha(highBit), QByteArray()) << 200 << highBit
            << QStringLiteral("在线固件无效（zor_user_1.2.3.bin）：HEX 第 %1 行包含非法字符").arg(hex.left(700).count('\n') + 1)
            << 2;
        const QByteArray notes("release notes\r\n");
        QTest::newRow("text without a record, no name")
            << "1.2.3" << 200 << meta(sha(notes), QByteArray()) << 200 << notes
            << "在线固件无效（zor_user_1.2.3.bin）：HEX 无有效记录" << 2;
    }

    void failedDownloadLeavesTheDeviceAlone()
    {
        QFETCH(QString, version);
        QFETCH(int, metaStatus);
        QFETCH(QByteArray, metaBody);
        QFETCH(int, imageStatus);
        QFETCH(QByteArray, imageBody);
        QFETCH(QString, message);
        QFETCH(int, requests);
        const QByteArray path = "/v1/dev/firmware/zor_user/1.2.3";
        server->setRoute(path + "/meta", route(metaStatus, metaBody));
        server->setRoute(path, route(imageStatus, imageBody));
        // A short limit only where the first request is the one that hangs: when the image hangs,
        // the metadata must come first, which a loaded machine may not manage in a short limit.
        const QStringList lines = runOnline(version, QStringLiteral("firmware"), metaStatus == -1 ? 1500 : 20000);

        QCOMPARE(lines.last(), "result:transfer_fail|"
                                     + QString(message).replace("%1", server->baseUrl() + QString::fromLatin1(path)));
        QCOMPARE(server->requests().size(), requests);
        // The user reads every failure, and every step before it, in Chinese.
        for (const QString &line : lines) {
            if (line.startsWith("status:"))
                QVERIFY2(latinWords(line.mid(7)).isEmpty(), qPrintable(line));
            else if (line.startsWith("result:"))
                QVERIFY2(latinWords(line.section(QLatin1Char('|'), 1)).isEmpty(), qPrintable(line));
        }
        QVERIFY(sim->requests().isEmpty()); // nothing was sent to the sensor
        QCOMPARE(sim->state().firmwareWrites, 0);
    }

    // A body above the cap is cut off as soon as it is announced (the rows that announce a large
    // body send only a little of it) or has come in; one that never ends is cut off by the limit
    // of the whole request. Either way memory stays near the cap.
    void oversizedOrEndlessBodies_data()
    {
        QTest::addColumn<bool>("metadata"); // the body under test is the metadata's (else the image's)
        QTest::addColumn<TestHttpsServer::Route>("body");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("message");
        const qint64 MiB = 1024 * 1024;
        const QString metaTooLarge = QStringLiteral("获取固件元数据失败：回复超过 65536 字节上限");
        const QString imageTooLarge = QStringLiteral("下载固件失败：回复超过 16777216 字节上限");
        QTest::newRow("metadata announced above 64 KiB")
            << true << TestHttpsServer::stream(1024, 300 * MiB) << 20000 << metaTooLarge;
        QTest::newRow("metadata above 64 KiB, no length") << true << TestHttpsServer::stream(MiB) << 20000
                                                          << metaTooLarge;
        QTest::newRow("image announced above 16 MiB")
            << false << TestHttpsServer::stream(MiB, 300 * MiB) << 20000 << imageTooLarge;
        QTest::newRow("image above 16 MiB, no length") << false << TestHttpsServer::stream(64 * MiB) << 20000
                                                       << imageTooLarge;
        // The metadata comes first, so the image runs into the production limit.
        QTest::newRow("image trickling without end")
            << false << TestHttpsServer::stream(-1, -1, 16, 50) << 20000 << QStringLiteral("下载固件失败：超时");
    }

    void oversizedOrEndlessBodies()
    {
        QFETCH(bool, metadata);
        QFETCH(TestHttpsServer::Route, body);
        QFETCH(int, timeoutMs);
        QFETCH(QString, message);
        const QByteArray path = "/v1/dev/firmware/zor_user/1.2.3";
        server->setRoute(path + "/meta", metadata ? body : TestHttpsServer::ok(meta(sha(kImage))));
        server->setRoute(path, metadata ? TestHttpsServer::ok(kImage) : body);
        QVERIFY(resetPeakMemory());
        const qint64 before = peakMemoryKiB();
        const QStringList lines = runOnline(QStringLiteral("1.2.3"), QStringLiteral("firmware"), timeoutMs);

        QCOMPARE(lines.last(), "result:transfer_fail|" + message);
        QCOMPARE(server->requests().size(), metadata ? 1 : 2);
        QVERIFY(sim->requests().isEmpty());
        const qint64 grownMiB = (peakMemoryKiB() - before) / 1024;
        qInfo("peak memory grew by %lld MiB", grownMiB);
        // Under AddressSanitizer freed blocks stay quarantined and the peak says nothing about the cap.
#ifndef __SANITIZE_ADDRESS__
        QVERIFY2(grownMiB < 48, qPrintable(QStringLiteral("memory grew by %1 MiB").arg(grownMiB)));
#endif
    }

    // The token goes to https addresses only: over plain http the requests go without it.
    void tokenStaysOffPlainHttp()
    {
        std::unique_ptr<TestHttpsServer> plain(TestHttpsServer::plainHttp());
        QVERIFY(plain->listenLocal());
        qputenv("ZOR_PROV_BASE_URL", plain->baseUrl().toUtf8());
        const QByteArray path = "/v1/dev/firmware/zor_user/1.2.3";
        plain->setRoute(path + "/meta", TestHttpsServer::ok(meta(sha(kImage)), "application/json"));
        plain->setRoute(path, TestHttpsServer::ok(kImage));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));

        QCOMPARE(lines.last(), QStringLiteral("result:success|升级成功"));
        const QList<TestHttpsServer::Request> seen = plain->requests();
        QCOMPARE(seen.size(), 2);
        for (const TestHttpsServer::Request &r : seen) {
            QVERIFY(!r.headers.contains("authorization"));
            QCOMPARE(r.headers.value("cache-control"), QByteArray("no-cache"));
        }
        const QString logged = testLog.text();
        QCOMPARE(logged.count(QStringLiteral("[WARNING] bearer token withheld: the address is not https: ")
                              + plain->baseUrl() + QString::fromLatin1(path)),
                 2);
        QVERIFY(!logged.contains(QStringLiteral("tok-123")));
    }

    // Over plain http the token is not sent, but it is still a secret of every request: a server
    // that knows it and writes it into a reason phrase or a body never gets it shown or logged.
    void tokenEchoedOverPlainHttpStaysOut_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("result");
        QTest::newRow("reason phrase") << QByteArray("HTTP/1.1 500 token tok-123 refused\r\nContent-Length: 0\r\n\r\n")
                                       << "获取固件元数据失败：HTTP 500: 服务器内部错误";
        QTest::newRow("body of a redirect")
            << QByteArray("HTTP/1.1 302 Found\r\nContent-Length: 21\r\n\r\nyour token is tok-123")
            << "获取固件元数据失败：HTTP 302: 服务器要求重定向（不跟随重定向）";
    }

    void tokenEchoedOverPlainHttpStaysOut()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, result);
        std::unique_ptr<TestHttpsServer> plain(TestHttpsServer::plainHttp());
        QVERIFY(plain->listenLocal());
        qputenv("ZOR_PROV_BASE_URL", plain->baseUrl().toUtf8());
        plain->setRoute("/v1/dev/firmware/zor_user/1.2.3/meta", TestHttpsServer::rawAnswer(answer));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));

        QCOMPARE(lines.last(), "result:transfer_fail|" + result);
        QVERIFY(!plain->requests().isEmpty());
        QVERIFY(!plain->requests().first().headers.contains("authorization"));
        const QString logged = testLog.text();
        QVERIFY2(logged.contains(RequestSecrets::withheldNote()), qPrintable(logged));
        for (const QString &text : {lines.join('\n'), logged})
            QVERIFY2(!text.contains(QStringLiteral("tok-123")), qPrintable(text));
        QCOMPARE(sim->state().firmwareWrites, 0);
    }

    // A base address may carry "user:password@": no form of the password reaches the log or the
    // message, which name the address by its host and path. An address that does not parse
    // fails at the network layer.
    void passwordStaysOutOfLogAndMessage_data() { addUserInfoRows(); }

    void passwordStaysOutOfLogAndMessage()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(bool, reachesHost);
        const QString plainBase = server->baseUrl();
        qputenv("ZOR_PROV_BASE_URL", withUserInfo(plainBase, userInfo));
        server->setRoute("/v1/dev/firmware/zor_user/1.2.3/meta", TestHttpsServer::status(404, "gone"));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));

        const QString result = lines.last();
        QVERIFY2(passwordTraces(lines.join('\n')).isEmpty(), qPrintable(lines.join('\n')));
        if (reachesHost)
            QCOMPARE(result, QStringLiteral("result:transfer_fail|获取固件元数据失败：HTTP 404: 服务器上没有该资源"));
        else
            QVERIFY2(result.startsWith(QStringLiteral("result:transfer_fail|获取固件元数据失败：")), qPrintable(result));
        const QString logged = testLog.text();
        QVERIFY2(passwordTraces(logged).isEmpty(), qPrintable(logged));
        QVERIFY(logged.contains(QStringLiteral("[INFO] [online_upgrade] product=zor_user version=1.2.3 base=%1\n")
                                    .arg(plainBase)));
        QVERIFY(logged.contains(QStringLiteral("[ERROR] [online_upgrade] meta fetch failed: ")));
        QCOMPARE(sim->state().firmwareWrites, 0);
    }

    // A server may echo the request it got: the Basic credentials the network layer answers a
    // challenge with, the bearer token, a password that went out in the path. None of it reaches
    // the result or the log, and the body's excerpt (logged only) stays on one line.
    void echoedSecretsStayOut_data() { addEchoRows(); }

    void echoedSecretsStayOut()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, basic);
        qputenv("ZOR_PROV_BASE_URL", echoBaseAddress(server->baseUrl(), server->serverPort(), userInfo));
        qputenv("ZOR_PROV_TOKEN", token);
        // A status that is no network error (a redirect, which is not followed): its body is logged.
        server->setFallbackRoute(TestHttpsServer::echo(302, echoRealm(basic)));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));

        const QList<TestHttpsServer::Request> seen = server->requests();
        QVERIFY(!seen.isEmpty());
        QCOMPARE(seen.last().headers.value("authorization"), echoedAuthorization(basic, token));
        const QString result = lines.last();
        QCOMPARE(result, QStringLiteral("result:transfer_fail|获取固件元数据失败：HTTP 302: 服务器要求重定向（不跟随重定向）"));
        const QString logged = testLog.text();
        QVERIFY2(logged.contains(QStringLiteral("[online_upgrade] request answered HTTP 302: %1").arg(RequestSecrets::withheldNote())),
                 qPrintable(logged));
        for (const QString &text : {lines.join('\n'), logged})
            QVERIFY2(echoedSecretTraces(text, basic, token).isEmpty(), qPrintable(text));
        QVERIFY2(!result.contains(QLatin1Char('\n')) && !result.contains(QLatin1Char('\r')), qPrintable(result));
        for (const QString &line : logged.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QLatin1Char('[')) && !line.contains(QLatin1Char('\r')), qPrintable(line));
        QCOMPARE(sim->state().firmwareWrites, 0);
    }

    // Servers that echo what they got in an encoding of their own, over HTTPS, http and IPv6,
    // against the password and token table: no secret, whole or in part, reaches a result, a
    // status or the log, whether the metadata echoes it in a redirect's body, in an error's reason
    // phrase or as the file name of a good reply; a text holding one is withheld.
    void encodedEchoesStayOut_data() { addEncodedEchoRows(); }

    void encodedEchoesStayOut()
    {
        QFETCH(QByteArray, transport);
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, encoding);
        server = echoServer(transport, *certs);
        QVERIFY(server);
        qputenv("ZOR_PROV_BASE_URL", echoBaseAddress(server->baseUrl(), server->serverPort(), userInfo));
        qputenv("ZOR_PROV_TOKEN", token);
        const QByteArray path = "/v1/dev/firmware/zor_user/1.2.3";
        TestHttpsServer::Route failing = TestHttpsServer::echo(echoedInReason(encoding) ? 500 : 302);
        failing.echoEncoding = encoding;
        server->setRoute(path + "/meta", failing);
        QStringList texts = runOnline(QStringLiteral("1.2.3"));
        QVERIFY2(texts.last().startsWith(QStringLiteral("result:transfer_fail|获取固件元数据失败：HTTP ")), qPrintable(texts.last()));
        // The server's text (an error's reason phrase, a redirect's body) is never quoted: the
        // result says the status in Chinese.
        if (echoedInReason(encoding))
            QCOMPARE(texts.last(), QStringLiteral("result:transfer_fail|获取固件元数据失败：HTTP 500: 服务器内部错误"));
        else
            QCOMPARE(texts.last(), QStringLiteral("result:transfer_fail|获取固件元数据失败：HTTP 302: 服务器要求重定向（不跟随重定向）"));
        QCOMPARE(sim->state().firmwareWrites, 0);

        // A whole upgrade takes a while: the good reply is tried with the token and the password
        // outside Latin-1.
        if (transport == "https" && (userInfo.isEmpty() || userInfo.contains("%E5"))) {
            TestHttpsServer::Route good = TestHttpsServer::echo(200);
            good.echoEncoding = echoedInReason(encoding) ? QByteArray("raw") : encoding;
            good.echoTemplate = meta(sha(kImage), "%ECHO%");
            server->setRoute(path + "/meta", good);
            server->setRoute(path, TestHttpsServer::ok(kImage));
            const QStringList lines = runOnline(QStringLiteral("1.2.3"));
            QCOMPARE(lines.last(), QStringLiteral("result:success|升级成功"));
            QCOMPARE(sim->state().firmwareWrites, 1);
            texts << lines;
        }
        texts << testLog.text();
        for (const QString &text : texts)
            QVERIFY2(encodedEchoTraces(text, userInfo).isEmpty(), qPrintable(text));
    }

    // Basic credentials in the address work on every request (metadata and image), over HTTPS,
    // IPv6 and http, a password outside Latin-1 going in UTF-8; no token goes with them.
    void basicCredentialsOnEveryRequest_data() { addBasicCredentialRows({"https", "ipv6", "http"}); }

    void basicCredentialsOnEveryRequest()
    {
        QFETCH(QByteArray, transport);
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, credentials);
        server = echoServer(transport, *certs);
        QVERIFY(server);
        qputenv("ZOR_PROV_BASE_URL", withUserInfo(server->baseUrl(), userInfo));
        const QByteArray path = "/v1/dev/firmware/zor_user/1.2.3";
        TestHttpsServer::Route metaRoute = TestHttpsServer::ok(meta(sha(kImage)), "application/json");
        metaRoute.basicRealm = "zor";
        TestHttpsServer::Route imageRoute = TestHttpsServer::ok(kImage);
        imageRoute.basicRealm = "zor";
        server->setRoute(path + "/meta", metaRoute);
        server->setRoute(path, imageRoute);
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));
        QCOMPARE(lines.last(), QStringLiteral("result:success|升级成功"));
        const QList<TestHttpsServer::Request> seen = server->requests();
        QCOMPARE(seen.size(), 2);
        for (const TestHttpsServer::Request &request : seen)
            QCOMPARE(request.headers.value("authorization"), "Basic " + credentials.toBase64());
        QCOMPARE(sim->state().firmwareWrites, 1);
        const QString logged = testLog.text();
        QVERIFY2(passwordTraces(logged).isEmpty(), qPrintable(logged));
    }

    // Without a limit set by its caller, each download request may take 20 s as a whole.
    void requestLimitIsTwentySeconds()
    {
        OnlineCapableBootUpgradeWorker worker(client.get(), QVariant(QStringLiteral("1.2.3")), QStringLiteral("firmware"),
                                              QStringLiteral("online"), QStringLiteral("zor_user/1.2.3"));
        QCOMPARE(worker.requestTimeoutMs(), 20000);
    }

    // Both requests of a download (metadata, image) trust the system's roots and ISRG Root X1
    // besides the company root the test server's certificate chains to.
    void requestsTrustSystemRoots()
    {
        server->setRoute("/meta", TestHttpsServer::ok(meta(sha(kImage))));
        server->setRoute("/image", TestHttpsServer::ok(kImage));
        GetProbe probe(client.get());
        QNetworkAccessManager manager;
        QList<QSslConfiguration> sent;
        connect(&manager, &QNetworkAccessManager::finished, this,
                [&sent](QNetworkReply *reply) { sent << reply->request().sslConfiguration(); });
        QVERIFY(probe.httpGetBlocking(manager, server->baseUrl() + "/meta", 64 * 1024).error.isEmpty());
        QCOMPARE(probe.httpGetBlocking(manager, server->baseUrl() + "/image", 16 * 1024 * 1024).body, kImage);
        QCOMPARE(sent.size(), 2);
        for (const QSslConfiguration &config : sent) {
            QString why;
            QVERIFY2(trustsSystemRootsAndIsrg(config, &why), qPrintable(why));
            QVERIFY(config.caCertificates().contains(certs->ca));
        }
    }

    void untrustedServerGetsNoRequest()
    {
        trustTestCa(false);
        server->setRoute("/v1/dev/firmware/zor_user/1.2.3/meta", TestHttpsServer::ok(meta(sha(kImage))));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"));
        QVERIFY2(lines.last().startsWith(QStringLiteral("result:transfer_fail|获取固件元数据失败：安全连接失败")),
                 qPrintable(lines.last()));
        QVERIFY(server->requests().isEmpty());
        QVERIFY(sim->requests().isEmpty());
    }

    void lutUpgradeNeverDownloads()
    {
        server->setRoute("/v1/dev/firmware/zor_user/1.2.3/meta", TestHttpsServer::ok(meta(sha(kImage))));
        const QStringList lines = runOnline(QStringLiteral("1.2.3"), QStringLiteral("lut"));
        QCOMPARE(lines, (QStringList{"busy:1", "progress:0", "result:transfer_fail|升级文件不存在"}));
        QVERIFY(server->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_OnlineFirmwareSource)
#include "tst_OnlineFirmwareSource.moc"
