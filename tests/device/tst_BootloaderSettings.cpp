#include "device/BootloaderSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestBootloaderSettings : public QObject
{
    Q_OBJECT
private slots:
    void readsConfFile_data();
    void readsConfFile();
    void testSeamOverrides();
};

void TestBootloaderSettings::readsConfFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("guard");
    QTest::addColumn<QByteArray>("tag");
    QTest::newRow("absent keys") << QByteArray("model=ZX1\n") << 0x5A5A << QByteArray("ZORB");
    QTest::newRow("hex and tag") << QByteArray("boot_jump_guard=0xA55A\nboot_force_tag=AB1?\n")
                                 << 0xA55A << QByteArray("AB1?");
    QTest::newRow("decimal guard") << QByteArray("boot_jump_guard=258\n") << 258 << QByteArray("ZORB");
    QTest::newRow("malformed values") << QByteArray("boot_jump_guard=0x10000\nboot_force_tag=TOOLONG\n")
                                      << 0x5A5A << QByteArray("ZORB");
    QTest::newRow("not a number, short tag") << QByteArray("boot_jump_guard=zz\nboot_force_tag=AB\n")
                                             << 0x5A5A << QByteArray("ZORB");
}

void TestBootloaderSettings::readsConfFile()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, guard);
    QFETCH(QByteArray, tag);
    QTemporaryDir dir;
    QFile f(dir.filePath("conf.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini);
    f.close();

    setBootloaderSettingsForTesting(1, "XXXX");
    loadBootloaderSettings(f.fileName());
    QCOMPARE(int(bootJumpGuard()), guard);
    QCOMPARE(bootForceTag(), tag);
}

void TestBootloaderSettings::testSeamOverrides()
{
    setBootloaderSettingsForTesting(0x1234, "TEST");
    QCOMPARE(bootJumpGuard(), quint16(0x1234));
    QCOMPARE(bootForceTag(), QByteArray("TEST"));
}

QTEST_GUILESS_MAIN(TestBootloaderSettings)
#include "tst_BootloaderSettings.moc"
