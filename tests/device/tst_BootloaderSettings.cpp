/*
 * Checks that loading a settings file sets the bootloader jump guard and force tag, and which
 * warning lines the load logs. Each data row gives the file text, the expected guard and tag, and
 * the warnings in order. readsConfFile first sets both values through the test setter, then marks
 * the log, loads, and compares the values and the log lines since the mark. testSeamOverrides
 * checks that the setter alone sets both values.
 */
#include "device/BootloaderSettings.h"
#include "device/ClientTestUtil.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestBootloaderSettings : public QObject
{
    Q_OBJECT
    MarkedLog log;

private slots:
    // The log must be started before readsConfFile can mark it and read back what was logged.
    void initTestCase() { QVERIFY(log.start()); }
    void readsConfFile_data();
    void readsConfFile();
    void testSeamOverrides();
};

void TestBootloaderSettings::readsConfFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("guard");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QStringList>("warnings");  // the warning lines, in order
    const QString badGuard = QStringLiteral("[WARNING] config boot_jump_guard invalid value=%1, using default 0x5a5a");
    const QString badTag = QStringLiteral("[WARNING] config boot_force_tag invalid value=%1, using default ZORB");
    QTest::newRow("absent keys") << QByteArray("model=ZX1\n") << 0x5A5A << QByteArray("ZORB") << QStringList();
    QTest::newRow("hex and tag") << QByteArray("boot_jump_guard=0xA55A\nboot_force_tag=AB1?\n") << 0xA55A
                                 << QByteArray("AB1?") << QStringList();
    QTest::newRow("decimal guard") << QByteArray("boot_jump_guard=258\n") << 258 << QByteArray("ZORB")
                                   << QStringList();
    // A leading zero does not make the value octal: "0100" reads as 100, not 64.
    QTest::newRow("leading zero is still decimal") << QByteArray("boot_jump_guard=0100\n") << 100
                                                   << QByteArray("ZORB") << QStringList();
    // Key names in any case; a comma and a semicolon are part of the value.
    QTest::newRow("upper-case key") << QByteArray("BOOT_JUMP_GUARD=0x1234\n") << 0x1234 << QByteArray("ZORB")
                                    << QStringList();
    QTest::newRow("mixed case, comma in the tag") << QByteArray("Boot_Force_Tag=AB,C\nBoot_Jump_Guard=0X00ff\n")
                                                  << 0x00FF << QByteArray("AB,C") << QStringList();
    // A "[General]" section header does not hide the key below it.
    QTest::newRow("semicolon in the tag") << QByteArray("[General]\nboot_force_tag=A;BC\n") << 0x5A5A
                                          << QByteArray("A;BC") << QStringList();
    // 0x10000 is 65536, one past what the quint16 guard can hold, so the default is kept. The rows
    // that are accepted all have four-byte tags, and seven bytes are rejected.
    QTest::newRow("malformed values")
        << QByteArray("boot_jump_guard=0x10000\nboot_force_tag=TOOLONG\n") << 0x5A5A << QByteArray("ZORB")
        << QStringList{badGuard.arg("0x10000"), badTag.arg("TOOLONG")};
    QTest::newRow("not a number, short tag") << QByteArray("BOOT_JUMP_GUARD=zz\nboot_force_tag=AB\n") << 0x5A5A
                                             << QByteArray("ZORB") << QStringList{badGuard.arg("zz"), badTag.arg("AB")};
    QTest::newRow("signed, empty") << QByteArray("boot_jump_guard=-1\nBOOT_FORCE_TAG=\n") << 0x5A5A
                                   << QByteArray("ZORB") << QStringList{badGuard.arg("-1"), badTag.arg("")};
    // A long value may be a token pasted under the wrong key: it is named by its length only.
    QTest::newRow("token under a bootloader key")
        << QByteArray("boot_force_tag=Qx/Secret+Tok3n==\nboot_jump_guard=0x5A5A5A5A\n") << 0x5A5A << QByteArray("ZORB")
        << QStringList{QStringLiteral("[WARNING] config boot_jump_guard invalid value (10 characters, not shown), using "
                                      "default 0x5a5a"),
                       QStringLiteral("[WARNING] config boot_force_tag invalid value (17 characters, not shown), using "
                                      "default ZORB")};
    // A bare "0x" prefix has no digits. The bytes C3 A9 are UTF-8 for é, so the tag is five bytes
    // and the warning shows the decoded text.
    QTest::newRow("bare hex prefix, non-ASCII tag") << QByteArray("boot_jump_guard=0x\nboot_force_tag=AB\xC3\xA9\x43\n")
                                                    << 0x5A5A << QByteArray("ZORB")
                                                    << QStringList{badGuard.arg("0x"), badTag.arg(QStringLiteral("ABéC"))};
}

void TestBootloaderSettings::readsConfFile()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, guard);
    QFETCH(QByteArray, tag);
    QFETCH(QStringList, warnings);
    QTemporaryDir dir;
    QFile f(dir.filePath("conf.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini);
    f.close();

    // Values that match no expected row, so a passing row shows that the load replaced them. The
    // "absent keys" row shows that a key missing from the file restores its default rather than
    // keeping these values.
    setBootloaderSettingsForTesting(1, "XXXX");
    // Marks the log before the load, so that the lines read after the mark come only from this
    // load.
    log.mark();
    loadBootloaderSettings(f.fileName());
    QCOMPARE(int(bootJumpGuard()), guard);
    QCOMPARE(bootForceTag(), tag);

    QStringList logged;
    for (const QString &line : log.sinceMark().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        logged << line.mid(line.indexOf(QLatin1String("] [")) + 2);  // without the time stamp
    QCOMPARE(logged, warnings);
}

void TestBootloaderSettings::testSeamOverrides()
{
    setBootloaderSettingsForTesting(0x1234, "TEST");
    QCOMPARE(bootJumpGuard(), quint16(0x1234));
    QCOMPARE(bootForceTag(), QByteArray("TEST"));
}

QTEST_GUILESS_MAIN(TestBootloaderSettings)
#include "tst_BootloaderSettings.moc"
