// The upgrade worker's way back to the user program after a transfer, step by step against the
// simulated sensor over a real QSerialPort.
#include "device/BootUpgradeWorker.h"
#include "device/BootloaderSettings.h"
#include "device/ClientTestUtil.h"
#include "sim/SimulatedSensor.h"

#include <QtTest>

#include <memory>

namespace {

// Gives the test the worker's steps; they run on the calling thread.
class StepWorker : public BootUpgradeWorker
{
public:
    explicit StepWorker(DeviceProtocolClient *client)
        : BootUpgradeWorker(client, QString(), QStringLiteral("lut"))
    {
    }
    using BootUpgradeWorker::jumpToUserWithRetry;
};

} // namespace

class tst_UpgradeReturnToUser : public QObject
{
    Q_OBJECT

    MarkedLog log;
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
    }

    void init()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        sim->update([](SimState &s) { s.mode = SimMode::Loader; });
        client.reset(new DeviceProtocolClient);
        QVERIFY(client->openPort(sim->portPath(), 115200).ok);
        log.mark();
    }

    void cleanup()
    {
        client.reset();
        sim.reset();
    }

    // After the jump the sensor runs its user program but does not answer the boot-mode query;
    // the bootloader is silent too. The sensor is taken to run its user program.
    void silentLoaderAfterTheJumpIsSuccess()
    {
        // The status poll after the jump is answered; every later status or version read is not.
        SimFault mute = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB003), -1);
        mute.skip = 1;
        sim->addFault(mute);

        StepWorker worker(client.get());
        const BoolResult back = worker.jumpToUserWithRetry(5);
        QVERIFY2(back.ok, qPrintable(back.message));
        QCOMPARE(back.message, QStringLiteral("命令读取超时或应答无效"));

        QCOMPARE(sim->requests(SimMatch::loader(0x09)).size(), 1);
        QCOMPARE(sim->state().mode, SimMode::User);
        const QString text = log.sinceMark();
        QVERIFY(text.contains(QStringLiteral("[upgrade] queryBootMode ok=0 mode= reason=命令读取超时或应答无效")));
        QVERIFY(!text.contains(QStringLiteral("device still in loader")));
    }
};

QTEST_GUILESS_MAIN(tst_UpgradeReturnToUser)
#include "tst_UpgradeReturnToUser.moc"
