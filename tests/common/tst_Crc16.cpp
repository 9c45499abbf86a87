#include "common/Crc16.h"

#include <QtTest>

class TestCrc16 : public QObject
{
    Q_OBJECT
private slots:
    void checkValues_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("crc");
        QTest::newRow("check string") << QByteArray("123456789") << 0x4B37;
        QTest::newRow("empty") << QByteArray() << 0xFFFF;
        QTest::newRow("read request body") << QByteArray::fromHex("010300000002") << 0x0BC4;
        QTest::newRow("action body") << QByteArray::fromHex("0142a0000000") << 0xC55B;
    }
    void checkValues()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, crc);
        QCOMPARE(int(crc16Modbus(data)), crc);
        QCOMPARE(int(crc16Modbus(reinterpret_cast<const uchar *>(data.constData()), uint(data.size()))), crc);
    }

    void nullPointerGivesInitialValue()
    {
        QCOMPARE(int(crc16Modbus(nullptr, 5)), 0xFFFF);
    }

    void appendOrders()
    {
        const QByteArray body = QByteArray::fromHex("010300000002");
        QCOMPARE(appendCrc16(body), QByteArray::fromHex("010300000002c40b"));
        QCOMPARE(appendCrc16HighFirst(body), QByteArray::fromHex("0103000000020bc4"));
    }

    void checkFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("valid");
        QTest::newRow("good") << QByteArray::fromHex("010300000002c40b") << true;
        QTest::newRow("high byte first") << QByteArray::fromHex("0103000000020bc4") << false;
        QTest::newRow("flipped data bit") << QByteArray::fromHex("010300000003c40b") << false;
        QTest::newRow("two bytes") << QByteArray::fromHex("ffff") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("crc of one byte") << appendCrc16(QByteArray(1, '\x55')) << true;
    }
    void checkFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, valid);
        QCOMPARE(checkCrc16(frame), valid);
    }
};

QTEST_GUILESS_MAIN(TestCrc16)
#include "tst_Crc16.moc"
