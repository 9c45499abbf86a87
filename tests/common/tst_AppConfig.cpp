#include "common/AppConfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestAppConfig : public QObject
{
    Q_OBJECT
private slots:
    void defaultsBeforeLoad()
    {
        const AppConfig &c = AppConfig::instance();
        QCOMPARE(c.model(), QString());
        QCOMPARE(c.loaderVer(), QString());
        QCOMPARE(c.userVer(), QString());
        QCOMPARE(c.measureRange(), 0);
        QCOMPARE(c.direction(), QStringLiteral("pos"));
        QCOMPARE(c.brand(), QStringLiteral("ZOR"));
    }

    void load_data()
    {
        QTest::addColumn<bool>("withConf");
        QTest::addColumn<QByteArray>("conf");
        // model | loader_ver | user_ver | measure_range | direction | brand
        QTest::addColumn<QStringList>("expected");
        const QStringList defaults{"", "", "", "0", "pos", "ZOR"};
        QTest::newRow("no file") << false << QByteArray() << defaults;
        QTest::newRow("empty file") << true << QByteArray() << defaults;
        QTest::newRow("all keys") << true
                                  << QByteArray("model=ZX-100\nloader_ver=1.2.0\nuser_ver=2.0.5\nmeasure_range=150\n"
                                                "direction=neg\nbrand=ACME\n")
                                  << QStringList{"ZX-100", "1.2.0", "2.0.5", "150", "neg", "ACME"};
        QTest::newRow("blanks trimmed") << true
                                        << QByteArray("model =  ZX-100  \nmeasure_range= 150 \ndirection= NEG \nbrand=  \n")
                                        << QStringList{"ZX-100", "", "", "150", "neg", "ZOR"};
        QTest::newRow("unusable values") << true << QByteArray("measure_range=abc\ndirection=up\n") << defaults;
        QTest::newRow("range too large") << true << QByteArray("measure_range=99999999999\n") << defaults;
        QTest::newRow("negative range") << true << QByteArray("measure_range=-20\n")
                                        << QStringList{"", "", "", "-20", "pos", "ZOR"};
        QTest::newRow("comma kept whole") << true << QByteArray("model=ZX-100, rev B\nbrand=A,B\n")
                                          << QStringList{"ZX-100, rev B", "", "", "0", "pos", "A,B"};
        QTest::newRow("utf-8 with bom and crlf") << true
                                                 << QByteArray("\xEF\xBB\xBFmodel=\xE6\xB5\x8B\xE8\xAF\x95\r\nbrand=\xE5\x85\x89\r\n")
                                                 << QStringList{"测试", "", "", "0", "pos", "光"};
        QTest::newRow("quoted value") << true << QByteArray("model=\"ZX 100\"\n")
                                      << QStringList{"ZX 100", "", "", "0", "pos", "ZOR"};
        QTest::newRow("General section counts") << true << QByteArray("[General]\nmodel=G1\n[device]\nmodel=D1\nbrand=X\n")
                                                << QStringList{"G1", "", "", "0", "pos", "ZOR"};
        QTest::newRow("key case ignored") << true << QByteArray("Model=M\nDIRECTION=neg\n")
                                          << QStringList{"M", "", "", "0", "neg", "ZOR"};
        QTest::newRow("comments and junk lines") << true << QByteArray(";model=x\n#brand=y\nnot a pair\n=orphan\nuser_ver=3\n")
                                                 << QStringList{"", "", "3", "0", "pos", "ZOR"};
        // A zero byte spoils its own line only: the keys after it are still read.
        QTest::newRow("zero byte in a comment") << true << QByteArray("; note\0\nmodel=Z1\nbrand=B\n", 25)
                                                << QStringList{"Z1", "", "", "0", "pos", "B"};
        QTest::newRow("zero byte in a value") << true << QByteArray("model=Z\0X\nuser_ver=4\ndirection=neg\n", 35)
                                              << QStringList{"", "", "4", "0", "neg", "ZOR"};
    }

    void load()
    {
        QFETCH(bool, withConf);
        QFETCH(QByteArray, conf);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("conf.ini"));
        if (withConf) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(conf);
        }
        AppConfig &c = AppConfig::instance();
        // Every load starts again from the defaults.
        const QString previous = dir.filePath(QStringLiteral("previous.ini"));
        QFile p(previous);
        QVERIFY(p.open(QIODevice::WriteOnly));
        p.write("model=OLD\nloader_ver=9\nuser_ver=9\nmeasure_range=7\ndirection=neg\nbrand=OLD\n");
        p.close();
        c.load(previous);
        QCOMPARE(c.brand(), QStringLiteral("OLD"));

        c.load(path);
        const QStringList got{c.model(), c.loaderVer(), c.userVer(), QString::number(c.measureRange()),
                              c.direction(), c.brand()};
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_AppConfig.moc"
