// Service addresses and tokens from the environment and conf.ini, and the preparation of HTTPS
// requests (headers, trusted roots).
#include "common/AddressText.h"
#include "common/HttpsRequest.h"
#include "common/RequestSecrets.h"
#include "common/ServerTextForms.h"
#include "common/ServiceSettings.h"
#include "device/ClientTestUtil.h"
#include "support/TestHttpsServer.h"
#include "support/TlsTrust.h"
#include "support/UserInfoCases.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkRequest>
#include <QSet>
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

// The run-time warnings Qt prints while it lives (a call Qt refuses says so only there).
class QtWarnings
{
public:
    QtWarnings() { previous = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous); }
    static QStringList &seen()
    {
        static QStringList list;
        return list;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type != QtDebugMsg && type != QtInfoMsg)
            seen() << message;
    }
    QtMessageHandler previous;
};

} // namespace

class tst_ServiceSettings : public QObject
{
    Q_OBJECT

    MarkedLog log;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(log.start());
    }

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
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("named"); // the address the warning names
        QTest::newRow("token") << "https://h.test/x" << QByteArray("abc") << true << QString();
        QTest::newRow("empty token") << "https://h.test/x" << QByteArray() << true << QString();
        QTest::newRow("blanks kept") << "HTTPS://h.test/x" << QByteArray(" a b ") << true << QString();
        QTest::newRow("http withholds the token")
            << "http://h.test/x" << QByteArray("s3cret") << false << "http://h.test/x";
        QTest::newRow("other scheme withholds the token")
            << "ftp://h.test/x" << QByteArray("s3cret") << false << "ftp://h.test/x";
        QTest::newRow("address without scheme") << "h.test/x" << QByteArray("s3cret") << false << "h.test/x";
        QTest::newRow("address that does not parse")
            << "http://zor:Qx#Secret@h.test:8080/x" << QByteArray("s3cret") << false << "http://h.test:8080/x";
        QTest::newRow("password that parses into the path")
            << "http://zor:123/Qx-Secret@h.test:8080/x" << QByteArray("s3cret") << false << "http://h.test:8080/x";
        QTest::newRow("address that does not parse, quoting like its error text")
            << "http://zor:Qx#\"; host = \"Secret@h.test:8080/x" << QByteArray("s3cret") << false
            << "http://h.test:8080/x";
    }

    void authHeadersReplaceEarlierValues()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, token);
        QFETCH(bool, sent);
        QFETCH(QString, named);
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Authorization", "Basic old");
        request.setRawHeader("Cache-Control", "max-age=60");
        log.mark();
        applyAuthHeaders(request, token);
        QCOMPARE(request.rawHeader("Cache-Control"), QByteArray("no-cache"));
        const QString logged = log.sinceMark();
        if (sent) {
            QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer ") + token);
            QCOMPARE(request.rawHeaderList().size(), 2);
            QVERIFY(logged.isEmpty());
        } else {
            QVERIFY(!request.hasRawHeader("Authorization"));
            QCOMPARE(request.rawHeaderList().size(), 1);
            QCOMPARE(logged.count(QStringLiteral("[WARNING]")), 1);
            QCOMPARE(logged.count('\n'), 1);
            QVERIFY2(logged.endsWith(QStringLiteral("bearer token withheld: the address is not https: %1\n").arg(named)),
                     qPrintable(logged));
            QVERIFY(!logged.contains(QString::fromLatin1(token)));
            QVERIFY(!logged.contains(QStringLiteral("pw")));
            QVERIFY(passwordTraces(logged).isEmpty());
        }
    }

    void addressesLoseTheirUserInfo_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain address") << "https://h.test:8443/a?b=c" << "https://h.test:8443/a?b=c";
        // An "@" after the scheme may end a password however the address parses: what stands
        // before the last one goes.
        QTest::newRow("at sign in the query") << "https://h.test:8443/a?b=c@d" << "https://d";
        QTest::newRow("password in the path") << "https://zor:123/Qv5@127.0.0.1:8443" << "https://127.0.0.1:8443";
        QTest::newRow("password in the query") << "http://zor:?Qv5@127.0.0.1:8443" << "http://127.0.0.1:8443";
        QTest::newRow("user and password") << "https://user:pw@h.test:8443" << "https://h.test:8443";
        QTest::newRow("user only") << "http://user@h.test/x" << "http://h.test/x";
        QTest::newRow("at sign in the password") << "https://u:p@ss@h.test/v1" << "https://h.test/v1";
        QTest::newRow("hash in the password") << "https://u:p#w@h.test/v1" << "https://h.test/v1";
        // An address that does not parse is shown from the mark typed for "@" on, or without
        // anything after its scheme.
        QTest::newRow("full-width at sign") << QString::fromUtf8("https://zor:Qx-Secret\xef\xbc\xa0h.test/v1")
                                            << "https://h.test/v1";
        QTest::newRow("full-width at sign after a user name only")
            << QString::fromUtf8("https://Qx-Secret-User\xef\xbc\xa0h.test/v1") << "https://h.test/v1";
        QTest::newRow("small at sign") << QString::fromUtf8("https://zor:Qx-Secret\xef\xb9\xabh.test/v1")
                                       << "https://h.test/v1";
        QTest::newRow("encoded at sign as the separator") << "https://zor:Qx-Secret%40h.test/v1" << "https://h.test/v1";
        QTest::newRow("no mark at all") << "https://zor:Qx-Secret/v1"
                                        << "https://<address withheld: it does not parse>";
        // An international host in its ACE form is looked at for marks, and shown as it is.
        QTest::newRow("international host") << "https://xn--qx-secreth-xl99c.test:8443/v1"
                                            << "https://xn--qx-secreth-xl99c.test:8443/v1";
    }

    void addressesLoseTheirUserInfo()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        QtWarnings::seen().clear();
        {
            const QtWarnings warnings;
            QCOMPARE(addressWithoutUserInfo(address), shown);
            QCOMPARE(addressWithoutUserInfo(QUrl(address)), shown);
        }
        // Every check of the address is one Qt performs: none is refused at run time.
        QCOMPARE(QtWarnings::seen(), QStringList());
        QVERIFY(passwordTraces(shown).isEmpty());
        QCOMPARE(textWithoutUserInfo(QStringLiteral("Error transferring %1 - server replied: Not Found (mail a@b.c)")
                                         .arg(QUrl(address).toString()),
                                     QUrl(address)),
                 QStringLiteral("Error transferring %1 - server replied: Not Found (mail a@b.c)")
                     .arg(QUrl(address).isValid() ? shown : QString()));
    }

    // Every form in which the network layer may quote an address (encoded, decoded, the
    // password alone) loses the user name and password; the host, port and path stay.
    void passwordsLeaveEveryForm_data() { addUserInfoRows(); }

    void passwordsLeaveEveryForm()
    {
        QFETCH(QByteArray, userInfo);
        QFETCH(bool, parses);
        const QString plain = QStringLiteral("https://h.test:8443/v1/dev/firmware/zor_user");
        const QString given = QString::fromUtf8(withUserInfo(plain, userInfo));
        const QUrl url(given);
        QCOMPARE(url.isValid(), parses);
        QCOMPARE(addressWithoutUserInfo(given), plain);
        QCOMPARE(addressWithoutUserInfo(url), plain);

        QStringList quoted{given, QString::fromUtf8(userInfo)};
        const QUrl::FormattingOptions forms[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::EncodeSpaces,
                                                 QUrl::EncodeUnicode};
        for (const QUrl::FormattingOptions form : forms)
            quoted << url.toString(form);
        const QUrl::ComponentFormattingOptions parts[] = {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded};
        for (const QUrl::ComponentFormattingOptions form : parts) {
            if (parses)
                quoted << url.password(form) << url.userInfo(form == QUrl::FullyDecoded ? QUrl::PrettyDecoded : form);
        }
        for (const QString &form : quoted) {
            const QString text = QStringLiteral("Error transferring %1 - server replied: Not Found").arg(form);
            const QString cleaned = textWithoutUserInfo(text, url);
            QVERIFY2(passwordTraces(cleaned).isEmpty(), qPrintable(cleaned));
            // The address as the network layer writes it is shown without its user information;
            // a text holding the password elsewhere is withheld whole.
            if (parses && form.startsWith(QLatin1String("https://")) && form != given)
                QCOMPARE(cleaned, QStringLiteral("Error transferring %1 - server replied: Not Found").arg(plain));
            else if (!form.contains(QLatin1String("://")) && form.contains(QStringLiteral("Secret")))
                QCOMPARE(cleaned, RequestSecrets::withheldNote());
        }
    }

    // An excerpt of a reply body: cut at its size, on one line, without any secret of the request
    // it answers, even one that the cut would split or one quoted as another header's value.
    void bodyExcerpts_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<QString>("excerpt");
        const QString plain = QStringLiteral("https://h.test:8443/v1/captures");
        const QString withPassword = QStringLiteral("https://zor:Qx-Secret@h.test:8443/v1/captures");
        QTest::newRow("cut at its size") << plain << QByteArray() << QByteArray(2000, 'a') << 512 << QString(512, 'a');
        QTest::newRow("line breaks become one blank each run")
            << plain << QByteArray() << QByteArray("a\r\nb\n\nc\rd\x0b\x0c" "e\xe2\x80\xa8" "f") << 512 << "a b c d e f";
        QTest::newRow("a password cut in two goes whole") << withPassword << QByteArray()
                                                           << QByteArray("0123456789Qx-Secret tail") << 12
                                                           << RequestSecrets::withheldNote();
        QTest::newRow("Basic credentials") << withPassword << QByteArray()
                                           << "Authorization: Basic " + QByteArray("zor:Qx-Secret").toBase64() + "\r\nHost: h"
                                           << 512 << RequestSecrets::withheldNote();
        QTest::newRow("Basic credentials elsewhere") << withPassword << QByteArray()
                                                     << "seen " + QByteArray("zor:Qx-Secret").toBase64() << 512
                                                     << RequestSecrets::withheldNote();
        QTest::newRow("bearer token in JSON") << plain << QByteArray("Bearer Qx-Token")
                                              << QByteArray("{\"headers\":{\"authorization\":\"Bearer Qx-Token\"},\"t\":\"Qx-Token\"}")
                                              << 512 << RequestSecrets::withheldNote();
        QTest::newRow("token with blanks, quoted without them")
            << plain << QByteArray("Bearer  Qx Token ") << QByteArray("[\"Qx Token\"]") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("credentials of another request") << plain << QByteArray("Bearer Qx-Token")
                                                        << QByteArray("authorization = Basic Zm9vOmJhcg==\nok") << 512
                                                        << "authorization = *** ok";
        // Echoes in the encodings servers write, and cut off by the network: withheld whole.
        const QString latinPassword = QStringLiteral("https://zor:Qx%E5%AF%86%C3%A4Secret@h.test:8443/v1/captures");
        const QByteArray token("Bearer Qx/Secret+Tok3n==");
        QTest::newRow("token with escaped slashes") << plain << token << QByteArray("auth=Bearer Qx\\/Secret+Tok3n==")
                                                   << 512 << RequestSecrets::withheldNote();
        QTest::newRow("token form-encoded") << plain << token << QByteArray("auth=Bearer+Qx%2FSecret%2BTok3n%3D%3D")
                                            << 512 << RequestSecrets::withheldNote();
        QTest::newRow("token as HTML") << plain << token << QByteArray("<p>Qx&#x2F;Secret&plus;Tok3n&#61;&#61;</p>")
                                       << 512 << RequestSecrets::withheldNote();
        QTest::newRow("token cut off by the network") << plain << token << QByteArray("auth=Bearer Qx/Sec") << 512
                                                      << RequestSecrets::withheldNote();
        QTest::newRow("Basic credentials percent-encoded") << withPassword << QByteArray()
                                                           << QByteArray("Basic em9yOlF4LVNlY3JldA%3D%3D") << 512
                                                           << RequestSecrets::withheldNote();
        QTest::newRow("Basic credentials with JSON escapes") << withPassword << QByteArray()
                                                             << QByteArray("Basic em9yOlF4LVNlY3JldA\\u003d\\u003d")
                                                             << 512 << RequestSecrets::withheldNote();
        QTest::newRow("password outside Latin-1 echoed with '?'")
            << latinPassword << QByteArray() << QByteArray("pw=Qx?\xc3\xa4Secret") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("user name only") << QStringLiteral("https://Qx-Secret-User@h.test:8443/v1") << QByteArray()
                                        << QByteArray("user Qx-Secret-User") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("user name of a pair") << QStringLiteral("https://Qx-User-Name:pw-Secret@h.test:8443/v1")
                                             << QByteArray() << QByteArray("hello Qx-User-Name.") << 512
                                             << RequestSecrets::withheldNote();
        QTest::newRow("no secret") << withPassword << token << QByteArray("{\"error\":\"quota\"}") << 512
                                   << "{\"error\":\"quota\"}";
        // A server that read the credentials as Latin-1 echoes them so, in UTF-8.
        QTest::newRow("UTF-8 password read as Latin-1")
            << latinPassword << QByteArray() << QString::fromLatin1("pw=Qx\xe5\xaf\x86\xc3\xa4Secret").toUtf8() << 512
            << RequestSecrets::withheldNote();
        // Bodies cut off inside what the secret's last character was written as: the part before
        // the cut is recognised once the incomplete rest is gone.
        const QString cjkPassword = QStringLiteral("https://zor:Qx-Secret%E5%AF%86%E7%A0%81@h.test:8443/v1/captures");
        QTest::newRow("cut inside a character") << cjkPassword << QByteArray()
                                                << QByteArray("zor:Qx-Secret\xe5\xaf\x86\xe7\xa0") << 512
                                                << RequestSecrets::withheldNote();
        QTest::newRow("cut inside a character read as Latin-1")
            << cjkPassword << QByteArray() << QString::fromLatin1("zor:Qx-Secret\xe5\xaf\x86\xe7\xa0").toUtf8() << 512
            << RequestSecrets::withheldNote();
        QTest::newRow("cut inside a percent escape, lower case")
            << cjkPassword << QByteArray() << QByteArray("auth=Qx-Secret%e5%af%86%e7%a0%8") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("cut inside a percent escape, upper case")
            << cjkPassword << QByteArray() << QByteArray("auth=Qx-Secret%E5%AF%86%E7%A0%8") << 512 << RequestSecrets::withheldNote();
        // Nested: percent escapes written as JSON escapes, the cut inside the last percent escape.
        QTest::newRow("cut inside a percent escape written in JSON")
            << cjkPassword << QByteArray()
            << QByteArray("auth=Qx-Secret\\u0025E5\\u0025AF\\u002586\\u0025E7\\u0025A0\\u00258") << 512
            << RequestSecrets::withheldNote();
        QTest::newRow("cut after a percent escape's first byte")
            << cjkPassword << QByteArray() << QByteArray("auth=Qx-Secret%E5%AF%86%E7") << 512 << RequestSecrets::withheldNote();
        const QString emojiPassword = QStringLiteral("https://zor:Qx%F0%9F%98%80Secret%F0%9F%94%91@h.test:8443/v1");
        QTest::newRow("cut inside a surrogate pair's escape")
            << emojiPassword << QByteArray() << QByteArray("auth=Qx\\ud83d\\ude00Secret\\ud83d\\udd1") << 512
            << RequestSecrets::withheldNote();
        QTest::newRow("cut between a surrogate pair's escapes, upper case")
            << emojiPassword << QByteArray() << QByteArray("auth=Qx\\uD83D\\uDE00Secret\\uD83D") << 512
            << RequestSecrets::withheldNote();
        const QString markPassword = QStringLiteral("https://zor:Qx%40Se%2Fcr%25et5x@h.test:8443/v1");
        QTest::newRow("cut inside an HTML reference")
            << markPassword << QByteArray() << QByteArray("auth=Qx&#64;Se&#47;cr&#37;et&#5") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("cut inside a hexadecimal HTML reference")
            << markPassword << QByteArray() << QByteArray("auth=Qx&#X40;Se&#x2f;cr&#x25;et&#x3") << 512
            << RequestSecrets::withheldNote();
        // A short password is searched as a word; a user name that is a common word hides no
        // ordinary text holding it inside a longer word.
        QTest::newRow("password of three characters")
            << QStringLiteral("https://zor:k9Q@h.test:8443/v1") << QByteArray() << QByteArray("wrong password k9Q") << 512
            << RequestSecrets::withheldNote();
        QTest::newRow("password of three characters in an ordinary word")
            << QStringLiteral("https://zor:k9Q@h.test:8443/v1") << QByteArray() << QByteArray("stock9Quota exceeded") << 512
            << "stock9Quota exceeded";
        QTest::newRow("user name that is a common word")
            << QStringLiteral("https://admin:Qx-Secret@h.test:8443/v1") << QByteArray()
            << QByteArray("administrator rights required") << 512 << "administrator rights required";
        QTest::newRow("user name that is a common word, ending a longer word")
            << QStringLiteral("https://admin:Qx-Secret@h.test:8443/v1") << QByteArray()
            << QByteArray("sysadmin rights required") << 512 << "sysadmin rights required";
        QTest::newRow("user name that is a common word, before '_'")
            << QStringLiteral("https://admin:Qx-Secret@h.test:8443/v1") << QByteArray()
            << QByteArray("admin_group rights required") << 512 << "admin_group rights required";
        QTest::newRow("user name that is a common word, quoted")
            << QStringLiteral("https://admin:Qx-Secret@h.test:8443/v1") << QByteArray()
            << QByteArray("user 'admin' may not upload") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("token of two characters") << plain << QByteArray("Bearer q7") << QByteArray("{\"got\":\"q7\"}")
                                                 << 512 << RequestSecrets::withheldNote();
        // A reference without its ";" is read by the character the secret holds there, also
        // where digits or hexadecimal letters follow it.
        QTest::newRow("HTML references without ';' followed by digits")
            << QStringLiteral("https://zor:Qx-5Secret-123@h.test:8443/v1") << QByteArray()
            << QByteArray("auth=Qx&#455Secret&#45123 end") << 512 << RequestSecrets::withheldNote();
        QTest::newRow("hexadecimal references without ';' followed by hexadecimal letters")
            << markPassword << QByteArray() << QByteArray("auth=Qx&#x40Se&#x2Fcr&#x25et5x end") << 512
            << RequestSecrets::withheldNote();
        QTest::newRow("HTML references with leading zeros")
            << markPassword << QByteArray() << QByteArray("auth=Qx&#0064;Se&#x002F;cr&#X0025et5x end") << 512
            << RequestSecrets::withheldNote();
        // A header without a token holds no secret: its scheme word is an ordinary word.
        QTest::newRow("empty token, 'Bearer' in an ordinary text")
            << plain << QByteArray("Bearer ") << QByteArray("Bearer token required") << 512 << "Bearer token required";
        QTest::newRow("password in the path echoed")
            << QStringLiteral("https://127.0.0.1:8443/Qx-Secret@127.0.0.1:8443/v1/captures") << QByteArray()
            << QByteArray("POST /Qx-Secret@127.0.0.1:8443/v1/captures HTTP/1.1\r\n") << 512
            << RequestSecrets::withheldNote();
    }

    // A body cut anywhere inside a password written with HTML references (decimal or
    // hexadecimal, with or without ";") shows no head of it: from four characters of the
    // password on, the excerpt is withheld; before, no character of it has been cut out whole.
    void cutReferencesAtEveryOffset_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("decimal") << QByteArray("Qx&#64;Se&#47;cr&#37;et5x");
        QTest::newRow("decimal without ';'") << QByteArray("Qx&#64Se&#47cr&#37et5x");
        QTest::newRow("hexadecimal") << QByteArray("Qx&#x40;Se&#x2F;cr&#x25;et5x");
        QTest::newRow("hexadecimal without ';'") << QByteArray("Qx&#x40Se&#x2fcr&#X25et5x");
        QTest::newRow("every character, decimal without ';'")
            << QByteArray("&#81&#120&#64&#83&#101&#47&#99&#114&#37&#101&#116&#53&#120");
        QTest::newRow("every character, hexadecimal without ';'")
            << QByteArray("&#x51&#x78&#x40&#x53&#x65&#x2f&#x63&#x72&#x25&#x65&#x74&#x35&#x78");
    }

    void cutReferencesAtEveryOffset()
    {
        QFETCH(QByteArray, written);
        const QString password = QStringLiteral("Qx@Se/cr%et5x");
        QNetworkRequest request{QUrl(QStringLiteral("https://zor:Qx%40Se%2Fcr%25et5x@h.test:8443/v1"))};
        const RequestSecrets secrets(request);
        const QByteArray body = "— auth=" + written;
        const int start = body.indexOf("auth=") + 5;
        for (int cut = start; cut <= body.size(); ++cut) {
            const QString shown = secrets.bodyExcerpt(body.left(cut), 512);
            // What a reader of the excerpt makes of it, the references decoded.
            int headShown = 0;
            for (const QString &read : serverTextForms(shown)) {
                while (headShown < password.size() && read.contains(password.left(headShown + 1)))
                    ++headShown;
            }
            QVERIFY2(headShown < 4, qPrintable(QStringLiteral("cut at %1 shows '%2'").arg(cut).arg(shown)));
        }
    }

    void bodyExcerpts()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, body);
        QFETCH(int, maxBytes);
        QFETCH(QString, excerpt);
        QNetworkRequest request{QUrl(address)};
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        QCOMPARE(RequestSecrets(request).bodyExcerpt(body, maxBytes), excerpt);
    }

    // The reason phrase, as the network layer reads it (Latin-1), in the error string: a password
    // sent in UTF-8 and echoed there, whole or cut inside a character, is withheld; an ordinary
    // reason is shown.
    void reasonPhrases_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("reason"); // as the server sent it
        QTest::addColumn<QString>("shown");
        const QString error = QStringLiteral("Error transferring https://h.test:8443/v1 - server replied: %1");
        const QString latin = QStringLiteral("https://zor:Qx%C3%A4-Secret@h.test:8443/v1");
        const QString cjk = QStringLiteral("https://zor:Qx-Secret%E5%AF%86%E7%A0%81@h.test:8443/v1");
        QTest::newRow("UTF-8 password") << latin << QByteArray() << QByteArray("Denied Qx\xc3\xa4-Secret")
                                        << RequestSecrets::withheldNote();
        QTest::newRow("UTF-8 password cut inside a character")
            << cjk << QByteArray() << QByteArray("Denied Qx-Secret\xe5\xaf\x86\xe7") << RequestSecrets::withheldNote();
        QTest::newRow("Basic credentials decoded") << cjk << QByteArray() << QByteArray("Denied zor:Qx-Secret\xe5\xaf\x86\xe7\xa0\x81")
                                                   << RequestSecrets::withheldNote();
        QTest::newRow("ordinary reason") << latin << QByteArray() << QByteArray("Denied \xc3\xa4rger")
                                         << error.arg(QString::fromLatin1("Denied \xc3\xa4rger"));
        QTest::newRow("empty token") << QStringLiteral("https://h.test:8443/v1") << QByteArray("Bearer ")
                                     << QByteArray("Bearer token required") << error.arg("Bearer token required");
    }

    void reasonPhrases()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, reason);
        QFETCH(QString, shown);
        QNetworkRequest request{QUrl(address)};
        if (!authorization.isEmpty())
            request.setRawHeader("Authorization", authorization);
        const QString text = QStringLiteral("Error transferring https://h.test:8443/v1 - server replied: %1")
                                 .arg(QString::fromLatin1(reason));
        QCOMPARE(RequestSecrets(request).clean(text), shown);
    }

    // The CA list of every request: what the process trusts by default (where a company deploys
    // its own root), every root of the system's store and ISRG Root X1, each once.
    void tlsTrustsDefaultsSystemRootsAndTheBuiltInRoot()
    {
        const QSslCertificate root = QSslCertificate(builtInRootCertificatePem(), QSsl::Pem);
        QVERIFY(!root.isNull());
        QCOMPARE(root.subjectInfo(QSslCertificate::CommonName), QStringList{"ISRG Root X1"});
        QCOMPARE(root.digest(QCryptographicHash::Sha256).toHex(),
                 QByteArray("96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6"));
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QVERIFY2(system.size() > 10, "the machine's trust store looks empty");

        const QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        TestCertificates company;
        QVERIFY2(company.isValid(), qPrintable(company.errorString()));
        QSslConfiguration deployed = defaults;
        deployed.setCaCertificates(defaults.caCertificates() << company.ca << root);
        QSslConfiguration::setDefaultConfiguration(deployed);
        const QSslConfiguration config = makeTlsConfiguration();
        QSslConfiguration::setDefaultConfiguration(defaults);

        QString why;
        QVERIFY2(trustsSystemRootsAndIsrg(config, &why), qPrintable(why));
        const QList<QSslCertificate> cas = config.caCertificates();
        QVERIFY(cas.contains(company.ca));
        QCOMPARE(cas.count(root), 1);
        QCOMPARE(QSet<QSslCertificate>(cas.begin(), cas.end()).size(), cas.size());
        QCOMPARE(config.peerVerifyMode(), defaults.peerVerifyMode());
        QCOMPARE(config.protocol(), defaults.protocol());

        // Built anew on every call: the company root is gone with the default it came from.
        QVERIFY(!makeTlsConfiguration().caCertificates().contains(company.ca));
    }

    // The built-in root is trusted where neither the process's defaults nor the system's store
    // hold it (this machine's store has it, so the test hands in a store without it).
    void builtInRootJoinsAStoreWithoutIt_data()
    {
        QTest::addColumn<bool>("empty");
        QTest::newRow("this machine's store without it") << false;
        QTest::newRow("empty store") << true;
    }

    void builtInRootJoinsAStoreWithoutIt()
    {
        QFETCH(bool, empty);
        const QSslCertificate root(builtInRootCertificatePem(), QSsl::Pem);
        QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> defaultCas = empty ? QList<QSslCertificate>() : defaults.caCertificates();
        QList<QSslCertificate> system = empty ? QList<QSslCertificate>() : QSslConfiguration::systemCaCertificates();
        defaultCas.removeAll(root);
        system.removeAll(root);
        QVERIFY(empty || system.size() > 10);
        defaults.setCaCertificates(defaultCas);

        const QList<QSslCertificate> cas = makeTlsConfiguration(defaults, system).caCertificates();
        QCOMPARE(cas.count(root), 1);
        QCOMPARE(cas.last(), root);
        QSet<QSslCertificate> given(defaultCas.begin(), defaultCas.end());
        given.unite(QSet<QSslCertificate>(system.begin(), system.end()));
        QCOMPARE(cas.size(), given.size() + 1);
        for (const QSslCertificate &certificate : given)
            QVERIFY(cas.contains(certificate));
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
        QString why;
        QVERIFY2(trustsSystemRootsAndIsrg(request.sslConfiguration(), &why), qPrintable(why));

        qunsetenv("ZOR_PROV_TOKEN");
        applyProvisioningAuth(request);
        QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer default-token"));
    }
};

QTEST_GUILESS_MAIN(tst_ServiceSettings)
#include "tst_ServiceSettings.moc"
