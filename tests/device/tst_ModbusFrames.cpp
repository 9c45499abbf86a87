/*
 * Checks DeviceProtocolClient's static Modbus frame builders byte for byte against fixed frames,
 * its mapping of exception frames to user text, the hex formatting helpers and the baud rate list.
 * No port or device is involved: each slot compares a pure function's output with a table row.
 */
#include "device/DeviceProtocolClient.h"
#include "device/HexText.h"
#include "common/Crc16.h"

#include <QtTest>

class TestModbusFrames : public QObject
{
    Q_OBJECT
private slots:
    void readRequests_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("frame");
        // Address 01, function 03, start register 0000, count 0002, then the CRC low byte first.
        QTest::newRow("near_thr") << "near_thr" << QByteArray::fromHex("010300000002c40b");
        QTest::newRow("sample_idx") << "sample_idx" << QByteArray::fromHex("01030008000105c8");
        QTest::newRow("noise_k_idx") << "noise_k_idx" << QByteArray::fromHex("0103001a0001a5cd");
    }
    void readRequests()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, frame);
        QCOMPARE(DeviceProtocolClient::buildReadRequest(*findParamDef(key)), frame);
    }

    void writeRequests_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<QByteArray>("frame");
        // Function 0x10 with byte count 4 carries 5000 as 00 00 13 88, high register first.
        QTest::newRow("two registers") << "near_thr" << qint64(5000)
                                       << QByteArray::fromHex("01 10 00 00 00 02 04 00 00 13 88 FE F9");
        QTest::newRow("one register") << "sample_idx" << qint64(2) << QByteArray::fromHex("01060008000289c9");
        // −14767 as 32-bit two's complement is FFFF C651.
        QTest::newRow("negative, two registers")
            << "zero_display" << qint64(-14767) << appendCrc16(QByteArray::fromHex("01 10 00 14 00 02 04 FF FF C6 51"));
        // 65535 fits one register as FFFF, so it goes through function 06.
        QTest::newRow("unsigned 16 bit") << "hyst" << qint64(65535) << appendCrc16(QByteArray::fromHex("01060013ffff"));
    }
    void writeRequests()
    {
        QFETCH(QString, key);
        QFETCH(qint64, raw);
        QFETCH(QByteArray, frame);
        QCOMPARE(DeviceProtocolClient::buildWriteRequest(*findParamDef(key), raw), frame);
    }

    void commandRequests_data()
    {
        QTest::addColumn<int>("sub");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("frame");
        // Function 0x42 carries the sub-command and a 16-bit length word.
        QTest::newRow("save to flash") << 0xA000 << 0 << QByteArray::fromHex("0142a00000005bc5");
        QTest::newRow("long version") << 0xB003 << 5 << appendCrc16(QByteArray::fromHex("0142b0030005"));
        // 0x10002 is cut to 0002 in the frame.
        QTest::newRow("length keeps low 16 bits") << 0xB001 << 0x10002 << appendCrc16(QByteArray::fromHex("0142b0010002"));
    }
    void commandRequests()
    {
        QFETCH(int, sub);
        QFETCH(int, length);
        QFETCH(QByteArray, frame);
        QCOMPARE(DeviceProtocolClient::buildCommandRequest(quint16(sub), length), frame);
    }

    void exceptionTexts_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("text");
        // The function code with bit 0x80 set, then the exception code; codes 1 to 4 each have a
        // fixed text.
        QTest::newRow("function") << QByteArray::fromHex("0183010000") << QStringLiteral("非法功能码");
        QTest::newRow("address") << QByteArray::fromHex("0183020000") << QStringLiteral("非法寄存器地址");
        QTest::newRow("value") << QByteArray::fromHex("0183030000") << QStringLiteral("非法数据值");
        QTest::newRow("failure") << QByteArray::fromHex("0183040000") << QStringLiteral("设备故障");
        // Any other code is shown through hexByteText, as 0X0B.
        QTest::newRow("other code") << QByteArray::fromHex("01c20b0000") << QStringLiteral("设备返回异常，错误码 0X0B");
        // A frame of only three bytes gets the generic exception text.
        QTest::newRow("short") << QByteArray::fromHex("018302") << QStringLiteral("设备返回异常帧");
    }
    void exceptionTexts()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, text);
        QCOMPARE(DeviceProtocolClient::modbusExceptionText(frame), text);
    }

    void hexTexts()
    {
        // Two uppercase digits after an uppercase 0X prefix.
        QCOMPARE(hexByteText(0x41), QStringLiteral("0X41"));
        QCOMPARE(hexByteText(0x0B), QStringLiteral("0X0B"));
        QCOMPARE(hexByteText(0xC2), QStringLiteral("0XC2"));
        // An empty array prints a placeholder, and other bytes print uppercase and space
        // separated.
        QCOMPARE(hexDumpText(QByteArray()), QStringLiteral("<empty>"));
        QCOMPARE(hexDumpText(QByteArray::fromHex("010300000002c40b")), QStringLiteral("01 03 00 00 00 02 C4 0B"));
    }

    void baudTable()
    {
        // The comparison covers order as well as members.
        const QVector<int> expected{9600,   19200,  38400,  57600,  115200, 230400, 312500,
                                    460800, 500000, 625000, 833333, 937500, 1250000};
        QCOMPARE(DeviceProtocolClient::baudTable(), expected);
    }
};

QTEST_GUILESS_MAIN(TestModbusFrames)
#include "tst_ModbusFrames.moc"
