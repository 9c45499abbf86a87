// The capture dialog's upload queue against the HTTPS test server: every CSV file of a capture in
// order with its metadata, the LUT read back from the simulated sensor, failures and refusals.
#include "capture/CaptureTestRig.h"
#include "common/Crc16.h"
#include "device/ClientTestUtil.h"
#include "support/TestHttpsServer.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProgressBar>
#include <QSslConfiguration>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

#include <sys/resource.h>

#include <csignal>

namespace {

// Both the route registered in init() and the path every recorded request is compared against, so
// a request sent anywhere else fails the path check.
const QByteArray kUploadPath = "/v1/captures";

// Appends the test CA to the process-wide default SSL configuration, so later connections that use
// the default configuration accept the test server's certificate. The contains() check keeps
// repeated calls from adding the CA twice.
void trustCa(const QSslCertificate &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!config.caCertificates().contains(ca))
        config.setCaCertificates(config.caCertificates() << ca);
    QSslConfiguration::setDefaultConfiguration(config);
}

// One part of a multipart/form-data body.
struct FormPart
{
    QByteArray name;
    QByteArray fileName;
    QByteArray body;
};

// Splits a recorded request body into its multipart sections. It returns an empty list when the
// content type has no boundary, and it stops at the closing "--" delimiter or at the first section
// whose blank line or following delimiter cannot be found.
QList<FormPart> parseForm(const TestHttpsServer::Request &request)
{
    QList<FormPart> parts;
    const QByteArray type = request.headers.value("content-type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return parts;
    // 9 is the length of "boundary=", so a boundary of "xyz" gives the delimiter "--xyz". A quoted
    // boundary loses its first and last characters.
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    int pos = request.body.indexOf(delimiter);
    while (pos >= 0) {
        const int start = pos + delimiter.size();
        // A delimiter followed directly by "--" closes the body, so no section follows.
        if (request.body.mid(start, 2) == "--")
            break;
        const int headEnd = request.body.indexOf("\r\n\r\n", start);
        // The search starts after the header block, so delimiter-like text inside the headers is
        // not taken for the section's end. It looks for CRLF plus the delimiter because that CRLF
        // belongs to the delimiter, not to the body.
        const int next = request.body.indexOf("\r\n" + delimiter, headEnd);
        if (headEnd < 0 || next < 0)
            break;
        const QByteArray head = request.body.mid(start, headEnd - start);
        FormPart part;
        // This takes the first name=" in the header. In the usual Content-Disposition order, name
        // comes before filename, so it reads the field name.
        const int n = head.indexOf("name=\"");
        if (n >= 0)
            part.name = head.mid(n + 6, head.indexOf('"', n + 6) - n - 6);
        const int f = head.indexOf("filename=\"");
        if (f >= 0)
            part.fileName = head.mid(f + 10, head.indexOf('"', f + 10) - f - 10);
        // 4 skips the blank line "\r\n\r\n". The body ends just before the CRLF that precedes the
        // next delimiter, so the CSV bytes compare exactly with the file on disk.
        part.body = request.body.mid(headEnd + 4, next - headEnd - 4);
        parts << part;
        // 2 skips that CRLF, so pos lands on the next delimiter and the loop reads the next
        // section from there.
        pos = next + 2;
    }
    return parts;
}

const FormPart *partNamed(const QList<FormPart> &parts, const QByteArray &name)
{
    for (const FormPart &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Returns an empty array when the file cannot be opened, so a comparison against a missing file
// compares with empty bytes.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class tst_DataCaptureUpload : public QObject
{
    Q_OBJECT

    MarkedLog log;
    // Base directory for the dialog's capture folders, set once in initTestCase and removed with
    // the test object.
    QTemporaryDir workDir;
    // Created once for the whole run. The CA is trusted process-wide, and each per-test server
    // uses the server certificate and key.
    std::unique_ptr<TestCertificates> certs;
    // A new server per test, so server->requests() counts only the current test's uploads and a
    // test's route change does not outlive it.
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<CaptureRig> rig;

    // Every upload state in these tests is read from this one label: progress, success, failure
    // and refusal texts.
    QString hint() const { return rig->label("uploadHintLabel")->text(); }

    // A finished capture of `frames` frames cut into files of `rowsPerFile` rows.
    bool capture(int frames, int rowsPerFile, bool offered = true)
    {
        // rowsPerFile sets how the CSV is split. With 15 frames and 7 rows per file, the capture
        // becomes 3 files (7, 7 and 1 rows). With 30000, a small capture stays in one file.
        CaptureTuning t = quickTuning();
        t.rowsPerFile = rowsPerFile;
        rig->dialog->setTuning(t);
        rig->setFrameCount(frames);
        // Armed before Start so the box the dialog shows when the capture ends is answered and
        // recorded. Waiting for box->seen makes sure the dialog has reached its after-capture
        // state.
        auto box = answerBox(rig->dialog.get());
        rig->button("startButton")->click();
        // offered is false when a capture is expected to finish while an earlier upload is still
        // running, and the Upload button must then stay disabled.
        return rig->waitFinished(30000) && QTest::qWaitFor([box] { return box->seen; }, 10000)
               && rig->button("uploadButton")->isEnabled() == offered;
    }

    void upload() { rig->button("uploadButton")->click(); }

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
        QVERIFY(workDir.isValid());
        // Captures go under the temporary directory, so their files and LUT read-backs can be
        // checked on disk and are removed afterwards.
        setWorkDirBaseForTesting(workDir.path());
        certs.reset(new TestCertificates);
        QVERIFY2(certs->isValid(), qPrintable(certs->errorString()));
        trustCa(certs->ca);
        // This token must appear as "Bearer capture-test-token" in each request's authorization
        // header.
        qputenv("ZOR_COLLECTOR_TOKEN", "capture-test-token");
        // With zero retries, a failure ends the upload at its first attempt, so the request counts
        // below stay exact. serverTextInHintsStaysPlain raises it to 1 for itself only.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "0");
        std::signal(SIGXFSZ, SIG_IGN); // a write beyond the file size limit fails instead of killing
    }

    void init()
    {
        // The server listens on a fresh local port each time, so the base URL below is set after
        // listenLocal() and before the rig that uploads is built.
        server.reset(new TestHttpsServer(certs->serverCert, certs->serverKey));
        QVERIFY(server->listenLocal());
        qputenv("ZOR_COLLECTOR_BASE_URL", server->baseUrl().toUtf8());
        // Default answer: the capture_id "cap-42" in this JSON is the id that later shows up in
        // the "capture uploaded k/n id=cap-42" log lines. Tests that need a refusal or silence
        // replace this route.
        server->setRoute(kUploadPath, TestHttpsServer::ok(R"({"capture_id":"cap-42"})", "application/json"));
        rig.reset(new CaptureRig);
        QString why;
        QVERIFY2(rig->setUp(&why), qPrintable(why));
        // Marks the log after set-up, so sinceMark() in each test sees only that test's lines.
        log.mark();
    }

    void cleanup()
    {
        // The rig is torn down before the server it uploads to.
        rig.reset();
        server.reset();
    }

    void threeFilesInOrderWithTheirMetadata()
    {
        // 15 frames at 7 rows per file give the three files the test expects, so the queue has a
        // middle part and a last part.
        QVERIFY(capture(15, 7));
        const QStringList files = rig->dialog->captureFiles();
        QCOMPARE(files.size(), 3);
        // With the LUT off, no read-back from the sensor happens and each request carries only
        // meta and frames.
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        // Index 2 is the scenario whose text, 复现bug, is checked in the metadata below.
        rig->combo("scenarioCombo")->setCurrentIndex(2);
        // The leading and trailing spaces must be trimmed, while the inner spaces and # stay, as
        // the remark check further down shows.
        rig->lineEdit("remarkEdit")->setText(QStringLiteral("  客户A #123 第3次复现 "));
        upload();
        // The button is disabled right after the click, before any answer arrives, so a second
        // click cannot start a parallel queue.
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("全部 3 个文件上传成功."), 30000);
        // After every file is sent, nothing is offered again and the progress bar is hidden.
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QVERIFY(rig->child<QProgressBar>("uploadProgressBar")->isHidden());

        const QList<TestHttpsServer::Request> requests = server->requests();
        QCOMPARE(requests.size(), 3);
        QJsonObject first;
        // Requests are compared by index with captureFiles(), so this also proves the files go out
        // in capture order, one request each.
        for (int i = 0; i < 3; ++i) {
            const TestHttpsServer::Request &r = requests.at(i);
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.path, kUploadPath);
            QCOMPARE(r.headers.value("authorization"), QByteArray("Bearer capture-test-token"));
            const QList<FormPart> parts = parseForm(r);
            QCOMPARE(parts.size(), 2); // no LUT part
            const FormPart *meta = partNamed(parts, "meta");
            const FormPart *frames = partNamed(parts, "frames");
            QVERIFY(meta && frames);
            QCOMPARE(meta->fileName, QByteArray("meta.json"));
            QCOMPARE(frames->fileName, QFileInfo(files.at(i)).fileName().toUtf8());
            QCOMPARE(frames->body, fileBytes(files.at(i)));
            QVERIFY(!meta->body.contains("\": ") && !meta->body.contains('\n')); // compact JSON
            const QJsonObject m = QJsonDocument::fromJson(meta->body).object();
            // part_index counts from 1: the i-th request is part i+1 of 3, and each part names its
            // own CSV file.
            QCOMPARE(m.value("part_index").toInt(), i + 1);
            QCOMPARE(m.value("part_total").toInt(), 3);
            QCOMPARE(m.value("csv_filename").toString(), QFileInfo(files.at(i)).fileName());
            if (i == 0)
                first = m;
        }
        // The capture-wide fields are checked only on the first part. Each part already had its
        // index, total and file name checked in the loop.
        QCOMPARE(first.value("schema_version").toInt(), 2);
        QCOMPARE(first.value("scenario").toString(), QStringLiteral("复现bug"));
        QCOMPARE(first.value("remark").toString(), QStringLiteral("客户A #123 第3次复现"));
        QCOMPARE(first.value("capture_mode").toString(), QStringLiteral("frame_count"));
        QCOMPARE(first.value("filter_mode").toString(), QStringLiteral("none"));
        QCOMPARE(first.value("frames_requested").toInt(), 15);
        QCOMPARE(first.value("frames_received").toInt(), 15);
        QCOMPARE(first.value("frame_count").toInt(), 15);
        QCOMPARE(first.value("frames_saved").toInt(), 15);
        QCOMPARE(first.value("frames_skipped").toInt(), 0);
        QCOMPARE(first.value("high_baud").toInt(), 1250000);
        QVERIFY(first.value("duration_sec").toDouble() > 0);
        QCOMPARE(first.value("device_sn").toString(), QStringLiteral("0123456789ABCDEF00112233")); // identity kept
        QVERIFY(first.value("captured_at").toString().endsWith(QLatin1Char('Z')));
        const QString text = log.sinceMark();
        QVERIFY(text.contains(QStringLiteral("capture uploaded 1/3 id=cap-42")));
        QVERIFY(text.contains(QStringLiteral("capture uploaded 3/3 id=cap-42")));
    }

    // The LUT is read back from the sensor into the capture folder and sent with the file.
    void lutReadBackGoesWithTheFile()
    {
        // 30000 rows per file keeps the 5 frames in a single CSV, so the upload has one part.
        QVERIFY(capture(5, 30000));
        const QString csv = rig->dialog->captureFiles().first();
        upload();
        // This hint is set synchronously on click, before the read-back starts, so it can be
        // compared without waiting.
        QCOMPARE(hint(), QStringLiteral("正在从设备读取 LUT..."));
        upload(); // a click while the LUT is read changes nothing
        // The longer timeout covers the LUT read from the simulated sensor as well as the upload.
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("上传成功."), 60000);
        // The LUT file sits beside the CSV with only the last suffix replaced. For example, a
        // capture file run.csv gives run.lut.hex.
        const QString lutPath = QFileInfo(csv).absolutePath() + "/" + QFileInfo(csv).completeBaseName() + ".lut.hex";
        QVERIFY(QFileInfo::exists(lutPath));
        QCOMPARE(server->requests().size(), 1);
        const QList<FormPart> parts = parseForm(server->requests().first());
        // Three sections: meta, frames and lut.
        QCOMPARE(parts.size(), 3);
        const FormPart *lut = partNamed(parts, "lut");
        QVERIFY(lut);
        QCOMPARE(lut->fileName, QFileInfo(lutPath).fileName().toUtf8());
        QCOMPARE(lut->body, fileBytes(lutPath));
        QVERIFY(log.sinceMark().contains(QStringLiteral("capture upload: starting LUT read to %1").arg(lutPath)));
    }

    // A LUT that does not check against its own header (segment 0's table read again as
    // segment 1) is not sent as the sensor's LUT: nothing goes out, the hint and the log say why,
    // and no LUT file is left beside the capture.
    void lutThatDoesNotCheckIsNotSent()
    {
        QVERIFY(capture(5, 30000));
        const QString csv = rig->dialog->captureFiles().first();
        // Copying segment 0's table over segment 1 is what makes the header check fail, so the
        // failure comes from the LUT content and not from the link.
        rig->sim->update([](SimState &s) { s.lut[1] = s.lut[0]; });
        upload();
        QTRY_VERIFY_WITH_TIMEOUT(hint().startsWith(QStringLiteral("LUT 读取失败: ")), 60000);
        const QByteArray seg0 = rig->sim->state().lut[0];
        // Reads a little-endian 32-bit word from segment 0 at a byte offset. The expected message
        // is rebuilt from the simulator's own bytes rather than from fixed numbers.
        const auto le32 = [&seg0](int at) { return qFromLittleEndian<quint32>(seg0.constData() + at); };
        // Four uppercase hex digits, zero-padded: 0x1a becomes "001A". This matches the format of
        // the dialog's message.
        const auto hex4 = [](quint32 v) { return QString::number(v, 16).rightJustified(4, '0').toUpper(); };
        // The stored CRC is the upper 16 bits of the word at byte 8.
        const quint32 stored = le32(8) >> 16;
        // The CRC is computed over the first 8 × (word at byte 4) bytes; a word of 100 gives 800
        // bytes. The hint expects the stored and computed values under segment 1's name, because
        // segment 1 now holds segment 0's table.
        const quint32 computed = crc16Modbus(seg0.left(int(8 * le32(4))));
        QCOMPARE(hint(), QStringLiteral("LUT 读取失败: 读取的 LUT 未通过表头校验：段1 pairs_rst CRC 不符：表头 0x%1，"
                                        "计算 0x%2 — 上传未启动")
                             .arg(hex4(stored), hex4(computed)));
        // The button stays enabled after a refused read-back, so the user can try again.
        QVERIFY(rig->button("uploadButton")->isEnabled());
        const QString lutPath = QFileInfo(csv).absolutePath() + "/" + QFileInfo(csv).completeBaseName() + ".lut.hex";
        QVERIFY(!QFileInfo::exists(lutPath));
        // Neither the checked name nor the .unchecked name may remain.
        QVERIFY(!QFileInfo::exists(lutPath + ".unchecked"));
        rig->dialog->show();
        saveScreenshot(rig->dialog.get(), "capture_upload_lut_does_not_check");
        // The short wait lets a request that was sent late reach the server before the zero count
        // is checked.
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), 0);
        QVERIFY(log.sinceMark().contains(QStringLiteral("capture upload: LUT read failed 读取的 LUT 未通过表头校验：")));
    }

    void lutWantedWithPortClosed()
    {
        // The LUT checkbox is left at its default here, so the upload needs the read-back and
        // therefore an open port.
        QVERIFY(capture(5, 30000));
        rig->client->closePort();
        upload();
        // The refusal is synchronous: the hint is checked right after the click, the button stays
        // enabled, and no progress bar appears.
        QCOMPARE(hint(), QStringLiteral("LUT 读取需要串口打开."));
        QVERIFY(rig->button("uploadButton")->isEnabled());
        QVERIFY(rig->child<QProgressBar>("uploadProgressBar")->isHidden());
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), 0);
    }

    // The second of three files is gone when its turn comes: the queue stops there.
    void failureInTheMiddleStopsTheQueue()
    {
        QVERIFY(capture(15, 7));
        const QStringList files = rig->dialog->captureFiles();
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        upload();
        // The removal happens right after the click. The files go one at a time, so the second
        // file is read only after the first one is answered.
        QVERIFY(QFile::remove(files.at(1)));
        QTRY_VERIFY_WITH_TIMEOUT(rig->button("uploadButton")->isEnabled(), 30000);
        QVERIFY2(hint().startsWith(QStringLiteral("上传失败 (已成功 1/3): 无法读取 CSV 文件: ")), qPrintable(hint()));
        // The queue stops at the part that failed, and the hint and log both count it as 2/3 after
        // one success.
        QCOMPARE(server->requests().size(), 1); // the third file is not sent
        QVERIFY(log.sinceMark().contains(QStringLiteral("[WARNING] capture upload failed at 2/3: 无法读取 CSV 文件: ")));
    }

    void serverRefusalShowsItsText()
    {
        // The route is replaced before the capture, so the first and only request gets the 400.
        // With zero retries, exactly one request is made.
        server->setRoute(kUploadPath, TestHttpsServer::status(400, "bad meta"));
        QVERIFY(capture(5, 30000));
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        upload();
        QTRY_VERIFY_WITH_TIMEOUT(rig->button("uploadButton")->isEnabled(), 30000);
        QVERIFY2(hint().startsWith(QStringLiteral("上传失败: ")), qPrintable(hint()));
        QVERIFY(hint().contains(QStringLiteral("bad meta")));
        QCOMPARE(server->requests().size(), 1);
    }

    // The capture's own length goes to the collector, not the time up to the click.
    void durationIsTheCapturesOwn()
    {
        QVERIFY(capture(5, 30000));
        // The duration shown in the status line at the end of the capture, with the digits
        // captured, for example "用时 0.8 s" gives "0.8".
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("用时 ([0-9.]+) s")).match(rig->status());
        QVERIFY2(m.hasMatch(), qPrintable(rig->status()));
        // The 1.5 s wait means a duration measured up to the click would differ from the status
        // value in its first decimal.
        QTest::qWait(1500);
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        upload();
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("上传成功."), 30000);
        const QList<FormPart> parts = parseForm(server->requests().first());
        const QJsonObject meta = QJsonDocument::fromJson(partNamed(parts, "meta")->body).object();
        // The metadata value is rounded to one decimal before comparing: 0.83 becomes "0.8", which
        // matches a status of 0.8.
        QCOMPARE(QString::number(meta.value("duration_sec").toDouble(), 'f', 1), m.captured(1));
    }

    // The server's text goes into the hints as it is: its "%1" is not filled, its markup is not
    // rendered.
    void serverTextInHintsStaysPlain()
    {
        // One retry, so the test sees the hint shown between the two attempts as well as the final
        // one.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "1");
        // The reason phrase carries "%1" and markup. Content-Length 19 is the byte length of the
        // body "<img src=x>%2 later" (11 + 2 + 6).
        server->setRoute(kUploadPath, TestHttpsServer::rawAnswer("HTTP/1.1 503 Busy %1 <b>now</b>\r\nContent-Length: "
                                                                 "19\r\nConnection: close\r\n\r\n<img src=x>%2 later"));
        QVERIFY(capture(5, 30000));
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        upload();
        QTRY_VERIFY_WITH_TIMEOUT(hint().startsWith(QStringLiteral("上传失败 (")), 30000);
        const QString retryHint = hint();
        QTRY_VERIFY_WITH_TIMEOUT(rig->button("uploadButton")->isEnabled(), 30000);
        // Restored before the checks below, which leave the test early on failure, so later tests
        // keep zero retries.
        qputenv("ZOR_COLLECTOR_UPLOAD_RETRIES", "0");
        // The retry hint shows the server's reason phrase untouched, the wait before the retry,
        // and the attempt count as 2/2.
        QVERIFY2(retryHint.endsWith(QStringLiteral("Busy %1 <b>now</b>), 2s 后自动重试 (2/2)…")), qPrintable(retryHint));
        QVERIFY2(hint().startsWith(QStringLiteral("上传失败: 网络错误: ")), qPrintable(hint()));
        QVERIFY2(hint().endsWith(QStringLiteral("(HTTP 503) — <img src=x>%2 later [已重试 1 次]")), qPrintable(hint()));
        // Plain text format is what keeps "<b>" and "<img>" from being rendered in the label.
        QCOMPARE(rig->label("uploadHintLabel")->textFormat(), Qt::PlainText);
    }

    // Progress in KiB (1024 bytes) and whole per cent.
    void progressHint_data()
    {
        // sent and total are byte counts. The hint shows both divided by 1024, rounded down, with
        // the per cent also rounded down.
        QTest::addColumn<qlonglong>("sent");
        QTest::addColumn<qlonglong>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("half") << qlonglong(5120) << qlonglong(10240) << "正在上传... 5 / 10 KB (50%)";
        // 1023/1024 gives 0, 2047/1024 gives 1, and 1023×100/2047 ≈ 49.98 gives 49, so every
        // figure is rounded down.
        QTest::newRow("rounded down") << qlonglong(1023) << qlonglong(2047) << "正在上传... 0 / 1 KB (49%)";
        // A total of 0 gives no percentage, and the hint keeps the text a fresh rig shows before
        // any capture.
        QTest::newRow("total unknown keeps the text") << qlonglong(100) << qlonglong(0) << "采集完成后可上传.";
    }
    void progressHint()
    {
        QFETCH(qlonglong, sent);
        QFETCH(qlonglong, total);
        // The slot is called by name through the meta-object system. invokeMethod returns false if
        // no slot matches that name and these argument types, which fails the test.
        QVERIFY(QMetaObject::invokeMethod(rig->dialog.get(), "onUploadProgress", Q_ARG(qlonglong, sent),
                                          Q_ARG(qlonglong, total)));
        QTEST(hint(), "text");
    }

    // Capture A is saved; capture B then fails writing its file (the file size limit). Nothing
    // is offered or sent while B runs, and after it neither B's truncated file nor A's (no longer
    // the last capture) is.
    void failedCaptureIsNeverUploaded()
    {
        // Capture A, whose file is written before the size limit is lowered.
        QVERIFY(capture(20, 30000));
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        CaptureTuning t = rig->dialog->captureTuning();
        // Set to zero before a second capture follows straight after the first.
        t.sessionGuardMs = 0;
        rig->dialog->setTuning(t);
        rig->setFrameCount(40);
        auto box = answerBox(rig->dialog.get());
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit limited = saved;
        limited.rlim_cur = 12000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        // Everything observed while B runs goes into locals. The QVERIFYs come after the limit is
        // restored, so a failing check cannot return with the process still limited.
        rig->button("startButton")->click();
        const bool running = rig->dialog->captureState() == DataCaptureDialog::Capturing;
        const bool offeredWhileRunning = rig->button("uploadButton")->isEnabled();
        const QString hintWhileRunning = hint();
        // Called directly because the disabled button would not react to a click. This shows the
        // slot itself refuses to start during a capture.
        QMetaObject::invokeMethod(rig->dialog.get(), "onUploadClicked");
        const bool uploadingWhileRunning = rig->dialog->isUploading();
        const bool ended = rig->waitFinished(30000);
        setrlimit(RLIMIT_FSIZE, &saved);
        QVERIFY(running);
        QVERIFY(!offeredWhileRunning);
        QCOMPARE(hintWhileRunning, QStringLiteral("采集完成后可上传."));
        QVERIFY(!uploadingWhileRunning);
        QVERIFY(ended);
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QVERIFY2(rig->status().startsWith(QStringLiteral("CSV 文件写入失败: ")), qPrintable(rig->status()));

        // After B fails, A is not offered either. Only the last capture is offered, and B's file
        // is not complete.
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QCOMPARE(hint(), QStringLiteral("采集完成后可上传."));
        // The direct slot call is refused here as well, so the refusal does not depend only on the
        // button being disabled.
        QMetaObject::invokeMethod(rig->dialog.get(), "onUploadClicked");
        QVERIFY(!rig->dialog->isUploading());
        QTest::qWait(300);
        // The wait gives any stray request time to arrive before the zero count is checked.
        QCOMPARE(server->requests().size(), 0);
    }

    // Capture A goes to a collector that is slow to take it; capture B is saved meanwhile. When
    // A's upload ends, B stays offered, and its upload sends B's file.
    void newerCaptureStaysOfferedAfterAnUpload()
    {
        QVERIFY(capture(5, 30000));
        const QString fileA = rig->dialog->captureFiles().first();
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        // A slow read pace plus a held answer keep A's upload in flight while B is captured.
        server->setReadPace(4096, 20);
        server->setHeld(true);
        upload();
        QVERIFY(rig->dialog->isUploading());

        CaptureTuning t = rig->dialog->captureTuning();
        t.sessionGuardMs = 0;
        rig->dialog->setTuning(t);
        // B, saved whole while A is still on its way: it waits its turn, and says so.
        QVERIFY(capture(7, 30000, false));
        const QString fileB = rig->dialog->captureFiles().first();
        QVERIFY(fileA != fileB);
        // A's upload is still running, so B's Upload button stays disabled, with the same waiting
        // text in its tooltip and in the hint.
        QVERIFY(rig->dialog->isUploading());
        const QString waits = QStringLiteral("上一次采集正在上传, 结束后可上传本次采集.");
        QCOMPARE(rig->button("uploadButton")->toolTip(), waits);
        QCOMPARE(hint(), waits);

        server->setHeld(false);
        QTRY_VERIFY_WITH_TIMEOUT(!rig->dialog->isUploading(), 30000);
        QCOMPARE(server->requests().size(), 1);
        // Only A's file was sent when A's upload ended. B was not added to that queue.
        QCOMPARE(partNamed(parseForm(server->requests().first()), "frames")->body, fileBytes(fileA));
        // The hint reports A's success on the first line and B's readiness on the second.
        QCOMPARE(hint(), QStringLiteral("上传成功.\n就绪. 选择场景 + 填备注后点 \"上传\"."));
        QVERIFY(rig->button("uploadButton")->isEnabled());
        QVERIFY(rig->button("uploadButton")->toolTip().isEmpty());

        upload();
        QTRY_VERIFY_WITH_TIMEOUT(!rig->dialog->isUploading() && server->requests().size() == 2, 30000);
        QCOMPARE(partNamed(parseForm(server->requests().at(1)), "frames")->body, fileBytes(fileB));
        QCOMPARE(hint(), QStringLiteral("上传成功."));
        // Once B is sent, the Upload button is disabled and nothing is offered.
        QVERIFY(!rig->button("uploadButton")->isEnabled()); // B is sent: nothing more to offer
    }

    void noFileLeftWarns()
    {
        QVERIFY(capture(5, 30000));
        // The capture's only CSV is removed before the click, so the queue has nothing to send.
        QVERIFY(QFile::remove(rig->dialog->captureFiles().first()));
        // Armed before the click to answer and record the warning box, which would otherwise block
        // the test.
        auto box = answerBox(rig->dialog.get());
        upload();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(box->text, QStringLiteral("没有可上传的 CSV 文件."));
        QCOMPARE(box->title, QStringLiteral("数据采集"));
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), 0);
    }

    // Closing while a file is in flight asks first; Yes cancels the upload and closes.
    void closeDuringUploadAsks()
    {
        // The silent route takes the request without answering, so the upload stays in flight
        // until it is cancelled.
        server->setRoute(kUploadPath, TestHttpsServer::silent());
        QVERIFY(capture(5, 30000));
        rig->child<QCheckBox>("uploadLutCheck")->setChecked(false);
        rig->dialog->show();
        upload();
        // Waiting until the server has the request ensures a file is actually in flight when close
        // is tried.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, 20000);
        QVERIFY(rig->dialog->isUploading());
        upload(); // ignored while running
        auto no = answerBox(rig->dialog.get(), QMessageBox::No);
        // Answering No makes close() return false and leaves the upload running.
        QVERIFY(!rig->dialog->close());
        QCOMPARE(no->text, QStringLiteral("正在上传到服务器, 关闭将中止上传. 确定?"));
        QVERIFY(rig->dialog->isUploading());
        auto yes = answerBox(rig->dialog.get(), QMessageBox::Yes);
        // Answering Yes closes the dialog and cancels the transfer. The upload then ends with a
        // failure hint, still after a single request.
        QVERIFY(rig->dialog->close());
        QVERIFY(yes->seen);
        QTRY_VERIFY_WITH_TIMEOUT(!rig->dialog->isUploading(), 10000);
        QVERIFY(hint().startsWith(QStringLiteral("上传失败: ")));
        QCOMPARE(server->requests().size(), 1);
    }

    // Closed while the LUT is read: the read-back ends on its own and, as nobody will be asked
    // about a table that does not check, leaves no unchecked file beside the capture.
    void closeDuringLutReadLeavesNoUncheckedFile()
    {
        QVERIFY(capture(5, 30000));
        const QString csv = rig->dialog->captureFiles().first();
        const QString lutPath = QFileInfo(csv).absolutePath() + "/" + QFileInfo(csv).completeBaseName() + ".lut.hex";
        // Segment 0 is copied over segment 1 again, so the read-back would produce a table that
        // does not check.
        rig->sim->update([](SimState &s) { s.lut[1] = s.lut[0]; });
        rig->dialog->show();
        upload();
        // Right after the click, isUploading() is already true, so the close below happens during
        // the LUT read and before any request.
        QVERIFY(rig->dialog->isUploading());
        auto yes = answerBox(rig->dialog.get(), QMessageBox::Yes);
        QVERIFY(rig->dialog->close());
        QVERIFY(yes->seen);
        QVERIFY(rig->client->isOpen()); // waits for the read-back, which holds the client
        // The unchecked file is awaited until it is gone, and no LUT file or request is left
        // afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(lutPath + ".unchecked"), 10000);
        QVERIFY(!QFileInfo::exists(lutPath));
        QCOMPARE(server->requests().size(), 0);
    }
};

QTEST_MAIN(tst_DataCaptureUpload)
#include "tst_DataCaptureUpload.moc"
