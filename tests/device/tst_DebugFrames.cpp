// Debug frames and the debug stream through a real QSerialPort on a pseudo-terminal, answered by
// the simulated sensor.
#include "common/Logger.h"
#include "device/DebugFrameCodec.h"
#include "device/DeviceProtocolClient.h"
#include "device/HexText.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimulatedSensor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(SimFaultKind)

namespace {

SimDebugFrameData knownFrame(quint32)
{
    SimDebugFrameData f;
    f.xc = 1.5f;
    f.yFitXc = 2.25f;
    f.posLut = 9999999;
    f.sens = -5;
    f.aese = 300;
    for (int i = 0; i < 512; ++i)
        f.waveform.append(quint16(i * 8));
    return f;
}

} // namespace

class tst_DebugFrames : public QObject
{
    Q_OBJECT

    QTemporaryDir logDir;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;
    qint64 logMark = 0;

    // The log written since the current test began.
    QString newLog() const
    {
        QFile f(Logger::instance().currentFilePath());
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        f.seek(logMark);
        return QString::fromUtf8(f.readAll());
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(logDir.isValid());
        Logger::instance().setLogDirForTesting(logDir.path());
        Logger::instance().init(logDir.filePath(QStringLiteral("absent.ini")));
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
        const BoolResult open = client->openPort(sim->portPath(), 115200);
        QVERIFY2(open.ok, qPrintable(open.message));
        logMark = QFileInfo(Logger::instance().currentFilePath()).size();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    void requestDecodesFrame()
    {
        sim->update([](SimState &s) { s.frameSource = knownFrame; });
        DebugFrameInfo frame;
        QString error = QStringLiteral("stale");
        QVERIFY2(client->requestDebugFrame(&frame, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QCOMPARE(frame.xc, 1.5);
        QCOMPARE(frame.y_fit_xc, 2.25);
        QCOMPARE(frame.pos_lut, 9999999);
        QCOMPARE(frame.sens, qint16(-5));
        QCOMPARE(frame.aese, qint16(300));
        QCOMPARE(frame.waveform.size(), 512);
        for (int i = 0; i < 512; ++i)
            QCOMPARE(frame.waveform.at(i), double(i * 8));

        const QVector<SimRequest> sent = sim->requests(SimMatch::user(0x41));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(hexDumpText(sent.first().bytes), QStringLiteral("01 41 00 00 00 00 3D C5"));
    }

    void requestFailures_data()
    {
        QTest::addColumn<SimFaultKind>("fault");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("flipped CRC") << SimFaultKind::CorruptCrc << 115200 << "debug CRC错误" << 0;
        QTest::newRow("silence at 115200") << SimFaultKind::Silent << 115200 << "debug帧超时" << 250;
        QTest::newRow("silence at 38400") << SimFaultKind::Silent << 38400 << "debug帧超时" << 592;
        QTest::newRow("silence at 9600") << SimFaultKind::Silent << 9600 << "debug帧超时" << 2220;
    }

    void requestFailures()
    {
        QFETCH(SimFaultKind, fault);
        QFETCH(int, baud);
        QFETCH(QString, error);
        QFETCH(int, waitMs);
        QVERIFY(client->setBaudRate(baud).ok);
        sim->addFault(SimFault::make(fault, SimMatch::user(0x41)));

        DebugFrameInfo frame;
        frame.pos_lut = 77;
        QString text;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!client->requestDebugFrame(&frame, &text));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(text, error);
        QCOMPARE(frame.pos_lut, 77);
        QVERIFY2(elapsed >= waitMs, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < waitMs + 5000, qPrintable(QString::number(elapsed)));
        if (fault == SimFaultKind::CorruptCrc)
            QVERIFY(newLog().contains(QStringLiteral("debug frame CRC fail, raw len=1042 bytes=")));

        // The next request is served normally.
        QVERIFY2(client->requestDebugFrame(&frame, &text), qPrintable(text));
    }

    void closedPortSendsNothing()
    {
        client->closePort();
        sim->clearTraffic();
        QString error;
        QVERIFY(!client->requestDebugFrame(nullptr, &error));
        QCOMPARE(error, QStringLiteral("串口未打开"));
        error.clear();
        QVERIFY(!client->readStreamDebugFrame(nullptr, &error, 100));
        QCOMPARE(error, QStringLiteral("串口未打开"));
        QCOMPARE(client->startDebugStream(10, 12, 0, 100).message, QStringLiteral("串口未打开"));
        QCOMPARE(client->stopDebugStream(115200, 0, 100).message, QStringLiteral("串口未打开"));
        QTest::qWait(50);
        QVERIFY(sim->received().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_DebugFrames)
#include "tst_DebugFrames.moc"
