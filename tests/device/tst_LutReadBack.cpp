// LUT health record and LUT read-back through a real QSerialPort on a pseudo-terminal, answered by
// the simulated sensor.
#include "common/Crc16.h"
#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/HexImage.h"
#include "device/IntelHexReader.h"
#include "sim/SimReplyDelays.h"
#include "sim/SimulatedSensor.h"
#include "device/ClientTestUtil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const SimMatch kSegmentRead = SimMatch::user(0x52);

QByteArray withCrc(const QByteArray &data)
{
    return appendCrc16(data);
}

QByteArray pattern(int n, int seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

// The 28-byte record of older firmware: a reply whose length is not known, ended by quiet only.
QByteArray oldFirmwareRecord();

QByteArray healthyRecord()
{
    return QByteArray::fromHex("87654321" "00000100" "000001F4" "FFFFFFEC" "00001000" "FFFFF000"
                               "1234" "ABCD" "03" "EEDDCC");
}

QByteArray oldFirmwareRecord()
{
    return healthyRecord().left(28);
}

// Answers segment reads from `replies` (raw bytes, CRC included); a request whose CRC order the
// device does not take stays unanswered, as does a segment it does not have.
SimulatedSensor::Handler segmentServer(QMap<int, QByteArray> replies, bool takesHighFirst = true,
                                       bool takesLowFirst = true)
{
    return [=](const SimRequest &r, SimState &) {
        const int segment = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
        const bool taken = r.crcHighFirst ? takesHighFirst : takesLowFirst;
        if (!taken || !replies.contains(segment))
            return SimReply::none();
        return SimReply::of(replies.value(segment));
    };
}

} // namespace

class tst_LutReadBack : public QObject
{
    Q_OBJECT

    MarkedLog log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;

    // The log written since the current test began.
    QString newLog() const { return log.sinceMark(); }

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new ProbeClient);
        const BoolResult open = client->openPort(sim->portPath(), 115200);
        QVERIFY2(open.ok, qPrintable(open.message));
        log.mark();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    void healthyRecordDecodes()
    {
        sim->setHandler(kSegmentRead, segmentServer({{2, withCrc(healthyRecord())}}));
        const LutHealth h = client->readLutHealth(0.3);
        QVERIFY2(h.ok, qPrintable(h.message));
        QVERIFY(h.message.isEmpty());
        QCOMPARE(h.key, quint32(0x87654321));
        QCOMPARE(h.size, quint32(256));
        QCOMPARE(h.xcMax, 500);
        QCOMPARE(h.xcMin, -20);
        QCOMPARE(h.m0Max, 4096);
        QCOMPARE(h.m0Min, -4096);
        QCOMPARE(h.pairsStgCrc16, quint16(0x1234));
        QCOMPARE(h.pairsRstCrc16, quint16(0xABCD));
        QCOMPARE(h.status, quint8(3));

        const QVector<SimRequest> sent = sim->requests(kSegmentRead);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().bytes, appendCrc16HighFirst(QByteArray::fromHex("015200020000")));
        QVERIFY(newLog().contains(QStringLiteral("readLutSegmentRaw attempt=1/2 segment=2 crcOrder=H,L request=01 52 00 02 00 00")));
    }

    // A line that never falls quiet, yet carries too few bytes to reach the byte cap: the read
    // ends at its overall time bound with what it has, long before the cap would end it.
    void slowChatterEndsTheRead()
    {
        SimFault chatter = SimFault::make(SimFaultKind::Chatter, kSegmentRead);
        chatter.durationMs = 0;
        // A byte every 20 ms, and a quiet time of 2 s: a hundred times the gap, so that the line
        // never falls quiet even while a loaded machine keeps the simulator off the processor for
        // a while (a quiet time of 0.3 s was reached that way).
        chatter.chatterGapMs = 20;
        sim->addFault(chatter);
        sim->setHandler(kSegmentRead, segmentServer({{2, withCrc(oldFirmwareRecord())}}));
        const LutHealth h = client->readLutHealth(2.0);
        QVERIFY(sim->isChattering());
        sim->stopChatter();
        QVERIFY(!h.ok);
        const QRegularExpression tooLong(QStringLiteral("^LUT段2返回过长：(\\d+) 字节，最大允许 34 字节$"));
        const QRegularExpressionMatch m = tooLong.match(h.message);
        QVERIFY2(m.hasMatch(), qPrintable(h.message));
        const int got = m.captured(1).toInt();
        QVERIFY2(got > 34 && got < 34 + 4096, qPrintable(h.message)); // ended by time, not by the byte cap
        QVERIFY(newLog().contains(QStringLiteral("readUntilIdleBytes bound reached")));
    }

    void healthProblems_data()
    {
        const QByteArray badCrcData = healthyRecord();
        const QString calc = QString::number(crc16Modbus(badCrcData), 16).rightJustified(4, '0').toUpper();

        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("takesHighFirst");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("message");
        QTest::newRow("table says no position") // read fine: judging it is the caller's business
            << withCrc(QByteArray::fromHex("00000000" "00000001" "FFFFFFFF" "FFFFFFFF") + QByteArray(16, '\0'))
            << true << 1 << "";
        QTest::newRow("answers the low-first form only") << withCrc(healthyRecord()) << false << 2 << "";
        QTest::newRow("old firmware, 28 bytes")
            << withCrc(healthyRecord().left(28)) << true << 1
            << "LUT_HEALTH 长度异常: 28, 期望 32 (旧固件 V1.51 - 长度 28; V1.50 - 无此 segment)";
        QTest::newRow("no segment 2")
            << QByteArray() << true << 2
            << "LUT段2无数据返回。已尝试 CRC H,L 与 L,H；若参数读取正常，通常表示设备 LUT 表头无效或当前固件不支持 0x52 读取。";
        QTest::newRow("CRC error") << badCrcData + QByteArray::fromHex("3412") << true << 1
                                   << QStringLiteral("LUT段2 CRC错误：RECV=0X1234, CALC=0X%1").arg(calc);
        QTest::newRow("too long") << withCrc(pattern(40, 1)) << true << 1 << "LUT段2返回过长：42 字节，最大允许 34 字节";
        // An exception reply ends with the CRC of its first three bytes, as a segment does.
        QTest::newRow("exception reply") << withCrc(QByteArray::fromHex("01D202")) << true << 1
                                         << "LUT段2读取失败，设备返回异常：非法寄存器地址";
    }

    void healthProblems()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, takesHighFirst);
        QFETCH(int, requests);
        QFETCH(QString, message);
        QMap<int, QByteArray> replies;
        if (!reply.isEmpty())
            replies.insert(2, reply);
        sim->setHandler(kSegmentRead, segmentServer(replies, takesHighFirst));

        const LutHealth h = client->readLutHealth(0.3);
        QCOMPARE(h.message, message);
        QCOMPARE(h.ok, message.isEmpty());
        if (!h.ok)
            QCOMPARE(h.key, quint32(0));
        QCOMPARE(sim->requests(kSegmentRead).size(), requests);
        if (requests == 2)
            QVERIFY(newLog().contains(QStringLiteral("readLutSegmentRaw attempt=2/2 segment=2 crcOrder=L,H")));
        if (message.isEmpty() && !takesHighFirst)
            QCOMPARE(h.key, quint32(0x87654321));
    }

    void chatteringLineEndsTheRead()
    {
        SimFault chatter = SimFault::make(SimFaultKind::Chatter, kSegmentRead);
        chatter.durationMs = 0;
        sim->addFault(chatter);
        sim->setHandler(kSegmentRead, segmentServer({{2, withCrc(oldFirmwareRecord())}}));
        QElapsedTimer timer;
        timer.start();
        const LutHealth h = client->readLutHealth(0.3);
        QVERIFY2(timer.elapsed() < 60000, "the read must end while the line still chatters");
        QVERIFY(sim->isChattering());
        sim->stopChatter();
        QVERIFY(!h.ok);
        QVERIFY2(h.message.startsWith(QStringLiteral("LUT段2返回过长：")), qPrintable(h.message));
        QVERIFY(h.message.endsWith(QStringLiteral("最大允许 34 字节")));

        // The client keeps working once the line is quiet again. What is checked is that it
        // answers at all, not how soon: the read gets a quiet time no loaded machine outlasts
        // (at 0.3 s, a simulator kept off the processor that long left both attempts empty).
        QVERIFY(sim->waitForOutputIdle(5000));
        sim->setHandler(kSegmentRead, segmentServer({{2, withCrc(healthyRecord())}}));
        client->drain(200, 3000);
        const LutHealth again = client->readLutHealth(2.0);
        QVERIFY2(again.ok, qPrintable(again.message));
    }

    // A line that chatters a byte every 250 ms after a segment's reply never falls quiet for the
    // 0.3 s or 0.5 s that end a reply of unknown length. A reply whose length is known (the health
    // record, a table segment whose pair count the header gives) ends there once its CRC holds,
    // also when junk comes right behind it, read with it in one piece.
    void aReplyOfKnownLengthEndsOnAChatteringLine_data()
    {
        QTest::addColumn<int>("segment"); // the segment whose reply the line chatters after
        QTest::addColumn<int>("gapMs");   // between two bytes of chatter
        QTest::newRow("health record") << 2 << 250;
        QTest::newRow("first table segment") << 0 << 250;
        QTest::newRow("second table segment") << 1 << 250;
        QTest::newRow("health record, junk right behind it") << 2 << 0;
    }
    void aReplyOfKnownLengthEndsOnAChatteringLine()
    {
        QFETCH(int, segment);
        QFETCH(int, gapMs);
        SimFault chatter = SimFault::make(SimFaultKind::Chatter, kSegmentRead);
        chatter.durationMs = 0;
        chatter.chatterGapMs = gapMs;
        chatter.skip = segment == 1 ? 1 : 0; // the read-back asks for segment 0 first
        sim->addFault(chatter);
        if (gapMs == 0)
            sim->setHandler(kSegmentRead, segmentServer({{2, withCrc(healthyRecord()) + QByteArray::fromHex("FFAA5500")}}));
        const SimState s = sim->state();
        QString message;
        QByteArray data;
        if (segment == 2) {
            const LutHealth h = client->readLutHealth(0.3);
            message = h.message;
            data = QByteArray::number(h.key, 16);
        } else if (segment == 0) {
            auto *probe = static_cast<ProbeClient *>(client.get());
            data = probe->run([&] {
                try {
                    return probe->readLutSegment(0);
                } catch (const std::exception &e) {
                    message = QString::fromUtf8(e.what());
                    return QByteArray();
                }
            });
        } else {
            QTemporaryDir out;
            const QString path = out.filePath(QStringLiteral("lut.hex"));
            const BoolResult r = client->readLutToHex(path, nullptr, nullptr);
            message = r.message;
            if (r.ok)
                data = extractHexWindow(readHexFile(path), 0x0801E800u, 0x10000);
        }
        // The chatter starts once the reply has left, endless: the read, ended as soon as the
        // reply was whole, may be over before the simulator got round to it. That it starts at all
        // says the fault hit this read's reply; the line was never quiet behind it.
        const bool chattering = QTest::qWaitFor([this] { return sim->isChattering(); }, 10000);
        sim->stopChatter();
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QVERIFY(chattering);
        QVERIFY2(!newLog().contains(QStringLiteral("readUntilIdleBytes bound reached")), "ended by the bound, not by the length");
        QByteArray expected = segment == 2 ? QByteArray("87654321") : s.lut[segment];
        if (segment == 1) { // the file leaves out trailing 0xFF bytes
            while (expected.endsWith(char(0xFF)))
                expected.chop(1);
        }
        QCOMPARE(data, expected);
    }

    // A segment reply has no header: a parameter reply still on its way when the segment is asked
    // for would be read as part of the segment. The reads wait it out first.
    void segmentReadsWaitOutALateReply_data()
    {
        QTest::addColumn<bool>("health");
        QTest::newRow("LUT read-back") << false;
        QTest::newRow("health record") << true;
    }
    void segmentReadsWaitOutALateReply()
    {
        QFETCH(bool, health);
        sim->update([](SimState &s) { s.replyDelay = simScriptedDelays({{simRequestKind(0x03, 0), {350}}}); });
        const ParamReadResult timedOut = client->readParameter(*findParamDef(QStringLiteral("near_thr")), 300, 1);
        QCOMPARE(timedOut.message, QStringLiteral("读取超时或应答无效"));
        if (health) {
            const LutHealth h = client->readLutHealth(0.3);
            QVERIFY2(h.ok, qPrintable(h.message));
            QCOMPARE(h.key, quint32(0x87654321));
        } else {
            QTemporaryDir out;
            const QString path = out.filePath(QStringLiteral("lut.hex"));
            const BoolResult r = client->readLutToHex(path, nullptr, nullptr);
            QVERIFY2(r.ok, qPrintable(r.message));
            const SimState s = sim->state();
            const HexImage image = readHexFile(path);
            auto stored = [](QByteArray segment) { // the file leaves out trailing 0xFF bytes
                while (segment.endsWith(char(0xFF)))
                    segment.chop(1);
                return segment;
            };
            QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), stored(s.lut[0]));
            QCOMPARE(extractHexWindow(image, 0x0801E800u, 0x10000), stored(s.lut[1]));
        }
    }

    void readBackWritesHexFile_data()
    {
        QTest::addColumn<int>("size0");
        QTest::addColumn<int>("size1");
        QTest::newRow("small segments") << 300 << 40;
        QTest::newRow("full first segment") << 0x10000 << 17;
        QTest::newRow("second segment empty") << 64 << 0;
    }

    void readBackWritesHexFile()
    {
        QFETCH(int, size0);
        QFETCH(int, size1);
        const QByteArray seg0 = pattern(size0, 3);
        const QByteArray seg1 = pattern(size1, 7);
        sim->setHandler(kSegmentRead, segmentServer({{0, withCrc(seg0)}, {1, withCrc(seg1)}}));
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("lut_20250101_120000.hex"));
        QVector<int> progress;
        QStringList status;
        const BoolResult r = client->readLutToHex(
            path, [&](int p) { progress << p; }, [&](const QString &s) { status << s; });
        QVERIFY2(r.ok, qPrintable(r.message));
        QVERIFY(r.message.isEmpty());
        QCOMPARE(progress, (QVector<int>{0, 45, 90, 100}));
        QCOMPARE(status, (QStringList{QStringLiteral("正在准备读取 LUT..."), QStringLiteral("正在读取 LUT 段1..."),
                                      QStringLiteral("正在读取 LUT 段2..."), QStringLiteral("正在保存 HEX 文件..."),
                                      QStringLiteral("LUT 读取完成：%1 字节").arg(size0 + size1)}));

        const HexImage image = readHexFile(path);
        QCOMPARE(image.size(), size0 + size1);
        for (int i = 0; i < size0; ++i)
            QCOMPARE(image.value(0x0800E800u + quint32(i)), quint8(seg0.at(i)));
        for (int i = 0; i < size1; ++i)
            QCOMPARE(image.value(0x0801E800u + quint32(i)), quint8(seg1.at(i)));
    }

    void readBackFailures_data()
    {
        QTest::addColumn<QByteArray>("reply0");
        QTest::addColumn<QByteArray>("reply1");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QVector<int>>("progress");
        QTest::addColumn<QString>("message");
        const QByteArray good = withCrc(pattern(100, 1));
        const QByteArray bad = pattern(50, 2) + QByteArray::fromHex("3412");
        const QString calc = QString::number(crc16Modbus(pattern(50, 2)), 16).rightJustified(4, '0').toUpper();
        QTest::newRow("second segment CRC error")
            << good << bad << "lut.hex" << QVector<int>{0, 45}
            << QStringLiteral("LUT段1 CRC错误：RECV=0X1234, CALC=0X%1").arg(calc);
        QTest::newRow("first segment too long")
            << withCrc(pattern(0x10001, 1)) << good << "lut.hex" << QVector<int>{0}
            << "LUT段0返回过长：65539 字节，最大允许 65538 字节";
        const QByteArray refusal = withCrc(QByteArray::fromHex("01D201"));
        QTest::newRow("exception reply to every segment")
            << refusal << refusal << "lut.hex" << QVector<int>{0} << "LUT段0读取失败，设备返回异常：非法功能码";
        QTest::newRow("exception reply to the second segment")
            << good << withCrc(QByteArray::fromHex("01D204")) << "lut.hex" << QVector<int>{0, 45}
            << "LUT段1读取失败，设备返回异常：设备故障";
        QTest::newRow("first segment shorter than the table header")
            << withCrc(pattern(15, 1)) << good << "lut.hex" << QVector<int>{0}
            << "LUT段0返回过短：15 字节，不足表头的 16 字节";
        QTest::newRow("both segments empty")
            << QByteArray::fromHex("FFFF") << QByteArray::fromHex("FFFF") << "lut.hex" << QVector<int>{0, 45, 90}
            << "未读取到任何 LUT 数据";
        QTest::newRow("not writable") << good << good << "blocker/lut.hex" << QVector<int>{0, 45, 90} << "";
    }

    void readBackFailures()
    {
        QFETCH(QByteArray, reply0);
        QFETCH(QByteArray, reply1);
        QFETCH(QString, fileName);
        QFETCH(QVector<int>, progress);
        QFETCH(QString, message);
        sim->setHandler(kSegmentRead, segmentServer({{0, reply0}, {1, reply1}}));
        QTemporaryDir out;
        const QString path = out.filePath(fileName);
        QFile blocker(out.filePath(QStringLiteral("blocker"))); // a file where a folder would be needed
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVector<int> seen;
        const BoolResult r = client->readLutToHex(path, [&](int p) { seen << p; }, nullptr);
        QVERIFY(!r.ok);
        if (message.isEmpty())
            QVERIFY(!r.message.isEmpty()); // the file's own error text
        else
            QCOMPARE(r.message, message);
        QCOMPARE(seen, progress);
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(tst_LutReadBack)
#include "tst_LutReadBack.moc"
