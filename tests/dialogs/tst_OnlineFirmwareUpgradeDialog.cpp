/*
 * Checks the online firmware upgrade dialog against a local HTTPS test server. On showing, the
 * dialog requests the version list with a bearer token and fills a combo box with versions newest
 * first, or with one failure line, while local upgrade stays available. The server address and
 * token come from environment variables set before each dialog is built. The test CA is added to
 * the default TLS configuration once, so the dialog's client trusts the server. Further tests
 * cover note trimming and cutting, Chinese errors with English detail only in the log, keeping
 * request secrets out of the list, tooltip and log, choosing a version, and deleting the dialog
 * mid-request.
 */
#include "common/AppStyle.h"
#include "common/Logger.h"
#include "dialogs/OnlineFirmwareUpgradeDialog.h"
#include "common/RequestSecrets.h"
#include "support/DialogTestUtil.h"
#include "support/TestHttpsServer.h"
#include "support/TlsTrust.h"
#include "support/UserInfoCases.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {
// Combo box texts while the list loads and when nothing can be chosen.
const char kLoading[] = "加载中...";
const char kNone[] = "(暂无可用版本)";
// The trailing blank lets requestCarriesPathAndHeaders show that the token is trimmed before it is
// sent.
const char kToken[] = "t0ken with blanks ";
const QByteArray kListPath = "/v1/dev/firmware/zor_user";

// Clients built from the default TLS configuration trust servers signed by this CA.
void trustCa(const QSslCertificate &ca)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Adding only when absent keeps repeated calls from stacking copies; only configurations taken
    // from the defaults afterwards see the CA.
    if (!config.caCertificates().contains(ca))
        config.setCaCertificates(config.caCertificates() << ca);
    QSslConfiguration::setDefaultConfiguration(config);
}

QByteArray versionsJson(const QJsonArray &versions)
{
    // Builds a compact body of the form {"versions":[...]}, the shape the dialog parses.
    return QJsonDocument(QJsonObject{{"versions", versions}}).toJson(QJsonDocument::Compact);
}

// Every entry gets size 1234; an undefined uploadedAt or a null notes leaves that key out, but an
// empty non-null notes string is still inserted.
QJsonObject entry(const QString &version, const QJsonValue &uploadedAt, const QString &notes = QString())
{
    QJsonObject o{{"version", version}, {"size", 1234}};
    if (!uploadedAt.isUndefined())
        o.insert("uploaded_at", uploadedAt);
    if (!notes.isNull())
        o.insert("notes", notes);
    return o;
}

QComboBox *combo(QWidget *dialog)
{
    return dialog->findChild<QComboBox *>();
}

QPushButton *onlineButton(QWidget *dialog)
{
    return findButton(dialog, QStringLiteral("在线升级"));
}

QStringList itemTexts(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

QStringList itemData(QComboBox *box)
{
    QStringList data;
    for (int i = 0; i < box->count(); ++i)
        data << (box->itemData(i).isValid() ? box->itemData(i).toString() : QStringLiteral("<none>"));
    return data;
}

// Waits until the list left the loading state; bounded so that a lost reply fails the test.
bool waitForList(QWidget *dialog)
{
    // Both a filled list and a failure line replace the first item's loading text, so one wait
    // serves success and failure alike.
    return QTest::qWaitFor([dialog] { return combo(dialog)->itemText(0) != QString::fromUtf8(kLoading); }, 30000);
}

QString tag()
{
    // Turns the data row's tag into a file-name part, each run of other characters becoming one
    // underscore, e.g. 'http 404' gives 'http_404'.
    return QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("_"));
}
} // namespace

class TestOnlineFirmwareUpgradeDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        qApp->setStyleSheet(appStyleSheet());
        QVERIFY(logDir.isValid());
        // The logger writes into a temporary folder, so log checks read only this run's file.
        Logger::instance().setLogDirForTesting(logDir.path());
        // certs supplies the CA trusted here and the key pair each test server presents.
        QVERIFY2(certs.isValid(), qPrintable(certs.errorString()));
        trustCa(certs.ca);
        qputenv("ZOR_PROV_TOKEN", kToken);
    }

    void cleanup()
    {
        // Restores the list timeout the silent row shortens and the token some tests replace, and
        // shuts down the test's server, so each test starts alike.
        OnlineFirmwareUpgradeDialog::setListTimeoutMs(20000);
        server.reset();
        qputenv("ZOR_PROV_TOKEN", kToken);
    }

    void layoutWhileLoading()
    {
        // The silent route never answers, keeping the dialog in its loading state for inspection.
        startServer(TestHttpsServer::silent());
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Waiting for the request proves the dialog sent it on showing, and that its reply object
        // exists for the checks below.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, 30000);
        QCOMPARE(dialog.mode, QStringLiteral("local"));
        // The request in flight trusts the system's roots and ISRG Root X1 besides the company root.
        const auto *manager = dialog.findChild<QNetworkAccessManager *>();
        QVERIFY(manager);
        // The reply still in flight is a child of the dialog's manager; its request shows the TLS
        // settings the dialog actually used.
        const auto *reply = manager->findChild<QNetworkReply *>();
        QVERIFY(reply);
        QString why;
        QVERIFY2(trustsSystemRootsAndIsrg(reply->request().sslConfiguration(), &why), qPrintable(why));
        // The test CA added to the defaults must also be among the request's CA certificates.
        QVERIFY(reply->request().sslConfiguration().caCertificates().contains(certs.ca));
        QCOMPARE(dialog.minimumSize(), QSize(620, 290));
        QStringList groups;
        for (auto *group : dialog.findChildren<QGroupBox *>())
            groups << group->title();
        QCOMPARE(groups, (QStringList{"本地固件文件", "在线升级 (zor_user)"}));
        QCOMPARE(itemTexts(combo(&dialog)), QStringList{kLoading});
        QVERIFY(!combo(&dialog)->isEnabled());
        QVERIFY(!onlineButton(&dialog)->isEnabled());
        QCOMPARE(onlineButton(&dialog)->property("role").toString(), QStringLiteral("connect"));
        saveScreenshot(&dialog, QStringLiteral("online_upgrade_loading"));

        // The local upgrade stays available while the list loads.
        QTest::mouseClick(findButton(&dialog, QStringLiteral("开始升级")), Qt::LeftButton);
        // The start button accepts with the online part still loading, leaving mode local and no
        // version.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.mode, QStringLiteral("local"));
        QVERIFY(dialog.selectedVersion().isEmpty());
    }

    void requestCarriesPathAndHeaders()
    {
        startServer(TestHttpsServer::ok(versionsJson({}), "application/json"));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        QCOMPARE(server->requests().size(), 1);
        const auto request = server->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, kListPath);
        // The header carries the token without its trailing blank.
        QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer t0ken with blanks"));
        QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache"));
    }

    void versionList_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("data");
        QTest::addColumn<bool>("ready");

        // Entries are ordered by uploaded_at, highest first, whatever their order in the reply:
        // 300, 200, 100 give 1.2.0, 1.1.0, 1.0.0.
        QTest::newRow("newest first")
            << versionsJson({entry("1.0.0", 100), entry("1.2.0", 300), entry("1.1.0", 200)})
            << QStringList{"1.2.0", "1.1.0", "1.0.0"} << QStringList{"1.2.0", "1.1.0", "1.0.0"} << true;
        // Notes are trimmed before the cut: the two leading blanks go, then 60 characters stay, 59
        // 'a's and '界', and 'XYZ' is dropped; blank-only notes leave no separator.
        const QString longNotes = QString(59, QChar('a')) + QStringLiteral("界XYZ");
        QTest::newRow("notes cut, trimmed or absent")
            << versionsJson({entry("2.0", 30, "  " + longNotes), entry("1.9", 20, "   \t"), entry("1.8", 10, " fix \n")})
            << QStringList{"2.0  —  " + longNotes.left(60), "1.9", "1.8  —  fix"} << QStringList{"2.0", "1.9", "1.8"}
            << true;
        // A text upload time sorts as zero, below 5; in the next row 0.5 still sorts above a
        // missing time.
        QTest::newRow("upload time as text counts as zero")
            << versionsJson({entry("old", QStringLiteral("yesterday")), entry("new", 5)}) << QStringList{"new", "old"}
            << QStringList{"new", "old"} << true;
        QTest::newRow("missing upload time counts as zero")
            << versionsJson({entry("old", QJsonValue(QJsonValue::Undefined)), entry("new", 0.5)})
            << QStringList{"new", "old"} << QStringList{"new", "old"} << true;
        // An empty version is still listed, with an empty but valid string as its data, and it
        // enables the list.
        QTest::newRow("entry without version is listed") << versionsJson({entry("", 1)}) << QStringList{""}
                                                         << QStringList{""} << true;
        // An empty list, broken JSON and a non-array versions value all give the same disabled
        // placeholder without data.
        QTest::newRow("empty list") << versionsJson({}) << QStringList{kNone} << QStringList{"<none>"} << false;
        QTest::newRow("malformed json") << QByteArray("{\"versions\": [") << QStringList{kNone}
                                        << QStringList{"<none>"} << false;
        QTest::newRow("versions not an array") << QByteArray("{\"versions\": \"1.0\"}") << QStringList{kNone}
                                               << QStringList{"<none>"} << false;
    }

    void versionList()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, data);
        QFETCH(bool, ready);
        startServer(TestHttpsServer::ok(body, "application/json"));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        QCOMPARE(itemTexts(combo(&dialog)), texts);
        QCOMPARE(itemData(combo(&dialog)), data);
        // The combo and the online button are enabled together, only when at least one entry was
        // listed.
        QCOMPARE(combo(&dialog)->isEnabled(), ready);
        QCOMPARE(onlineButton(&dialog)->isEnabled(), ready);
        saveScreenshot(&dialog, QStringLiteral("online_upgrade_list_%1").arg(tag()));
    }

    // Notes are searched whole before the list cuts them at their 60th character: a secret of
    // the request past it, or one the cut splits (its head before the cut, in any encoding),
    // withholds the notes; long ordinary notes are shown cut.
    void notesPastTheCut_data()
    {
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("shown");
        const QString pad = QStringLiteral("release notes: fixes and improvements for the sensor line ");
        const QString withheld = QStringLiteral("1.0.0  —  %1").arg(RequestSecrets::withheldNote());
        // The secret starts after the 60th character, so a search of the cut text alone would miss
        // it.
        QTest::newRow("secret wholly past the 60th character") << pad + QStringLiteral("and more; auth=Qx/Zghfdu+Sar9t==")
                                                               << withheld;
        // The cut falls inside "%3d": "...%2b%54%6f%6b%33%6e%3d%3".
        const QString lower = QStringLiteral("%51%78%2f%53%65%63%72%65%74%2b%54%6f%6b%33%6e%3d%3d");
        QTest::newRow("lower-case percent escapes cut at the 60th character")
            << QStringLiteral("token ") + QString(60 - 6 - lower.size() + 2, QChar('.')) + lower << withheld;
        // Long notes without a secret are shown cut to their first 60 characters.
        QTest::newRow("ordinary long notes") << pad + QStringLiteral("and more") << "1.0.0  —  " + (pad + "and more").left(60);
    }

    void notesPastTheCut()
    {
        QFETCH(QString, notes);
        QFETCH(QString, shown);
        // The token set here is the secret the rows hide; cleanup puts the default back.
        qputenv("ZOR_PROV_TOKEN", "Qx/Zghfdu+Sar9t==");
        startServer(TestHttpsServer::ok(versionsJson({entry("1.0.0", 1, notes)}), "application/json"));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        QCOMPARE(itemTexts(combo(&dialog)), QStringList{shown});
        // Withheld or not, the entry keeps its version as item data, so it can still be chosen.
        QCOMPARE(itemData(combo(&dialog)), QStringList{"1.0.0"});
        saveScreenshot(&dialog, QStringLiteral("online_upgrade_notes_%1").arg(tag()));
    }

    void listFailure_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("http 404") << "404" << "HTTP 404: 服务器上没有该资源";
        QTest::newRow("http 500") << "500" << "HTTP 500: 服务器内部错误";
        QTest::newRow("untrusted certificate") << "untrusted" << "安全连接失败";
        QTest::newRow("nothing listening") << "refused" << "服务器拒绝连接";
        QTest::newRow("no answer within the limit") << "silent" << "请求超时";
        QTest::newRow("list above 1 MiB") << "oversized" << "回复超过 1048576 字节上限";
        // An address with user info still reaches the server, so it must fail with the server's
        // 404 and not with an address error.
        QTest::newRow("address with user info") << "userinfo" << "HTTP 404: 服务器上没有该资源";
        // A redirect carries no network error; its body (a list here) is no answer, and where it
        // points is never asked.
        QTest::newRow("redirect 302 with a list in its body") << "302" << "HTTP 302: 服务器要求重定向（不跟随重定向）";
        QTest::newRow("permanent redirect 308") << "308" << "HTTP 308: 服务器要求重定向（不跟随重定向）";
    }

    void listFailure()
    {
        QFETCH(QString, kind);
        QFETCH(QString, errorPart);
        // A second, separate CA whose server certificate the default TLS configuration does not
        // trust.
        std::unique_ptr<TestCertificates> untrusted;
        if (kind == "untrusted") {
            untrusted = std::make_unique<TestCertificates>();
            QVERIFY2(untrusted->isValid(), qPrintable(untrusted->errorString()));
            server = std::make_unique<TestHttpsServer>(untrusted->serverCert, untrusted->serverKey);
            QVERIFY(server->listenLocal());
            server->setRoute(kListPath, TestHttpsServer::ok(versionsJson({entry("9.9", 1)}), "application/json"));
            qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8());
        } else if (kind == "refused") {
            startServer(TestHttpsServer::ok(QByteArray()));
            const QString url = server->baseUrl();
            server.reset(); // the port is closed again
            qputenv("ZOR_PROV_BASE_URL", url.toUtf8());
        } else if (kind == "oversized") {
            // The stream route sends 8 MiB, far past the 1 MiB limit named in the expected error.
            startServer(TestHttpsServer::stream(8 * 1024 * 1024));
        } else if (kind == "userinfo") {
            startServer(TestHttpsServer::status(404, "gone"));
            // The credentials are spliced into the base address; the checks below make sure the
            // password shows in neither the error nor the log.
            qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8().replace("https://", "https://zor:s3cret@"));
        } else if (kind == "silent") {
            startServer(TestHttpsServer::silent());
            // A 300 ms list timeout makes the silent server fail quickly; cleanup sets it back to
            // 20000.
            OnlineFirmwareUpgradeDialog::setListTimeoutMs(300);
        } else if (kind.startsWith(QLatin1Char('3'))) {
            startServer(TestHttpsServer::ok(QByteArray()));
            const QByteArray list = versionsJson({entry("9.9", 1)});
            // The redirect carries a valid list in its body and points at a route that also serves
            // one; the request count below shows the dialog asked only once.
            server->setRoute(kListPath, TestHttpsServer::rawAnswer(
                                            "HTTP/1.1 " + kind.toUtf8() + " Moved\r\nLocation: " + server->baseUrl().toUtf8()
                                            + "/elsewhere\r\nContent-Type: application/json\r\nContent-Length: "
                                            + QByteArray::number(list.size()) + "\r\nConnection: close\r\n\r\n" + list));
            server->setRoute("/elsewhere", TestHttpsServer::ok(list, "application/json"));
        } else {
            // The remaining kinds are status codes, e.g. '500' answers 500 with a small JSON error
            // body.
            startServer(TestHttpsServer::status(kind.toInt(), QByteArray("{\"error\":\"x\"}")));
        }

        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        QCOMPARE(combo(&dialog)->count(), 1);
        const QString text = combo(&dialog)->itemText(0);
        QVERIFY2(text.startsWith(QStringLiteral("加载失败: ")), qPrintable(text));
        // The error is whatever follows the failure prefix; it must be non-empty and appear
        // verbatim in the log line.
        const QString error = text.mid(QStringLiteral("加载失败: ").size());
        QVERIFY(!error.isEmpty());
        if (!errorPart.isEmpty())
            QVERIFY2(error.contains(errorPart), qPrintable(error));
        QVERIFY2(!error.contains(QStringLiteral("s3cret")), qPrintable(error));
        // The failure line carries no data, so it can never be chosen as a version.
        QVERIFY(!combo(&dialog)->itemData(0).isValid());
        // The tooltip repeats the whole line so a long error can be read in full.
        QCOMPARE(combo(&dialog)->toolTip(), text);
        QVERIFY(!combo(&dialog)->isEnabled());
        QVERIFY(!onlineButton(&dialog)->isEnabled());
        // The logged line gives the same Chinese error, followed by an opening bracket holding the
        // network layer's own detail.
        QVERIFY(logContains(QStringLiteral("[ERROR] [online_upgrade] list versions failed: %1 (").arg(error)));
        // The network layer's English stays in the log; the user reads Chinese only.
        QVERIFY2(!error.contains(QStringLiteral("Error")) && !error.contains(QStringLiteral("server replied")),
                 qPrintable(error));
        QVERIFY(!logContains(QStringLiteral("s3cret")));
        if (kind.startsWith(QLatin1Char('3')))
            QCOMPARE(server->requests().size(), 1);
        saveScreenshot(&dialog, QStringLiteral("online_upgrade_failed_%1").arg(tag()));
    }

    // No form of a password in the base address reaches the list, its tooltip or the log; the
    // error names the address by its host and path.
    void passwordStaysOutOfTheList_data() { addUserInfoRows(); }

    void passwordStaysOutOfTheList()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(bool, reachesHost);
        startServer(TestHttpsServer::status(404, "gone"));
        // The log size before this dialog marks where its own lines begin, so only they are
        // searched for traces.
        const int logStart = logText().size();
        const QString plainBase = server->baseUrl();
        qputenv("ZOR_PROV_BASE_URL", withUserInfo(plainBase, userInfo));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        const QString text = combo(&dialog)->itemText(0);
        // Only rows whose address still reaches the host can expect the 404 text and the English
        // detail, logged with the base address without any user info.
        if (reachesHost) {
            QCOMPARE(text, QStringLiteral("加载失败: HTTP 404: 服务器上没有该资源"));
            QVERIFY(logContains(QStringLiteral("(Error transferring %1/v1/dev/firmware/zor_user - server replied: "
                                               "Not Found)\n")
                                    .arg(plainBase)));
        }
        QVERIFY2(text.startsWith(QStringLiteral("加载失败: ")), qPrintable(text));
        // passwordTraces returns an empty text when it finds no form of the password.
        QVERIFY2(passwordTraces(text).isEmpty(), qPrintable(text));
        QCOMPARE(combo(&dialog)->toolTip(), text);
        QVERIFY(logContains(QStringLiteral("[ERROR] [online_upgrade] list versions failed: %1 (")
                                .arg(text.mid(QStringLiteral("加载失败: ").size()))));
        const QString logged = logText().mid(logStart);
        QVERIFY2(passwordTraces(logged).isEmpty(), qPrintable(logged));
        saveScreenshot(&dialog, QStringLiteral("online_upgrade_password_%1").arg(tag()));
    }

    // Servers that echo what they got in an encoding of their own, over HTTPS, http and IPv6,
    // against the password and token table: no secret, whole or in part, reaches the list, its
    // tooltip or the log, whether an error's reason phrase holds it or the notes or version of a
    // good list do; such an entry is shown as a note (its version still chosen when the version
    // itself holds none).
    void encodedEchoesStayOut_data() { addEncodedEchoRows(); }

    void encodedEchoesStayOut()
    {
        QFETCH(QByteArray, transport);
        QFETCH(QByteArray, userInfo);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, encoding);
        server = echoServer(transport, certs);
        QVERIFY(server);
        qputenv("ZOR_PROV_BASE_URL", echoBaseAddress(server->baseUrl(), server->serverPort(), userInfo));
        qputenv("ZOR_PROV_TOKEN", token);
        const int logStart = logText().size();
        QStringList texts;
        // secretSent is true when the address carries user info or the transport is not http; the
        // withheld-text checks apply only then.
        const bool secretSent = !userInfo.isEmpty() || transport != "http";
        // The encoding decides whether the echo comes back in a 500's reason phrase or inside a
        // good list's body.
        if (echoedInReason(encoding)) {
            TestHttpsServer::Route failing = TestHttpsServer::echo(500);
            failing.echoEncoding = encoding;
            server->setRoute(kListPath, failing);
            OnlineFirmwareUpgradeDialog dialog;
            dialog.show();
            QVERIFY(waitForList(&dialog));
            texts << itemTexts(combo(&dialog)) << combo(&dialog)->toolTip();
            // The list shows only the fixed status text, whatever reason phrase the server sent.
            QCOMPARE(combo(&dialog)->itemText(0), QStringLiteral("加载失败: HTTP 500: 服务器内部错误"));
            // The reason phrase that echoes the secret reaches the log only, and withheld there.
            if (secretSent)
                QVERIFY(logContains(QStringLiteral("%1)\n").arg(RequestSecrets::withheldNote())));
        } else {
            TestHttpsServer::Route good = TestHttpsServer::echo(200);
            good.echoEncoding = encoding;
            // %ECHO% appears twice, in the first entry's notes and as the second entry's version,
            // so both places are tested in one reply.
            good.echoTemplate = "{\"versions\":[{\"version\":\"1.0.0\",\"notes\":\"%ECHO%\",\"uploaded_at\":2},"
                                "{\"version\":\"%ECHO%\",\"uploaded_at\":1}]}";
            // The notes hold the secret whole, and the list's cut at their 60th character falls
            // where the encoding cuts it.
            good.echoShownChars = 60;
            server->setRoute(kListPath, good);
            OnlineFirmwareUpgradeDialog dialog;
            dialog.show();
            QVERIFY(waitForList(&dialog));
            texts << itemTexts(combo(&dialog)) << combo(&dialog)->toolTip();
            if (secretSent) {
                QCOMPARE(itemTexts(combo(&dialog)),
                         (QStringList{QStringLiteral("1.0.0  —  %1").arg(RequestSecrets::withheldNote()),
                                      RequestSecrets::withheldNote()}));
                // The first entry keeps its version as data; the second, whose version was the
                // echo, carries none and so cannot be chosen.
                QCOMPARE(itemData(combo(&dialog)), (QStringList{"1.0.0", "<none>"}));
            }
            // Only one row saves a screenshot of the withheld entries.
            if (QTest::currentDataTag() == QByteArray("https, non-ASCII password, json slash"))
                saveScreenshot(&dialog, QStringLiteral("online_upgrade_withheld_entries"));
        }
        texts << logText().mid(logStart);
        for (const QString &text : texts)
            QVERIFY2(encodedEchoTraces(text, userInfo).isEmpty(), qPrintable(text));
    }

    void chooseOnlineVersion()
    {
        // The second entry has no notes; sorted by upload time, index 1 is 1.0.0, uploaded at 100.
        startServer(TestHttpsServer::ok(versionsJson({entry("1.0.0", 100, "first"), entry("1.1.0", 200)})));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        combo(&dialog)->setCurrentIndex(1);
        QTest::mouseClick(onlineButton(&dialog), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.mode, QStringLiteral("online"));
        QCOMPARE(dialog.selectedVersion(), QStringLiteral("1.0.0"));
    }

    void versionWithoutTextIsRefused()
    {
        // The only entry has an empty version, so the online button shows a warning and leaves the
        // dialog open in local mode.
        startServer(TestHttpsServer::ok(versionsJson({entry("", 100, "unnamed build")})));
        OnlineFirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(waitForList(&dialog));
        SeenModal box;
        answerNextMessageBox(&dialog, &box, QStringLiteral("online_upgrade_no_version"));
        QTest::mouseClick(onlineButton(&dialog), Qt::LeftButton);
        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("无法升级"));
        QCOMPARE(box.text, QStringLiteral("请选择固件版本。"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.mode, QStringLiteral("local"));
        QVERIFY(dialog.selectedVersion().isEmpty());
    }

    // Closing the dialog before the list arrives drops the request with it.
    void destroyedWhileLoading()
    {
        startServer(TestHttpsServer::silent());
        // QPointer turns null once the dialog is deleted; the 50 ms wait lets pending network
        // events run after the delete, and the test passes only if that happens without a crash.
        QPointer<OnlineFirmwareUpgradeDialog> dialog = new OnlineFirmwareUpgradeDialog;
        dialog->show();
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, 30000);
        delete dialog.data();
        QTest::qWait(50);
        QVERIFY(dialog.isNull());
    }

private:
    void startServer(const TestHttpsServer::Route &listRoute)
    {
        // A QVERIFY failure here records the failure but returns only from this helper, so the
        // calling test goes on.
        server = std::make_unique<TestHttpsServer>(certs.serverCert, certs.serverKey);
        QVERIFY(server->listenLocal());
        server->setRoute(kListPath, listRoute);
        // Each server listens on a port of its own, so the base address is set again for every
        // dialog built afterwards.
        qputenv("ZOR_PROV_BASE_URL", server->baseUrl().toUtf8());
    }

    QString logText() const
    {
        QFile file(Logger::instance().currentFilePath());
        // Reads the logger's current file whole; an unreadable file yields an empty text, so
        // logContains reports false.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    bool logContains(const QString &line) const { return logText().contains(line); }

    // Kept for the whole run so the log file stays in place between tests.
    QTemporaryDir logDir;
    TestCertificates certs;
    // Replaced by each test that starts a server and reset in cleanup.
    std::unique_ptr<TestHttpsServer> server;
};

QTEST_MAIN(TestOnlineFirmwareUpgradeDialog)
#include "tst_OnlineFirmwareUpgradeDialog.moc"
