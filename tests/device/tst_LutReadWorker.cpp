// The LUT read-back worker against the simulated sensor over a real QSerialPort.
#include "common/Crc16.h"
#include "device/ClientTestUtil.h"
#include "device/DeviceProtocolClient.h"
#include "device/IntelHexReader.h"
#include "device/LutReadWorker.h"
#include "device/WorkerTestUtil.h"
#include "sim/SimulatedSensor.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QByteArray pattern(int n, int seed)
{
    QByteArray out(n, 0);
    for (int i = 0; i < n; ++i)
        out[i] = char((i * 7 + seed) % 251);
    return out;
}

// Serves LUT segments (function 0x52) from a table: segment number -> reply bytes.
SimulatedSensor::Handler segmentServer(QMap<int, QByteArray> replies, int delayMs = 0)
{
    return [=](const SimRequest &r, SimState &) {
        const int segment = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
        if (!replies.contains(segment))
            return SimReply::none();
        SimReply reply = SimReply::of(replies.value(segment));
        reply.delayMs = delayMs;
        return reply;
    };
}

void watchResult(LutReadWorker *worker, WorkerSignals &log)
{
    QObject::connect(worker, &LutReadWorker::resultReady, &log.context,
                     [&log](const QString &code, const QString &message, const QString &path) {
                         log.addResult(code + "|" + message + "|" + path);
                     });
}

} // namespace

class tst_LutReadWorker : public QObject
{
    Q_OBJECT

    TestLog testLog; // the log goes to a folder of this test's own
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    QTemporaryDir out;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(out.isValid());
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    void closedPortSendsOnlyTheResult_data()
    {
        QTest::addColumn<bool>("withClient");
        QTest::newRow("port never opened") << true;
        QTest::newRow("no client") << false;
    }

    void closedPortSendsOnlyTheResult()
    {
        QFETCH(bool, withClient);
        const QString path = out.filePath(QStringLiteral("closed.hex"));
        LutReadWorker worker(withClient ? client.get() : nullptr, path);
        WorkerSignals log;
        log.watch(&worker);
        watchResult(&worker, log);
        worker.start();
        QVERIFY(log.waitDone(&worker));
        QCOMPARE(log.lines, QStringList{"result:read_fail|串口未打开|" + path});
        QVERIFY(sim->requests().isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    void readBackReportsEveryStepInOrder()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        const QByteArray seg0 = pattern(300, 1);
        const QByteArray seg1 = pattern(40, 2);
        sim->setHandler(SimMatch::user(0x52), segmentServer({{0, appendCrc16(seg0)}, {1, appendCrc16(seg1)}}));
        const QString path = out.filePath(QStringLiteral("lut_20260101_120000.hex"));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        log.watch(&worker);
        watchResult(&worker, log);
        worker.start();
        QVERIFY(log.waitDone(&worker));

        const QStringList expected{
            "busy:0", "progress:0", "status:正在读取 LUT...", "progress:0", "status:正在准备读取 LUT...",
            "status:正在读取 LUT 段1...", "progress:45", "status:正在读取 LUT 段2...", "progress:90",
            "status:正在保存 HEX 文件...", "progress:100", "status:LUT 读取完成：340 字节",
            "result:success|LUT HEX 已保存到：" + path + "|" + path};
        QCOMPARE(log.lines, expected);
        const HexImage image = readHexFile(path);
        QCOMPARE(image.size(), 340);
        QCOMPARE(image.value(0x0800E800u), quint8(seg0.at(0)));
        QCOMPARE(image.value(0x0801E800u + 39), quint8(seg1.at(39)));
    }

    void failedReadBackCarriesItsText()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        const QByteArray bad = pattern(50, 2) + QByteArray::fromHex("3412");
        sim->setHandler(SimMatch::user(0x52), segmentServer({{0, appendCrc16(pattern(100, 1))}, {1, bad}}));
        const QString path = out.filePath(QStringLiteral("bad.hex"));
        LutReadWorker worker(client.get(), path);
        WorkerSignals log;
        log.watch(&worker);
        watchResult(&worker, log);
        worker.start();
        QVERIFY(log.waitDone(&worker));

        const QString calc = QString::number(crc16Modbus(pattern(50, 2)), 16).rightJustified(4, '0').toUpper();
        QCOMPARE(log.lines.last(),
                 QStringLiteral("result:read_fail|LUT段1 CRC错误：RECV=0X1234, CALC=0X%1|%2").arg(calc, path));
        QCOMPARE(log.results, 1);
        QVERIFY(!QFile::exists(path));
    }

    void destroyingARunningWorkerWaitsForTheRun()
    {
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        sim->setHandler(SimMatch::user(0x52),
                        segmentServer({{0, appendCrc16(pattern(64, 3))}, {1, appendCrc16(pattern(8, 4))}}, 300));
        const QString path = out.filePath(QStringLiteral("slow.hex"));
        std::atomic<int> results{0};
        {
            LutReadWorker worker(client.get(), path);
            connect(&worker, &LutReadWorker::resultReady, &worker, [&results] { ++results; }, Qt::DirectConnection);
            worker.start();
            QVERIFY(sim->waitForRequests(SimMatch::user(0x52), 1, 10000));
        } // the destructor waits for the run
        QCOMPARE(results.load(), 1);
        QVERIFY(QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(tst_LutReadWorker)
#include "tst_LutReadWorker.moc"
