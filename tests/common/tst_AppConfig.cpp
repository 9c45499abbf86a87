/*
 * Checks how AppConfig::load reads a conf file into the shared AppConfig::instance(). The checks
 * cover trimming, case, sections, line ends, zero bytes, look-alike characters and malformed
 * lines, and the warnings it writes to the Logger file. Each warning is compared twice: against
 * the new tail of the log, and against what ConfFile::read reports for the same file. Every load
 * first loads a file that fills every field, so the values read must come from defaults, not from
 * the earlier load. The slots rely on Qt Test running them in declaration order, so
 * defaultsBeforeLoad sees the singleton before any load.
 */
#include "common/AppConfig.h"
#include "common/ConfFile.h"
#include "common/Logger.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestAppConfig : public QObject
{
    Q_OBJECT
    QTemporaryDir logDir;

    // Reads the whole current log file each time and returns an empty string if it cannot be
    // opened. Callers cut off the part they have already seen by its character count.
    QString logText() const
    {
        QFile f(Logger::instance().currentFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    // Points the logger at a private temporary folder, so the log read by logText holds only this
    // test's output.
    void initTestCase()
    {
        QVERIFY(logDir.isValid());
        Logger::instance().setLogDirForTesting(logDir.path());
    }

    // Runs before load() by declaration order, so it sees the singleton before any load.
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
        // the warnings logged for keys that were dropped, in file order
        QTest::addColumn<QStringList>("warnings");
        // Default values in the column order of "expected", with measure_range written as the text
        // "0" to match QString::number.
        const QStringList defaults{"", "", "", "0", "pos", "ZOR"};
        // With no file and with an empty file, load gives the defaults and logs nothing.
        QTest::newRow("no file") << false << QByteArray() << defaults << QStringList();
        QTest::newRow("empty file") << true << QByteArray() << defaults << QStringList();
        QTest::newRow("all keys") << true
                                  << QByteArray("model=ZX-100\nloader_ver=1.2.0\nuser_ver=2.0.5\nmeasure_range=150\n"
                                                "direction=neg\nbrand=ACME\n")
                                  << QStringList{"ZX-100", "1.2.0", "2.0.5", "150", "neg", "ACME"} << QStringList();
        // Values and keys are trimmed and direction is lowercased ("NEG" gives "neg"). A brand of
        // spaces alone counts as unset and keeps the default.
        QTest::newRow("blanks trimmed") << true
                                        << QByteArray("model =  ZX-100  \nmeasure_range= 150 \ndirection= NEG \nbrand=  \n")
                                        << QStringList{"ZX-100", "", "", "150", "neg", "ZOR"} << QStringList();
        // Values that cannot be used fall back to the defaults without any warning.
        QTest::newRow("unusable values") << true << QByteArray("measure_range=abc\ndirection=up\n") << defaults << QStringList();
        // 99999999999 is above 2147483647, so it does not fit the int that measureRange returns,
        // and the range stays 0.
        QTest::newRow("range too large") << true << QByteArray("measure_range=99999999999\n") << defaults << QStringList();
        QTest::newRow("negative range") << true << QByteArray("measure_range=-20\n")
                                        << QStringList{"", "", "", "-20", "pos", "ZOR"} << QStringList();
        QTest::newRow("comma kept whole") << true << QByteArray("model=ZX-100, rev B\nbrand=A,B\n")
                                          << QStringList{"ZX-100, rev B", "", "", "0", "pos", "A,B"} << QStringList();
        QTest::newRow("utf-8 with bom and crlf") << true
                                                 << QByteArray("\xEF\xBB\xBFmodel=\xE6\xB5\x8B\xE8\xAF\x95\r\nbrand=\xE5\x85\x89\r\n")
                                                 << QStringList{"测试", "", "", "0", "pos", "光"} << QStringList();
        // The surrounding double quotes are removed from the value.
        QTest::newRow("quoted value") << true << QByteArray("model=\"ZX 100\"\n")
                                      << QStringList{"ZX 100", "", "", "0", "pos", "ZOR"} << QStringList();
        // Keys under [General] count as top-level keys. Keys in any other well-formed section are
        // dropped without a warning, so model stays "G1" and brand keeps its default.
        QTest::newRow("General section counts") << true << QByteArray("[General]\nmodel=G1\n[device]\nmodel=D1\nbrand=X\n")
                                                << QStringList{"G1", "", "", "0", "pos", "ZOR"} << QStringList();
        // Key names match in any case, and warnings name a key in lower case (see "boot_force_tag"
        // below).
        QTest::newRow("key case ignored") << true << QByteArray("Model=M\nDIRECTION=neg\n")
                                          << QStringList{"M", "", "", "0", "neg", "ZOR"} << QStringList();
        // A line that is neither a comment, a header nor a key line is named, never quoted.
        QTest::newRow("comments and junk lines")
            << true << QByteArray(";model=x\n#brand=y\nnot a pair\n=orphan\nuser_ver=3\n")
            << QStringList{"", "", "3", "0", "pos", "ZOR"}
            << QStringList{"config line 3 ignored: it has no '=' (a key line is written key=value)",
                           "config line 4 ignored: it has no key before its '='"};
        // A line without '=' is warned about even under a section the reader otherwise skips, such
        // as [serial].
        QTest::newRow("key line without '='")
            << true << QByteArray("model=M0\r\nbrand Acme\r\n[serial]\r\nport COM3\r\n")
            << QStringList{"M0", "", "", "0", "pos", "ZOR"}
            << QStringList{"config line 2 ignored: it has no '=' (a key line is written key=value)",
                           "config line 4 ignored: it has no '=' (a key line is written key=value)"};
        // "[Ｇeneral]" (a full-width G) reads as "[General]" to a person, as another section to
        // the reader: its keys are named, and so is the header's flaw.
        QTest::newRow("section header with a full-width letter")
            << true << QByteArray("model=M0\n[\xEF\xBC\xA7" "eneral]\nbrand=Acme\n[General]\ndirection=neg\n")
            << QStringList{"M0", "", "", "0", "neg", "ZOR"}
            << QStringList{"config key brand at line 3 ignored: its section header at line 2 is written with look-alike "
                           "(full-width) letters"};
        // A zero byte spoils its own line only: the keys after it are still read.
        QTest::newRow("zero byte in a comment") << true << QByteArray("; note\0\nmodel=Z1\nbrand=B\n", 25)
                                                << QStringList{"Z1", "", "", "0", "pos", "B"} << QStringList();
        // The explicit length keeps the embedded zero byte, which the one-argument constructor
        // would stop at. 7 + 1 + 2 + 11 + 14 = 35 bytes. The whole model line is dropped, while
        // the lines after it are read.
        QTest::newRow("zero byte in a value") << true << QByteArray("model=Z\0X\nuser_ver=4\ndirection=neg\n", 35)
                                              << QStringList{"", "", "4", "0", "neg", "ZOR"}
                                              << QStringList{"config key model at line 1 ignored: the line holds a zero byte"};
        // Every line end a file may carry: CR alone, LF, CR LF, also mixed.
        QTest::newRow("CR line ends") << true << QByteArray("model=ZX-7\rmeasure_range=150\rdirection=neg\rbrand=B\r")
                                      << QStringList{"ZX-7", "", "", "150", "neg", "B"} << QStringList();
        // The last line has no line end and is still read.
        QTest::newRow("mixed line ends") << true << QByteArray("model=ZX-7\r\nuser_ver=2\rloader_ver=1\nbrand=B")
                                         << QStringList{"ZX-7", "1", "2", "0", "pos", "B"} << QStringList();
        // A lone CR ends the header line, so [device] covers model=D1 only, and brand under the
        // following [General] is read.
        QTest::newRow("CR line ends close a section") << true << QByteArray("[device]\rmodel=D1\r[General]\rbrand=G\r")
                                                      << QStringList{"", "", "", "0", "pos", "G"} << QStringList();
        // A header damaged by a zero byte may have named any section: the keys under it are
        // ignored up to the next header, and each is named in a warning.
        QTest::newRow("zero byte in a section header")
            << true << QByteArray("model=M0\n[dev\0ice]\nbrand=Evil\nmodel=M1\n[General]\nuser_ver=5\n", 60)
            << QStringList{"M0", "", "5", "0", "pos", "ZOR"}
            << QStringList{"config key brand at line 3 ignored: its section header at line 2 holds a zero byte",
                           "config key model at line 4 ignored: its section header at line 2 holds a zero byte"};
        // The keys under a header damaged by a zero byte are warned about. The brand under the
        // well-formed [other] header is dropped silently.
        QTest::newRow("zero byte in a section header, CR line ends")
            << true << QByteArray("[General\0]\rdirection=neg\r[other]\rbrand=X\r", 41) << defaults
            << QStringList{"config key direction at line 2 ignored: its section header at line 1 holds a zero byte"};
        // So may a header without its closing "]" ("[General" then "brand=Acme").
        QTest::newRow("section header without its ']'")
            << true << QByteArray("model=M0\r\n[General\r\nbrand=Acme\r\nuser_ver=3\r\n[General]\r\ndirection=neg\r\n")
            << QStringList{"M0", "", "", "0", "neg", "ZOR"}
            << QStringList{"config key brand at line 3 ignored: its section header at line 2 has no closing ']'",
                           "config key user_ver at line 4 ignored: its section header at line 2 has no closing ']'"};
        // A token line with its "=" forgotten ("prov_token Qx/Secret+Tok3n==", the base64 padding
        // supplying one) or written with ":" is no key line: the warning names the line (and a
        // damaged header), never the text, which holds the token.
        QTest::newRow("token line without '=' under a header without ']'")
            << true << QByteArray("[General\nprov_token Qx/Secret+Tok3n==\nbrand=B\n")
            << defaults
            << QStringList{"config line 2 ignored: its section header at line 1 has no closing ']'",
                           "config key brand at line 3 ignored: its section header at line 1 has no closing ']'"};
        QTest::newRow("token line without '=' under a full-width header")
            << true << QByteArray("[\xEF\xBC\xA7" "eneral]\r\nprov_token Qx/Secret+Tok3n==\r\n")
            << defaults
            << QStringList{"config line 2 ignored: its section header at line 1 is written with look-alike (full-width) "
                           "letters"};
        // The zero-byte reason is reported instead of the line's shape, and the text is never
        // quoted.
        QTest::newRow("token line without '=' holding a zero byte")
            << true << QByteArray("model=M\nprov_token Qx/Secret+Tok3n==\0\n", 38)
            << QStringList{"M", "", "", "0", "pos", "ZOR"}
            << QStringList{"config line 2 ignored: the line holds a zero byte"};
        // Each of these lines has an '=' from the padding, but the text before it holds a space or
        // ':', so the whole line is rejected as having no key.
        QTest::newRow("token lines without '=' at the top level")
            << true << QByteArray("prov_token Qx/Secret+Tok3n==\nprov_token: Qx/Secret+Tok3n==\nprov_token:Qx=\nbrand=B\n")
            << QStringList{"", "", "", "0", "pos", "B"}
            << QStringList{"config line 1 ignored: its text before the '=' is no key (a key is written with letters, "
                           "digits and '_' only: key=value)",
                           "config line 2 ignored: its text before the '=' is no key (a key is written with letters, "
                           "digits and '_' only: key=value)",
                           "config line 3 ignored: its text before the '=' is no key (a key is written with letters, "
                           "digits and '_' only: key=value)"};
        // A key that is none the program reads is not named under a damaged header either: it may
        // be a token glued to its key ("prov_tokenQx…").
        QTest::newRow("unknown key under a damaged header")
            << true << QByteArray("[dev\0ice]\nprov_tokenQxSecretTok3n=\ndirection=neg\n", 49) << defaults
            << QStringList{"config line 2 ignored: its section header at line 1 holds a zero byte",
                           "config key direction at line 3 ignored: its section header at line 1 holds a zero byte"};
        // Headers and keys that read as others only to a person.
        QTest::newRow("header with a zero-width space")
            << true << QByteArray("[Gen\xE2\x80\x8B" "eral]\nbrand=Acme\n") << defaults
            << QStringList{"config key brand at line 2 ignored: its section header at line 1 holds an invisible character"};
        // Only the header mixing scripts gets a warning. The model under the next header, which
        // the reader takes for another section, is dropped without one.
        QTest::newRow("header with a Cyrillic letter")
            << true << QByteArray("[G\xD0\xB5neral]\nbrand=Acme\n[\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB1\xD0\xBE\xD1\x80]\nmodel=X\n")
            << defaults
            << QStringList{"config key brand at line 2 ignored: its section header at line 1 mixes letters of other "
                           "scripts with Latin ones"};
        // Keys written with look-alike or invisible characters are dropped, and the warning names
        // them in plain form.
        QTest::newRow("full-width key and a key with a zero-width space")
            << true << QByteArray("\xEF\xBD\x8D" "odel=M\n\xE2\x80\x8B" "brand=B\nuser_ver=2\n")
            << QStringList{"", "", "2", "0", "pos", "ZOR"}
            << QStringList{"config key model at line 1 ignored: the key is written with look-alike (full-width) or "
                           "invisible characters",
                           "config key brand at line 2 ignored: the key is written with look-alike (full-width) or "
                           "invisible characters"};
        // A zero-byte line is named by its key, lowercased, even for keys that do not fill any of
        // the six values checked here.
        QTest::newRow("zero byte in bootloader keys")
            << true << QByteArray("boot_jump_guard=0x12\0\r\nBOOT_FORCE_TAG=\0ABC\r\nbrand=B\r\n", 53)
            << QStringList{"", "", "", "0", "pos", "B"}
            << QStringList{"config key boot_jump_guard at line 1 ignored: the line holds a zero byte",
                           "config key boot_force_tag at line 2 ignored: the line holds a zero byte"};
    }

    void load()
    {
        QFETCH(bool, withConf);
        QFETCH(QByteArray, conf);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, warnings);
        // A fresh folder per row, so a row never sees another row's file.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("conf.ini"));
        // For the "no file" row nothing is written, so the path does not exist when loaded.
        if (withConf) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(conf);
        }
        AppConfig &c = AppConfig::instance();
        // Every load starts again from the defaults.
        const QString previous = dir.filePath(QStringLiteral("previous.ini"));
        // This file sets every field to a value that differs from its default. A load that kept
        // old values would then fail every default column.
        QFile p(previous);
        QVERIFY(p.open(QIODevice::WriteOnly));
        p.write("model=OLD\nloader_ver=9\nuser_ver=9\nmeasure_range=7\ndirection=neg\nbrand=OLD\n");
        p.close();
        c.load(previous);
        // Confirms that the earlier load took effect before the real one.
        QCOMPARE(c.brand(), QStringLiteral("OLD"));

        // Measured after the earlier load, so only the output of the load under test is compared.
        const int logStart = logText().size();
        c.load(path);
        QStringList logged = logText().mid(logStart).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Drops everything up to and including the first "] ", leaving the "[WARNING] ..." part of
        // each log line.
        for (QString &line : logged)
            line = line.section(QStringLiteral("] "), 1);
        QStringList wanted;
        for (const QString &warning : warnings)
            wanted << QStringLiteral("[WARNING] ") + warning;
        // The exact comparison also requires that load logs nothing besides these warnings.
        QCOMPARE(logged, wanted);
        // ConfFile::read must report the same warnings, in file order, as the log. This is checked
        // only when a file was written.
        if (withConf)
            QCOMPARE(ConfFile::read(path).warnings(), warnings);
        // Built in the same column order as "expected".
        const QStringList got{c.model(), c.loaderVer(), c.userVer(), QString::number(c.measureRange()),
                              c.direction(), c.brand()};
        QCOMPARE(got, expected);
    }

    // A file of many damaged lines logs the first ones each, then one count of the rest; the keys
    // behind them are still read.
    void damagedLinesLoggedCapped_data()
    {
        // Counts of damaged lines around the cap: exactly the cap, one over, and far over.
        QTest::addColumn<int>("damaged");
        QTest::newRow("as many as are listed") << kListedConfigWarnings;
        QTest::newRow("one more") << kListedConfigWarnings + 1;
        QTest::newRow("a hundred thousand") << 100000;
    }

    void damagedLinesLoggedCapped()
    {
        QFETCH(int, damaged);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("conf.ini"));
        {
            // The inner scope closes the file, flushing it, before load reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Every damaged line lacks '='. The single valid key comes after all of them.
            for (int i = 0; i < damaged; ++i)
                f.write("brand Acme\n");
            f.write("model=M9\n");
        }
        const int logStart = logText().size();
        AppConfig::instance().load(path);
        const QStringList logged = logText().mid(logStart).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // For example, with one line over the cap, "listed" is the cap and one extra summary line
        // is expected, "config: 1 more lines ignored, not listed".
        const int listed = qMin(damaged, kListedConfigWarnings);
        QCOMPARE(logged.size(), listed + (damaged > listed ? 1 : 0));
        for (int i = 0; i < listed; ++i)
            QVERIFY2(logged.at(i).endsWith(QStringLiteral("[WARNING] config line %1 ignored: it has no '=' (a key line is "
                                                          "written key=value)").arg(i + 1)),
                     qPrintable(logged.at(i)));
        if (damaged > listed)
            QVERIFY2(logged.last().endsWith(QStringLiteral("[WARNING] config: %1 more lines ignored, not listed")
                                                .arg(damaged - listed)),
                     qPrintable(logged.last()));
        // The key after all the damaged lines is still read, however many were skipped.
        QCOMPARE(AppConfig::instance().model(), QStringLiteral("M9"));
    }
};

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_AppConfig.moc"
