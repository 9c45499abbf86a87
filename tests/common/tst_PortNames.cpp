#include "common/PortNames.h"

#include <QtTest>

#include <algorithm>

class TestPortNames : public QObject
{
    Q_OBJECT
private slots:
    void less_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("aLess");
        QTest::addColumn<bool>("bLess");
        QTest::newRow("numeric") << "COM2" << "COM10" << true << false;
        QTest::newRow("case ignored in prefix") << "com3" << "COM3" << false << false;
        QTest::newRow("leading zeros") << "COM007" << "COM7" << false << false;
        QTest::newRow("text after number ignored") << "COM3b" << "COM3a" << false << false;
        QTest::newRow("overflow counts as 0") << "COM99999999999" << "COM1" << true << false;
        QTest::newRow("linux names") << "ttyUSB2" << "ttyUSB10" << true << false;
        QTest::newRow("different prefixes by text") << "ttyACM0" << "ttyUSB0" << true << false;
        QTest::newRow("no digits by text") << "abc" << "abd" << true << false;
        QTest::newRow("same name") << "COM1" << "COM1" << false << false;
        QTest::newRow("unicode digit is text") << "COM\u0663" << "COM\u0663" << false << false;
    }

    void less()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, aLess);
        QFETCH(bool, bLess);
        QCOMPARE(portNameLess(a, b), aLess);
        QCOMPARE(portNameLess(b, a), bLess);
    }

    void sorted_data()
    {
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("natural") << QStringList{"COM10", "COM2", "COM1"} << QStringList{"COM1", "COM2", "COM10"};
        QTest::newRow("trimmed, blanks dropped") << QStringList{" COM4 ", "   ", "", "COM3"} << QStringList{"COM3", "COM4"};
        QTest::newRow("duplicates kept") << QStringList{"COM5", "COM1", "COM5"} << QStringList{"COM1", "COM5", "COM5"};
        QTest::newRow("mixed families") << QStringList{"ttyUSB10", "ttyS1", "ttyUSB2", "ttyS0"}
                                        << QStringList{"ttyS0", "ttyS1", "ttyUSB2", "ttyUSB10"};
        QTest::newRow("empty") << QStringList() << QStringList();
    }

    void sorted()
    {
        QFETCH(QStringList, input);
        QFETCH(QStringList, expected);
        QCOMPARE(sortedPortNames(input), expected);
    }

    // The numeric and the text comparison can disagree so that three names form a cycle
    // (ab9 < AB10 by number, AB10 < B and B < ab9 by text). Sorting must still end and keep
    // every name.
    void cyclicNamesStayWhole()
    {
        QStringList input;
        for (int i = 0; i < 40; ++i)
            input << QStringLiteral("ab9") << QStringLiteral("AB10") << QStringLiteral("B") << QStringLiteral("COM%1").arg(i);
        QStringList out = sortedPortNames(input);
        QCOMPARE(out.size(), input.size());
        std::sort(out.begin(), out.end());
        std::sort(input.begin(), input.end());
        QCOMPARE(out, input);
    }

    void availableListIsOrdered()
    {
        const QStringList ports = availablePortNames();
        for (int i = 1; i < ports.size(); ++i)
            QVERIFY(!portNameLess(ports.at(i), ports.at(i - 1)));
        for (const QString &p : ports)
            QCOMPARE(p, p.trimmed());
    }
};

QTEST_GUILESS_MAIN(TestPortNames)
#include "tst_PortNames.moc"
