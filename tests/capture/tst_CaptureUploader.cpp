// The capture uploader against a real HTTPS server on 127.0.0.1 with a test certificate authority:
// the request it sends, how replies are judged, retries, cancellation and TLS failures.
#include "capture/CaptureUploader.h"
#include "common/RequestSecrets.h"
#include "capture/CollectorSettings.h"
#include "common/ServiceSettings.h"
#include "device/ClientTestUtil.h"
#include "support/TestHttpsServer.h"
#include "support/TlsTrust.h"
#include "support/UserInfoCases.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using capture_uploader::UploadResult;

// Registers Route so it can be a QTest data column and be fetched with QFETCH, as judgesReplies
// does.
Q_DECLARE_METATYPE(TestHttpsServer::Route)

namespace {

struct FormPart
{
    // parseForm lower-cases the header names and trims the values. A header name that repeats
    // keeps its last value.
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
};

// Splits a multipart/form-data body at the boundary named in its Content-Type.
QList<FormPart> parseForm(const QByteArray &contentType, const QByteArray &body)
{
    QList<FormPart> parts;
    // A Content-Type without "boundary=" yields no parts, so a caller's size check fails instead
    // of reading garbage.
    const int at = contentType.indexOf("boundary=");
    if (at < 0)
        return parts;
    // 9 is the length of "boundary=". A quoted boundary is cut to the text between its first quote
    // and the next one.
    QByteArray boundary = contentType.mid(at + 9).trimmed();
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    const QByteArray delim = "--" + boundary;
    int pos = body.indexOf(delim);
    while (pos >= 0) {
        int start = pos + delim.size();
        // A delimiter directly followed by "--" closes the body, so no part follows it.
        if (body.mid(start, 2) == "--")
            break;
        // Skips the CRLF after the delimiter, so the chunk starts at the part's first header line.
        start += 2;
        // Searching for CRLF plus the delimiter leaves that CRLF out of the part's body. This lets
        // the body be compared byte for byte with the file that was sent.
        const int next = body.indexOf("\r\n" + delim, start);
        if (next < 0)
            break;
        const QByteArray chunk = body.mid(start, next - start);
        const int split = chunk.indexOf("\r\n\r\n");
        FormPart part;
        // Header lines are split on LF, and trimming removes the CR each line keeps. A line
        // without a colon after at least one character is skipped.
        for (const QByteArray &line : chunk.left(split).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                part.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        // +4 steps over the blank line (CRLF CRLF) that ends the headers.
        part.body = chunk.mid(split + 4);
        parts.append(part);
        // next + 2 points past the CRLF, at the next delimiter, where the loop looks again.
        pos = next + 2;
    }
    return parts;
}

// Returns the path written, or an empty string when the file cannot be opened or is written short,
// so callers can check with isEmpty. An existing file is truncated and replaced.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return QString();
    return path;
}

// Builds a small CSV of a metadata line, a column line and rows such as "3,9,12.500000". Different
// row counts give different bytes, which lets a test tell which version of the file was sent.
QByteArray csvText(int rows)
{
    QByteArray out = "\xEF\xBB\xBF# schema_version=2\nframe_idx,host_rx_ms,xc\n";
    for (int i = 0; i < rows; ++i)
        out += QByteArray::number(i) + "," + QByteArray::number(i * 3) + ",12.500000\n";
    return out;
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. Once the probe closes, nothing listens there, so a
    // connection to it is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

UploadResult resultOf(const QSignalSpy &spy, int index = 0)
{
    // Takes argument 0 of the finished emission at the given index, the UploadResult.
    return spy.at(index).at(0).value<UploadResult>();
}

constexpr int kWaitMs = 20000; // generous bound for one attempt on a loaded machine

} // namespace

class tst_CaptureUploader : public QObject
{
    Q_OBJECT

    MarkedLog log;
    std::unique_ptr<TestCertificates> certs;
    // The default TLS configuration as it was before the test CA was added. trustTestCa always
    // starts from this copy, so the CA is never added twice.
    QSslConfiguration original;
    // Made afresh in init and destroyed in cleanup. Some tests replace it with a plain-http server
    // or an echo server.
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    // The 50-row file that init writes and its bytes, for comparing with what the server received.
    QString csvPath;
    QByteArray csvContent;

    // With trust the test CA is added to the roots. Without it only the original roots remain, so
    // the server's certificate fails to verify. This sets the process-wide default, so it holds
    // for every later request until changed.
    void trustTestCa(bool trust)
    {
        QSslConfiguration config = original;
        if (trust)
            config.setCaCertificates(config.caCertificates() << certs->ca);
        QSslConfiguration::setDefaultConfiguration(config);
    }

    // One upload of the CSV file with a single retry allowed, which must be taken: the result,
    // and the retry's reason in *reason. Without a result, its message says so.
    UploadResult uploadWithOneRetry(QString *reason)
    {
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        UploadResult result;
        // An httpStatus of -1 marks that no usable result came, either a time-out or a wrong
        // number of retries. The message tells which.
        result.httpStatus = -1;
        result.message = QStringLiteral("no result");
        if (!done.wait(kWaitMs))
            return result;
        if (retrying.count() != 1) {
            result.message = QStringLiteral("%1 retries").arg(retrying.count());
            return result;
        }
        *reason = retrying.at(0).at(3).toString();
        return resultOf(done);
    }

    // One upload of the CSV file without retries; without a result, its message says so.
    UploadResult uploadOnce()
    {
        // "0" allows a single attempt, so a failure comes back without any delay.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "0");
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        uploader.upload("{}", csvPath, QString());
        UploadResult result;
        result.httpStatus = -1;
        result.message = QStringLiteral("no result");
        return done.wait(kWaitMs) ? resultOf(done) : result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
        certs.reset(new TestCertificates);
        QVERIFY2(certs->isValid(), qPrintable(certs->errorString()));
        // Saved before any change, so that trustTestCa has an untouched base.
        original = QSslConfiguration::defaultConfiguration();
    }

    void init()
    {
        // Trust is restored for each test because untrustedCertificate turns it off.
        trustTestCa(true);
        server.reset(new TestHttpsServer(certs->serverCert, certs->serverKey));
        QVERIFY(server->listenLocal());
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
        // Settings are loaded from a path in the new directory where no file exists. Tests that
        // need conf.ini values write one and load it again.
        loadServiceSettings(dir->filePath(QStringLiteral("absent.ini")));
        qputenv("ZOR_COLLECTOR_BASE_URL", server->baseUrl().toUtf8());
        qputenv("ZOR_COLLECTOR_TOKEN", "tok-123");
        // With the variable unset, the default of two retries applies, which is three attempts
        // ("attempt 1/3" in sendsMultipartRequest's log).
        qunsetenv("ZOR_COLLECTOR_UPLOAD_RETRIES");
        csvContent = csvText(50);
        // The name has the shape captureFileName gives a first part.
        csvPath = writeFile(*dir, QStringLiteral("capture_20240506_070809.csv"), csvContent);
        QVERIFY(!csvPath.isEmpty());
        // Marked after setup, so that sinceMark holds only this test's lines.
        log.mark();
    }

    void cleanup()
    {
        // The server is shut down before the temporary directory and its files are removed.
        server.reset();
        dir.reset();
    }

    void collectorSettings_data()
    {
        QTest::addColumn<QByteArray>("retriesEnv"); // null: unset
        QTest::addColumn<int>("retries");
        // Unset, empty, or not wholly a number gives the default 2. A negative value counts as 0,
        // and a value above 10 is capped at 10.
        QTest::newRow("unset") << QByteArray() << 2;
        QTest::newRow("empty") << QByteArray("") << 2;
        QTest::newRow("not a number") << QByteArray("abc") << 2;
        QTest::newRow("trailing junk") << QByteArray("3x") << 2;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("negative") << QByteArray("-3") << 0;
        QTest::newRow("in range") << QByteArray("4") << 4;
        QTest::newRow("above range") << QByteArray("15") << 10;
    }

    // Environment first, conf.ini defaults for unset or empty variables.
    void collectorSettings()
    {
        QFETCH(QByteArray, retriesEnv);
        QFETCH(int, retries);
        // A null QByteArray stands for an unset variable, as distinct from an empty one.
        if (retriesEnv.isNull())
            qunsetenv("ZOR_COLLECTOR_UPLOAD_RETRIES");
        else
            qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", retriesEnv);
        QCOMPARE(collectorUploadRetries(), retries);

        const QString conf = writeFile(*dir, QStringLiteral("conf.ini"),
                                       "[General]\ncollector_base_url=https://c.test/base/\ncollector_token=ctok\n");
        loadServiceSettings(conf);
        // An empty variable counts as unset here, so the conf.ini value is used.
        qputenv("ZOR_COLLECTOR_BASE_URL", "");
        qunsetenv("ZOR_COLLECTOR_TOKEN");
        QCOMPARE(collectorBaseUrl(), QStringLiteral("https://c.test/base/"));
        QCOMPARE(collectorToken(), QByteArray("ctok"));
        qputenv("ZOR_COLLECTOR_BASE_URL", "https://x.test:8443/\xE6\xB5\x8B");
        qputenv("ZOR_COLLECTOR_TOKEN", "env-tok");
        QCOMPARE(collectorBaseUrl(), QStringLiteral("https://x.test:8443/\u6D4B"));
        QCOMPARE(collectorToken(), QByteArray("env-tok"));
    }

    void sendsMultipartRequest_data()
    {
        QTest::addColumn<QString>("csvName");
        QTest::addColumn<bool>("withLut");
        QTest::addColumn<QByteArray>("basePath"); // appended to the server address
        QTest::addColumn<QByteArray>("sentFileName"); // filename= of the frames part
        // A double quote in the CSV name is sent percent-encoded in filename=, as "%22".
        QTest::newRow("csv and lut") << "capture_20240506_070809.csv" << true << QByteArray() << QByteArray(
                                            "capture_20240506_070809.csv");
        QTest::newRow("csv only") << "capture_20240506_070809_part02.csv" << false << QByteArray()
                                  << QByteArray("capture_20240506_070809_part02.csv");
        QTest::newRow("base with a path") << "c.csv" << false << QByteArray("/collector") << QByteArray("c.csv");
        QTest::newRow("quote in the name") << "we\"ird.csv" << false << QByteArray() << QByteArray("we%22ird.csv");
    }

    void sendsMultipartRequest()
    {
        QFETCH(QString, csvName);
        QFETCH(bool, withLut);
        QFETCH(QByteArray, basePath);
        QFETCH(QByteArray, sentFileName);
        qputenv("ZOR_COLLECTOR_BASE_URL", server->baseUrl().toUtf8() + basePath);
        qputenv("ZOR_COLLECTOR_TOKEN", "secret-token-42");
        // The route includes the base path, so a request that dropped the path would miss the
        // route.
        server->setRoute(basePath + "/v1/captures",
                         TestHttpsServer::status(201, "{\"capture_id\":\"cap-7\",\"other\":1}"));
        const QByteArray lutContent = ":020000040800F2\n:00000001FF\n";
        const QString csv = writeFile(*dir, csvName, csvContent);
        const QString lut = withLut ? writeFile(*dir, QStringLiteral("capture_x.lut.hex"), lutContent) : QString();
        // The meta bytes are handed over as they are and must arrive unchanged as the first part.
        const QByteArray meta = "{\"schema_version\":2,\"csv_filename\":\"c.csv\",\"part_index\":1}";

        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy progress(&uploader, &CaptureUploader::progress);
        uploader.upload(meta, csv, lut);
        QVERIFY(done.wait(kWaitMs));
        QCOMPARE(done.count(), 1);
        const UploadResult result = resultOf(done);
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.captureId, QStringLiteral("cap-7"));
        QCOMPARE(result.httpStatus, 201);
        // A success has an empty message and takes capture_id from the JSON reply. Any other keys
        // in the reply are ignored.
        QVERIFY(result.message.isEmpty());

        QCOMPARE(server->requests().size(), 1);
        const TestHttpsServer::Request req = server->requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, basePath + "/v1/captures");
        QCOMPARE(req.headers.value("authorization"), QByteArray("Bearer secret-token-42"));
        QCOMPARE(req.headers.value("cache-control"), QByteArray("no-cache"));
        QVERIFY(req.headers.value("content-type").startsWith("multipart/form-data; boundary="));

        struct Expected
        {
            QByteArray type, disposition, body;
        };
        // The parts come in this order: meta as meta.json, frames under the CSV's file name, then
        // lut only when a LUT path was given. Each part carries exactly two headers.
        QList<Expected> expected{
            {"application/json", "form-data; name=\"meta\"; filename=\"meta.json\"", meta},
            {"text/csv", "form-data; name=\"frames\"; filename=\"" + sentFileName + "\"", csvContent}};
        if (withLut)
            expected.append({"application/octet-stream", "form-data; name=\"lut\"; filename=\"capture_x.lut.hex\"",
                             lutContent});
        const QList<FormPart> parts = parseForm(req.headers.value("content-type"), req.body);
        QCOMPARE(parts.size(), expected.size());
        for (int i = 0; i < parts.size(); ++i) {
            QCOMPARE(parts[i].headers.size(), 2);
            QCOMPARE(parts[i].headers.value("content-type"), expected[i].type);
            QCOMPARE(parts[i].headers.value("content-disposition"), expected[i].disposition);
            QCOMPARE(parts[i].body, expected[i].body);
        }

        // The body's progress, passed on as the reply reports it, reaches its full size.
        bool complete = false;
        for (const QList<QVariant> &args : progress)
            complete = complete || (args.at(0).toLongLong() == req.body.size() && args.at(1).toLongLong() == req.body.size());
        QVERIFY(complete);

        const QString text = log.sinceMark();
        // The POST line names the URL, the CSV path, the meta size in bytes and the attempt out of
        // the total.
        QVERIFY2(text.contains(QStringLiteral("CaptureUploader: POST %1%2/v1/captures (csv=%3, meta=%4 B, attempt 1/3)")
                                   .arg(server->baseUrl(), QString::fromUtf8(basePath), csv,
                                        QString::number(meta.size()))),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("CaptureUploader ok: capture_id=cap-7, status=201, attempt=1/3")));
        // The token goes out in the Authorization header but must never show in the log.
        QVERIFY2(!text.contains(QStringLiteral("secret-token-42")), "the token reached the log");
    }

    // Without environment variables the defaults from conf.ini apply.
    void usesDefaultSettings()
    {
        // conf.ini holds both settings. The base-URL variable is unset and the token variable is
        // empty, so both come from the file.
        const QString conf = writeFile(*dir, QStringLiteral("conf.ini"),
                                       "[General]\ncollector_base_url=" + server->baseUrl().toUtf8()
                                           + "\ncollector_token=conf-tok\n");
        loadServiceSettings(conf);
        qunsetenv("ZOR_COLLECTOR_BASE_URL");
        qputenv("ZOR_COLLECTOR_TOKEN", "");
        server->setRoute("/v1/captures", TestHttpsServer::ok("{}", "application/json"));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs));
        QVERIFY(resultOf(done).ok);
        QCOMPARE(server->requests().value(0).headers.value("authorization"), QByteArray("Bearer conf-tok"));
    }

    void judgesReplies_data()
    {
        QTest::addColumn<QByteArray>("retriesEnv");
        QTest::addColumn<TestHttpsServer::Route>("route");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("captureId");
        QTest::addColumn<int>("status");
        // An empty messageStart means the message must be empty. Otherwise the message must begin
        // with messageStart and end with messageEnd.
        QTest::addColumn<QString>("messageStart"); // "" = empty message
        QTest::addColumn<QString>("messageEnd");
        QTest::addColumn<int>("requests");

        const QByteArray big(2000, 'x');
        // 2xx replies succeed even with no JSON body or a non-string capture_id; in those cases
        // captureId stays empty.
        QTest::newRow("201 with id") << QByteArray() << TestHttpsServer::status(201, "{\"capture_id\":\"abc\"}") << true
                                     << "abc" << 201 << "" << "" << 1;
        QTest::newRow("200 empty body") << QByteArray() << TestHttpsServer::ok("") << true << "" << 200 << "" << "" << 1;
        QTest::newRow("200 not json") << QByteArray() << TestHttpsServer::ok("stored") << true << "" << 200 << "" << ""
                                      << 1;
        QTest::newRow("200 id not a string") << QByteArray() << TestHttpsServer::ok("{\"capture_id\":42}") << true << ""
                                             << 200 << "" << "" << 1;
        // 4xx replies fail with no retry, even when retries are allowed. The message has the form
        // "网络错误: …(HTTP n) — body".
        QTest::newRow("404 not retried") << QByteArray() << TestHttpsServer::status(404, "no such thing") << false << ""
                                         << 404 << "网络错误: " << "(HTTP 404) — no such thing" << 1;
        QTest::newRow("409 not retried") << QByteArray("2") << TestHttpsServer::status(409, "taken") << false << ""
                                         << 409 << "网络错误: " << "(HTTP 409) — taken" << 1;
        QTest::newRow("422 not retried") << QByteArray("2") << TestHttpsServer::status(422, "bad csv") << false
                                         << "" << 422 << "网络错误: " << "(HTTP 422) — bad csv" << 1;
        QTest::newRow("429 not retried") << QByteArray("2") << TestHttpsServer::status(429, "slow down") << false
                                         << "" << 429 << "网络错误: " << "(HTTP 429) — slow down" << 1;
        QTest::newRow("401 without body") << QByteArray("5") << TestHttpsServer::status(401, "") << false << "" << 401
                                          << "网络错误: " << "(HTTP 401)" << 1;
        // A 302 fails with no retry, and "HTTP 302" both starts and ends its message.
        QTest::newRow("302 not retried") << QByteArray() << TestHttpsServer::status(302, "") << false << "" << 302
                                         << "HTTP 302" << "HTTP 302" << 1;
        // With retries set to 0, the 2000-byte body is cut to 512 bytes in the message.
        QTest::newRow("500 body cut to 512 bytes")
            << QByteArray("0") << TestHttpsServer::status(500, big) << false << "" << 500 << "网络错误: "
            << "(HTTP 500) — " + QString(512, QLatin1Char('x')) << 1;
        // The body stops before the 100 bytes its Content-Length promises. This counts as a
        // failure and is retried, and the message ends with the retry count.
        QTest::newRow("200 cut short is retried")
            << QByteArray("1")
            << TestHttpsServer::rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"cap")
            << false << "" << 200 << "网络错误: " << " [已重试 1 次]" << 2;
    }

    void judgesReplies()
    {
        QFETCH(QByteArray, retriesEnv);
        QFETCH(TestHttpsServer::Route, route);
        QFETCH(bool, ok);
        QFETCH(QString, captureId);
        QFETCH(int, status);
        QFETCH(QString, messageStart);
        QFETCH(QString, messageEnd);
        QFETCH(int, requests);
        if (!retriesEnv.isNull())
            qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", retriesEnv);
        server->setRoute("/v1/captures", route);
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs));
        // Waits briefly so that a second finished signal or a late retry would be seen.
        QTest::qWait(50); // nothing may follow the result
        QCOMPARE(done.count(), 1);
        const UploadResult result = resultOf(done);
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.captureId, captureId);
        QCOMPARE(result.httpStatus, status);
        if (messageStart.isEmpty()) {
            QVERIFY(result.message.isEmpty());
        } else {
            QVERIFY2(result.message.startsWith(messageStart), qPrintable(result.message));
            QVERIFY2(result.message.endsWith(messageEnd), qPrintable(result.message));
        }
        // Each retry sends one more request, so there is always one retry fewer than requests.
        QCOMPARE(retrying.count(), requests - 1);
        QCOMPARE(server->requests().size(), requests);
    }

    void retryDelayGrowsToItsCap_data()
    {
        // The delay is 1500 ms times the failed attempt's number, capped at 6000: attempt 3 →
        // 4500, attempt 4 → 6000.
        QTest::addColumn<int>("failedAttempt");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("1") << 1 << 1500;
        QTest::newRow("2") << 2 << 3000;
        QTest::newRow("3") << 3 << 4500;
        QTest::newRow("4 reaches the cap") << 4 << 6000;
        QTest::newRow("5") << 5 << 6000;
        QTest::newRow("10") << 10 << 6000;
    }
    void retryDelayGrowsToItsCap()
    {
        QFETCH(int, failedAttempt);
        QTEST(CaptureUploader::retryDelayMs(failedAttempt), "delayMs");
    }

    // The default three attempts against a server that keeps failing, with growing delays.
    void retriesServerErrors()
    {
        server->setRoute("/v1/captures", TestHttpsServer::status(503, "busy"));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        // The extra 4500 ms covers the two retry delays, 1500 and 3000.
        QVERIFY(done.wait(kWaitMs + 4500));
        QCOMPARE(retrying.count(), 2);
        for (int i = 0; i < 2; ++i) {
            const QList<QVariant> args = retrying.at(i);
            // After attempt i + 1 fails, retrying announces attempt i + 2 of 3 with a delay of
            // 1500 × (i + 1).
            QCOMPARE(args.at(0).toInt(), i + 2);
            QCOMPARE(args.at(1).toInt(), 3);
            QCOMPARE(args.at(2).toInt(), 1500 * (i + 1));
            QVERIFY2(args.at(3).toString().contains(QStringLiteral("Service Unavailable")),
                     qPrintable(args.at(3).toString()));
        }
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 503);
        // The final message ends with the status, the body excerpt and the number of retries
        // taken.
        QVERIFY2(result.message.endsWith(QStringLiteral("(HTTP 503) — busy [已重试 2 次]")), qPrintable(result.message));
        QCOMPARE(server->requests().size(), 3);
        const QString text = log.sinceMark();
        QVERIFY(text.contains(QStringLiteral("CaptureUploader attempt 1/3 failed (")));
        QVERIFY(text.contains(QStringLiteral("); retry in 1500 ms")));
        QVERIFY(text.contains(QStringLiteral("); retry in 3000 ms")));
        QVERIFY(text.contains(QStringLiteral("CaptureUploader failed (attempt 3/3): ")));
    }

    // Each attempt opens the files again: a retry sends what is on disk at that moment.
    void retrySendsFileAsOnDisk()
    {
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        server->setRoute("/v1/captures", TestHttpsServer::status(500, ""));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        const QByteArray changed = csvText(80);
        // This runs on the retrying signal, before the delay ends and the second attempt reopens
        // the file. The second request therefore carries the 80-row version.
        connect(&uploader, &CaptureUploader::retrying, this, [&] {
            server->setRoute("/v1/captures", TestHttpsServer::status(201, "{\"capture_id\":\"second\"}"));
            writeFile(*dir, QFileInfo(csvPath).fileName(), changed);
        });
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs + 1500));
        QVERIFY(resultOf(done).ok);
        QCOMPARE(resultOf(done).captureId, QStringLiteral("second"));
        const QList<TestHttpsServer::Request> reqs = server->requests();
        QCOMPARE(reqs.size(), 2);
        // value(1) is the frames part, since meta comes first.
        QCOMPARE(parseForm(reqs[0].headers.value("content-type"), reqs[0].body).value(1).body, csvContent);
        QCOMPARE(parseForm(reqs[1].headers.value("content-type"), reqs[1].body).value(1).body, changed);
    }

    void attemptsFollowSetting_data()
    {
        QTest::addColumn<QByteArray>("retriesEnv");
        QTest::addColumn<int>("maxAttempts");
        // The maximum number of attempts is retries + 1, with retries parsed as in
        // collectorSettings, so 15 is capped at 10 and gives 11 attempts.
        QTest::newRow("unset") << QByteArray() << 3;
        QTest::newRow("abc") << QByteArray("abc") << 3;
        QTest::newRow("0") << QByteArray("0") << 1;
        QTest::newRow("-3") << QByteArray("-3") << 1;
        QTest::newRow("15") << QByteArray("15") << 11;
    }

    // A refused connection is retried as often as the setting allows; cancelling the pending
    // retry ends the upload with "已取消" and nothing more is tried.
    void attemptsFollowSetting()
    {
        QFETCH(QByteArray, retriesEnv);
        QFETCH(int, maxAttempts);
        if (!retriesEnv.isNull())
            qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", retriesEnv);
        // Nothing listens on this port, so each attempt is refused quickly.
        qputenv("ZOR_COLLECTOR_BASE_URL", QByteArray("https://127.0.0.1:") + QByteArray::number(closedPort()));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        if (maxAttempts == 1) {
            QVERIFY(done.wait(kWaitMs));
            QCOMPARE(retrying.count(), 0);
            QVERIFY2(resultOf(done).message.startsWith(QStringLiteral("网络错误: ")), qPrintable(resultOf(done).message));
            QVERIFY(!resultOf(done).message.contains(QStringLiteral("已重试")));
            return;
        }
        // Attempt 1 is refused, so the first retry announces attempt 2 with a delay of 1500 ms.
        QVERIFY(retrying.wait(kWaitMs));
        QCOMPARE(retrying.first().at(0).toInt(), 2);
        QCOMPARE(retrying.first().at(1).toInt(), maxAttempts);
        QCOMPARE(retrying.first().at(2).toInt(), 1500);
        QVERIFY(done.isEmpty());

        uploader.upload("{}", csvPath, QString()); // busy: ignored
        QVERIFY(log.sinceMark().contains(QStringLiteral("CaptureUploader: upload() called while busy, ignoring")));
        // cancel reports finished before it returns, with status 0 and the message "已取消".
        uploader.cancel();
        QCOMPARE(done.count(), 1);
        QCOMPARE(resultOf(done).message, QStringLiteral("已取消"));
        QCOMPARE(resultOf(done).httpStatus, 0);
        // 1800 ms is past the 1500 ms delay: the cancelled retry never runs, and no "attempt 2/"
        // line is logged.
        QTest::qWait(1800); // past the retry that was pending
        QCOMPARE(done.count(), 1);
        QCOMPARE(retrying.count(), 1);
        QVERIFY(!log.sinceMark().contains(QStringLiteral("attempt 2/")));
    }

    void unreadableFiles_data()
    {
        QTest::addColumn<bool>("csvMissing");
        QTest::addColumn<bool>("lutMissing");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("csv missing") << true << false << "无法读取 CSV 文件: ";
        QTest::newRow("lut missing") << false << true << "无法读取 LUT 文件: ";
    }

    // A file that cannot be opened ends the upload before upload() returns, without a request.
    void unreadableFiles()
    {
        QFETCH(bool, csvMissing);
        QFETCH(bool, lutMissing);
        QFETCH(QString, messageStart);
        // The subdirectory does not exist, so opening this path fails.
        const QString missing = dir->filePath(QStringLiteral("gone/none.csv"));
        const QString csv = csvMissing ? missing : csvPath;
        const QString lut = lutMissing ? missing : QString();
        server->setRoute("/v1/captures", TestHttpsServer::ok("{}"));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        uploader.upload("{}", csv, lut);
        // Checked right after upload() without waiting, because the failure is emitted before
        // upload() returns.
        QCOMPARE(done.count(), 1);
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 0);
        // The message is the prefix, then the path, then " (" with the reason the open failed.
        QVERIFY2(result.message.startsWith(messageStart + missing + QStringLiteral(" (")), qPrintable(result.message));
        QTest::qWait(100);
        QCOMPARE(done.count(), 1);
        QVERIFY(server->requests().isEmpty());

        // The uploader is idle again and takes the next upload.
        uploader.upload("{}", csvPath, QString());
        // A second upload on the same uploader succeeds; its result is emission 1.
        QVERIFY(done.wait(kWaitMs));
        QVERIFY(resultOf(done, 1).ok);
    }

    // Cancelling while the body is still being sent: one failure, no retry, nothing more sent.
    void cancelMidTransfer()
    {
        // The 3 MiB body spans several progress reports, so cancelling on the first one leaves
        // bytes unsent.
        const QString bigCsv = writeFile(*dir, QStringLiteral("big.csv"), QByteArray(3 * 1024 * 1024, 'z'));
        // A silent route never answers.
        server->setRoute("/v1/captures", TestHttpsServer::silent());
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        qlonglong sentAtCancel = -1, total = -1;
        connect(&uploader, &CaptureUploader::progress, this, [&](qlonglong sent, qlonglong all) {
            // Cancels on the first report with bytes sent. The sentAtCancel check keeps later
            // reports from cancelling again.
            if (sentAtCancel < 0 && sent > 0) {
                sentAtCancel = sent;
                total = all;
                uploader.cancel();
            }
        });
        uploader.upload("{}", bigCsv, QString());
        // A poll is used because finished may arrive after cancel returns.
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty(), kWaitMs);
        QVERIFY2(sentAtCancel > 0 && sentAtCancel < total,
                 qPrintable(QStringLiteral("%1 of %2").arg(sentAtCancel).arg(total)));
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 0);
        QVERIFY2(result.message.startsWith(QStringLiteral("网络错误: ")), qPrintable(result.message));
        QTest::qWait(1800);
        QCOMPARE(done.count(), 1);
        QCOMPARE(retrying.count(), 0);
        QVERIFY(server->requests().isEmpty()); // the body never arrived whole
    }

    // A server whose certificate does not verify: the TLS failure is retried like a connection
    // failure and reported with status 0; the server never sees a request.
    void untrustedCertificate()
    {
        // The server's certificate chains to the test CA. Without that CA among the roots, the
        // handshake fails.
        trustTestCa(false);
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        server->setRoute("/v1/captures", TestHttpsServer::ok("{\"capture_id\":\"no\"}"));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        // The extra 1500 ms covers the one retry delay.
        QVERIFY(done.wait(kWaitMs + 1500));
        QCOMPARE(retrying.count(), 1);
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 0);
        QVERIFY(result.captureId.isEmpty());
        QVERIFY2(result.message.startsWith(QStringLiteral("网络错误: ")), qPrintable(result.message));
        // The status appears in the message as "(HTTP 0)", followed by the retry count.
        QVERIFY2(result.message.endsWith(QStringLiteral("(HTTP 0) [已重试 1 次]")), qPrintable(result.message));
        QVERIFY(server->requests().isEmpty());
    }

    // A server that takes the request and never answers: each attempt ends once the idle limit
    // (the real one) has passed on the uploader's clock without a byte moving, and counts as a
    // time-out; a millisecond less is no time-out. The clock is the test's: only it lets time pass.
    void stalledServerTimesOut()
    {
        // One retry gives two attempts, and both must time out.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        server->setRoute("/v1/captures", TestHttpsServer::silent());
        qint64 now = 0;
        CaptureUploader uploader;
        // The uploader reads time from this lambda, so idle time passes only when the test moves
        // now.
        uploader.setClock([&now] { return now; });
        QCOMPARE(uploader.idleTimeoutMs(), 60000);
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // The whole request has arrived: nothing moves any more.
            QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), attempt, kWaitMs);
            // 60000 - 1 = 59999 ms, one short of the limit, so checkIdle must end nothing.
            now += uploader.idleTimeoutMs() - 1;
            // checkIdle is called by name through the meta-object system, so it must stay
            // invokable under that name.
            QVERIFY(QMetaObject::invokeMethod(&uploader, "checkIdle"));
            QCOMPARE(retrying.count() + done.count(), attempt - 1);
            now += 1;
            QVERIFY(QMetaObject::invokeMethod(&uploader, "checkIdle"));
            // At 60000 ms the attempt ends: the first attempt ends as a retry, the second as
            // finished.
            QCOMPARE(retrying.count() + done.count(), attempt);
        }
        QCOMPARE(retrying.count(), 1);
        QVERIFY(retrying.first().at(3).toString().contains(QStringLiteral("上传超时")));
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 0);
        QVERIFY2(result.message.startsWith(QStringLiteral("网络错误: 上传超时：60000 ms 内没有数据往来")),
                 qPrintable(result.message));
        QVERIFY(result.message.endsWith(QStringLiteral(" [已重试 1 次]")));
        QCOMPARE(server->requests().size(), 2);
    }

    // A long upload that keeps moving never times out: every bit of progress starts the limit
    // anew. On the uploader's clock each report of progress comes a millisecond short of the
    // limit after the one before, and the idle check runs at that latest moment each time, so the
    // upload lasts many times the limit.
    void steadyProgressKeepsUploadAlive()
    {
        // A single attempt, so any time-out would fail the upload.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "0");
        const QString bigCsv = dir->filePath("big.csv");
        {
            QFile f(bigCsv);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 24 rows of 1 MiB give a 24 MiB body.
            const QByteArray row(1024 * 1024, 'x');
            for (int i = 0; i < 24; ++i)
                QCOMPARE(f.write(row), qint64(row.size()));
        }
        // The first half trickles in at about 3 MB/s: the network layer reports progress at most
        // every 100 ms, and only while what it has handed to the system (megabytes on loopback)
        // is still being read, so the body goes out in some twenty reports or more.
        server->setReadPace(64 * 1024, 20, 12 * 1024 * 1024);
        server->setRoute("/v1/captures", TestHttpsServer::ok("{\"capture_id\":\"slow\"}"));
        qint64 now = 0;
        CaptureUploader uploader;
        uploader.setClock([&now] { return now; });
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy progress(&uploader, &CaptureUploader::progress);
        // Each report moves the clock 59999 ms and runs checkIdle at once. If a report did not
        // restart the limit, the second check would already end the upload.
        connect(&uploader, &CaptureUploader::progress, this, [&] {
            now += uploader.idleTimeoutMs() - 1;
            QMetaObject::invokeMethod(&uploader, "checkIdle");
        });
        uploader.upload("{}", bigCsv, QString());
        // Three times the usual bound, because the server reads the body at a set pace.
        QVERIFY(done.wait(kWaitMs * 3));
        const UploadResult result = resultOf(done);
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.captureId, QStringLiteral("slow"));
        QVERIFY2(progress.count() > 10, qPrintable(QString::number(progress.count()))); // it kept moving, far past the limit
        // More than 10 reports of 59999 ms each add up past ten limits, for example 11 × 59999 =
        // 659989 > 600000.
        QVERIFY(now > 10 * qint64(uploader.idleTimeoutMs()));
    }

    // Destroying the uploader with a reply in flight aborts it without any signal.
    void destroyedInFlight()
    {
        server->setRoute("/v1/captures", TestHttpsServer::silent());
        int finishedCount = 0;
        // The lambda's receiver. The connection ends when either object is destroyed.
        QObject context;
        // Made on the heap so it can be deleted while the reply is still open.
        auto *uploader = new CaptureUploader;
        connect(uploader, &CaptureUploader::finished, &context, [&] { ++finishedCount; });
        uploader->upload("{}", csvPath, QString());
        // The server has the request but stays silent, so the reply is in flight when the uploader
        // is deleted.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, kWaitMs);
        delete uploader;
        QTest::qWait(200);
        QCOMPARE(finishedCount, 0);
    }

    // The token goes to an https collector only; every upload request trusts the system's roots
    // and ISRG Root X1 besides the company root the test server chains to.
    void tokenAndTrustFollowTheAddress_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("https") << true;
        QTest::newRow("plain http") << false;
    }

    void tokenAndTrustFollowTheAddress()
    {
        QFETCH(bool, https);
        // A plain-http server replaces the HTTPS one. It still has to start listening, while the
        // one from init already listens.
        if (!https)
            server.reset(TestHttpsServer::plainHttp());
        QVERIFY(server->isListening() || server->listenLocal());
        qputenv("ZOR_COLLECTOR_BASE_URL", server->baseUrl().toUtf8());
        qputenv("ZOR_COLLECTOR_TOKEN", "secret-token-42");
        server->setRoute("/v1/captures", TestHttpsServer::status(201, "{\"capture_id\":\"c1\"}"));
        CaptureUploader uploader;
        // The uploader's network manager is found as a child object. Its finished signal gives the
        // request as sent, including its TLS configuration.
        auto *manager = uploader.findChild<QNetworkAccessManager *>();
        QVERIFY(manager);
        QSslConfiguration sent;
        connect(manager, &QNetworkAccessManager::finished, this,
                [&sent](QNetworkReply *reply) { sent = reply->request().sslConfiguration(); });
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs));
        QVERIFY2(resultOf(done).ok, qPrintable(resultOf(done).message));

        const TestHttpsServer::Request req = server->requests().value(0);
        const QString text = log.sinceMark();
        QVERIFY2(!text.contains(QStringLiteral("secret-token-42")), "the token reached the log");
        if (https) {
            QCOMPARE(req.headers.value("authorization"), QByteArray("Bearer secret-token-42"));
            QVERIFY(!text.contains(QStringLiteral("withheld")));
            QVERIFY(text.contains(QStringLiteral("[DEBUG] CaptureUploader: bearer token set\n")));
            QString why;
            QVERIFY2(trustsSystemRootsAndIsrg(sent, &why), qPrintable(why));
            // The test CA that trustTestCa added is still among the roots the request carries.
            QVERIFY(sent.caCertificates().contains(certs->ca));
        } else {
            QVERIFY(!req.headers.contains("authorization"));
            QVERIFY2(!text.contains(QStringLiteral("bearer token set")), qPrintable(text));
            QVERIFY(text.contains(QStringLiteral("[DEBUG] CaptureUploader: bearer token withheld\n")));
            // The warning names the URL and is logged exactly once.
            QCOMPARE(text.count(QStringLiteral("[WARNING] bearer token withheld: the address is not https: %1/v1/captures")
                                    .arg(server->baseUrl())),
                     1);
        }
    }

    // Over plain http the token is not sent, but it stays a secret of every upload request: a
    // collector that knows it and writes it into a reason phrase or into the capture id never gets
    // it shown or logged.
    void tokenEchoedOverPlainHttpStaysOut_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("ok");
        QTest::newRow("reason phrase")
            << QByteArray("HTTP/1.1 403 token tok-123 refused\r\nContent-Length: 0\r\n\r\n") << false;
        QTest::newRow("capture id")
            << QByteArray("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
                          "{\"capture_id\":\"tok-123\"}")
            << true;
    }

    void tokenEchoedOverPlainHttpStaysOut()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, ok);
        // Over plain http, the token "tok-123" set by init is not sent.
        server.reset(TestHttpsServer::plainHttp());
        QVERIFY(server->listenLocal());
        qputenv("ZOR_COLLECTOR_BASE_URL", server->baseUrl().toUtf8());
        server->setRoute("/v1/captures", TestHttpsServer::rawAnswer(answer));
        // A single attempt, so the 403 is not retried.
        const UploadResult result = uploadOnce();

        QCOMPARE(result.ok, ok);
        QVERIFY(!server->requests().isEmpty());
        QVERIFY(!server->requests().first().headers.contains("authorization"));
        if (ok)
            QCOMPARE(result.captureId, RequestSecrets::withheldNote());
        const QString logged = log.sinceMark();
        for (const QString &text : {result.message, result.captureId, logged})
            QVERIFY2(!text.contains(QStringLiteral("tok-123")), qPrintable(text));
    }

    // No form of a password in the collector address reaches the result, the retry reason or the
    // log; they name the address by its host and path. An address that does not parse fails at
    // the network layer.
    void passwordStaysOutOfLogAndMessage_data() { addUserInfoRows(); }

    void passwordStaysOutOfLogAndMessage()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(bool, reachesHost);
        const QString base = server->baseUrl();
        // withUserInfo puts the row's user information into the address.
        qputenv("ZOR_COLLECTOR_BASE_URL", withUserInfo(base, userInfo));
        server->setRoute("/v1/captures", TestHttpsServer::status(503, "busy"));
        QString reason;
        const UploadResult result = uploadWithOneRetry(&reason);
        // The network layer's error text names the base URL without user information.
        const QString error = QStringLiteral("Error transferring %1/v1/captures - server replied: Service Unavailable")
                                  .arg(base);
        // Rows whose address never reaches the host only check that no password traces remain.
        if (reachesHost) {
            QCOMPARE(result.httpStatus, 503);
            QCOMPARE(result.message, QStringLiteral("网络错误: %1 (HTTP 503) — busy [已重试 1 次]").arg(error));
            QCOMPARE(reason, error);
        }
        QVERIFY2(passwordTraces(result.message).isEmpty(), qPrintable(result.message));
        QVERIFY2(passwordTraces(reason).isEmpty(), qPrintable(reason));
        const QString text = log.sinceMark();
        QVERIFY2(passwordTraces(text).isEmpty(), qPrintable(text));
        // Both attempts log a POST line, each naming the address without user information.
        QCOMPARE(text.count(QStringLiteral("[INFO] CaptureUploader: POST %1/v1/captures (").arg(base)), 2);
        QCOMPARE(text.count(QStringLiteral("[WARNING] CaptureUploader attempt 1/2 failed (")), 1);
        QVERIFY(text.contains(QStringLiteral("[WARNING] CaptureUploader failed (attempt 2/2): %1\n").arg(result.message)));
    }

    // A server may echo the request it got: the credentials the network layer answers a Basic
    // challenge with (from the address's user information), the bearer token, a password that
    // went out in the path. None of it reaches the result, the retry reason or the log, and the
    // excerpt of the body stays on one line.
    void echoedSecretsStayOut_data() { addEchoRows(); }

    void echoedSecretsStayOut()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, basic);
        // echoBaseAddress builds the address from the server address, its port and the row's user
        // information.
        qputenv("ZOR_COLLECTOR_BASE_URL", echoBaseAddress(server->baseUrl(), server->serverPort(), userInfo));
        qputenv("ZOR_COLLECTOR_TOKEN", token);
        // A fallback route answers any path, so a password that ended up in the path still gets
        // echoed.
        server->setFallbackRoute(TestHttpsServer::echo(500, echoRealm(basic)));
        QString reason;
        const UploadResult result = uploadWithOneRetry(&reason);
        QCOMPARE(result.httpStatus, 500);

        // The server did get the secrets, and echoed them.
        const QList<TestHttpsServer::Request> seen = server->requests();
        QVERIFY(!seen.isEmpty());
        // The last request carries the Authorization header that echoedAuthorization derives from
        // the row.
        QCOMPARE(seen.last().headers.value("authorization"), echoedAuthorization(basic, token));
        const QString logged = log.sinceMark();
        for (const QString &text : {result.message, reason, logged})
            QVERIFY2(echoedSecretTraces(text, basic, token).isEmpty(), qPrintable(text));
        // The echo holds a secret: it is withheld whole, with a note.
        QVERIFY2(result.message.contains(QStringLiteral("(HTTP 500) — %1").arg(RequestSecrets::withheldNote())),
                 qPrintable(result.message));
        QVERIFY2(!result.message.contains(QLatin1Char('\n')) && !result.message.contains(QLatin1Char('\r')),
                 qPrintable(result.message));
        // Every line of the log is a whole entry.
        for (const QString &line : logged.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QLatin1Char('[')) && !line.contains(QLatin1Char('\r')), qPrintable(line));
        QCOMPARE(logged.count(QStringLiteral("[WARNING] CaptureUploader attempt 1/2 failed (")), 1);
        QCOMPARE(logged.count(QStringLiteral("[WARNING] CaptureUploader failed (attempt 2/2): %1\n").arg(result.message)), 1);
    }

    // An address whose "@" was typed as a full-width or small mark, or as "%40", does not parse:
    // the log and the result name it without the user information.
    void unparsedAddressStaysOutOfLogAndMessage_data()
    {
        QTest::addColumn<QByteArray>("separator");
        QTest::newRow("full-width") << QByteArray("\xef\xbc\xa0");
        QTest::newRow("small") << QByteArray("\xef\xb9\xab");
        QTest::newRow("encoded") << QByteArray("%40");
    }

    void unparsedAddressStaysOutOfLogAndMessage()
    {
        QFETCH(QByteArray, separator);
        // Both a user with a password and a bare user name must stay out of the text.
        for (const QByteArray &userInfo : {QByteArray("zor:Qx-Secret"), QByteArray("Qx-Secret-User")}) {
            qputenv("ZOR_COLLECTOR_BASE_URL", "https://" + userInfo + separator + "127.0.0.1:1");
            // Marked on each pass, so that each pass checks only its own log.
            log.mark();
            const UploadResult result = uploadOnce();
            QVERIFY(!result.ok);
            const QString logged = log.sinceMark();
            QVERIFY2(logged.contains(QStringLiteral("[INFO] CaptureUploader: POST https://127.0.0.1:1/v1/captures (")),
                     qPrintable(logged));
            for (const QString &text : {result.message, logged})
                QVERIFY2(passwordTraces(text).isEmpty() && !text.contains(QStringLiteral("Secret")), qPrintable(text));
        }
    }

    // Basic credentials in the address work on every attempt: an upload retried after a 503 is
    // taken, over HTTPS and IPv6, with the credentials in UTF-8 each time.
    void basicCredentialsOnEveryAttempt_data() { addBasicCredentialRows({"https", "ipv6"}); }

    void basicCredentialsOnEveryAttempt()
    {
        QFETCH(QByteArray, transport);
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, credentials);
        // echoServer makes a server for the row's transport. The server from init is destroyed in
        // its place.
        server = echoServer(transport, *certs);
        QVERIFY(server);
        qputenv("ZOR_COLLECTOR_BASE_URL", withUserInfo(server->baseUrl(), userInfo));
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        TestHttpsServer::Route busy = TestHttpsServer::status(503, "busy");
        // Both routes set the same realm, so the credentials are sent on each attempt.
        busy.basicRealm = "zor";
        server->setRoute("/v1/captures", busy);
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        // On the retry the route switches to 201, so the second attempt succeeds.
        connect(&uploader, &CaptureUploader::retrying, this, [this] {
            TestHttpsServer::Route created = TestHttpsServer::ok("{\"capture_id\":\"c-1\"}", "application/json");
            created.status = 201;
            created.basicRealm = "zor";
            server->setRoute("/v1/captures", created);
        });
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs));
        const UploadResult result = resultOf(done);
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.captureId, QStringLiteral("c-1"));
        const QList<TestHttpsServer::Request> seen = server->requests();
        QCOMPARE(seen.size(), 2);
        for (const TestHttpsServer::Request &request : seen)
            QCOMPARE(request.headers.value("authorization"), "Basic " + credentials.toBase64());
        const QString logged = log.sinceMark();
        QVERIFY2(passwordTraces(logged).isEmpty(), qPrintable(logged));
        // One line per attempt, because each attempt replaces the bearer token again.
        QCOMPARE(logged.count(QStringLiteral("[DEBUG] CaptureUploader: bearer token replaced by the address's Basic credentials\n")), 2);
    }

    // Servers that echo what they got in an encoding of their own, over HTTPS, http and IPv6,
    // against the password and token table: no secret, whole or in part, reaches the result, the
    // retry reason, the capture identifier of a good reply or the log; a text holding one is
    // withheld with a note.
    void encodedEchoesStayOut_data() { addEncodedEchoRows(); }

    void encodedEchoesStayOut()
    {
        QFETCH(QByteArray, transport);
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, encoding);
        server = echoServer(transport, *certs);
        QVERIFY(server);
        qputenv("ZOR_COLLECTOR_BASE_URL", echoBaseAddress(server->baseUrl(), server->serverPort(), userInfo));
        qputenv("ZOR_COLLECTOR_TOKEN", token);
        // Encodings that put the echo in the reason phrase get a 503, which is retried, so the
        // reason also reaches the retrying signal. Other encodings get a 400, which is not
        // retried.
        TestHttpsServer::Route failing = TestHttpsServer::echo(echoedInReason(encoding) ? 503 : 400);
        failing.echoEncoding = encoding;
        server->setFallbackRoute(failing);
        QStringList texts;
        if (echoedInReason(encoding)) {
            // The reason phrase reaches the retry's reason too.
            QString reason;
            const UploadResult result = uploadWithOneRetry(&reason);
            QCOMPARE(result.httpStatus, 503);
            texts << result.message << reason;
        } else {
            const UploadResult result = uploadOnce();
            QCOMPARE(result.httpStatus, 400);
            texts << result.message;
            // The message must end with the withheld note. The exception is plain http with no
            // user information, where no secret was sent, since the token goes only over https.
            QVERIFY2(result.message.endsWith(RequestSecrets::withheldNote()) || (userInfo.isEmpty() && transport == "http"),
                     qPrintable(result.message));
        }
        // A good reply whose identifier is the echo.
        TestHttpsServer::Route good = TestHttpsServer::echo(201);
        // For reason-phrase encodings the good reply echoes raw, otherwise in the row's encoding,
        // inside the capture_id template.
        good.echoEncoding = echoedInReason(encoding) ? QByteArray("raw") : encoding;
        good.echoTemplate = "{\"capture_id\":\"%ECHO%\"}";
        server->setFallbackRoute(good);
        const UploadResult result = uploadOnce();
        QVERIFY2(result.ok, qPrintable(result.message));
        texts << result.captureId << log.sinceMark();

        // The server did get the secrets (the token only over https).
        const QByteArray authorization = server->requests().last().headers.value("authorization");
        // Either the address held user information, or the transport was plain http, or the bearer
        // token went out.
        QVERIFY(!userInfo.isEmpty() || transport == "http" || authorization == "Bearer " + token);
        for (const QString &text : texts)
            QVERIFY2(encodedEchoTraces(text, userInfo).isEmpty(), qPrintable(text));
    }

    // The collector's reply is a small JSON object: a larger body is cut off at the cap instead
    // of filling the memory, and the upload fails without a retry.
    void oversizedReplyIsCutOff()
    {
        // An 8 MiB reply is streamed against the 65536-byte cap the message names.
        server->setRoute("/v1/captures", TestHttpsServer::stream(8 * 1024 * 1024));
        CaptureUploader uploader;
        QSignalSpy done(&uploader, &CaptureUploader::finished);
        QSignalSpy retrying(&uploader, &CaptureUploader::retrying);
        uploader.upload("{}", csvPath, QString());
        QVERIFY(done.wait(kWaitMs));
        const UploadResult result = resultOf(done);
        QVERIFY(!result.ok);
        // The message names the cap and the status 200, and there is no retry.
        QVERIFY2(result.message.startsWith(QStringLiteral("网络错误: 回复超过 65536 字节上限 (HTTP 200)")),
                 qPrintable(result.message));
        QCOMPARE(retrying.count(), 0);
    }
};

QTEST_MAIN(tst_CaptureUploader)
#include "tst_CaptureUploader.moc"
