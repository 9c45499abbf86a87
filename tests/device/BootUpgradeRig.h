#pragma once

// Shared by the upgrade worker tests: image files on disk (good ones, and files the upgrade must
// refuse or read by what they hold), the simulated sensor behind a real QSerialPort, and a worker
// run to its result with its signals recorded as lines ("busy:1", "status:<text>", ...).

#include "device/BootUpgradeWorker.h"
#include "device/BootloaderSettings.h"
#include "device/ClientTestUtil.h"
#include "device/IntelHexWriter.h"
#include "device/OnlineCapableBootUpgradeWorker.h"
#include "device/WorkerTestUtil.h"
#include "sim/SimBootloader.h"
#include "sim/SimulatedSensor.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace bootupgradetest {

inline QByteArray pattern(int size, int seed)
{
    QByteArray out(size, 0);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char((x >> 16) & 0x7F);
    }
    return out;
}

const QByteArray kFirmware = pattern(5000, 1);
const QByteArray kLutSeg1 = pattern(3000, 2);
const QByteArray kLutSeg2 = pattern(500, 3);

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A jump-to-loader order: a single-register write to register 0x003C.
const SimMatch kJumpOrder = SimMatch::user(0x06);

// True when `wanted` appears in `all` in this order (other lines may lie between).
inline bool inOrder(const QStringList &all, const QStringList &wanted)
{
    int at = 0;
    for (const QString &line : all) {
        if (at < wanted.size() && line == wanted.at(at))
            ++at;
    }
    if (at < wanted.size())
        qWarning("missing in order: %s", qPrintable(wanted.at(at)));
    return at == wanted.size();
}

class BootUpgradeRig
{
public:
    TestLog testLog;
    QTemporaryDir files;
    QString firmwarePath;
    QString lutPath;
    int zeroBlockLine = 0; // the line a 512-byte zero block from byte 512 starts on
    int highBitLine = 0;   // the line of byte 700
    int joinedLine = 0;    // the line a record joined to the one before it stands on
    std::unique_ptr<SimulatedSensor> sim;
    std::unique_ptr<DeviceProtocolClient> client;

    // Once per test: the bootloader constants and every image file.
    void prepareFiles()
    {
        QStandardPaths::setTestModeEnabled(true);
        setBootloaderSettingsForTesting(kDefaultBootJumpGuard, kDefaultBootForceTag);
        QVERIFY(files.isValid());
        firmwarePath = files.filePath(QStringLiteral("fw.hex"));
        writeIntelHex(firmwarePath, {{0x08000000u, kFirmware}}, 16);
        lutPath = files.filePath(QStringLiteral("lut.hex"));
        writeIntelHex(lutPath, {{0x0800E800u, kLutSeg1}, {0x0801E800u, kLutSeg2}}, 16);
        // Files that the upgrade refuses before it touches the sensor.
        const QByteArray goodLine = ":020000040800F2\n";
        writeFile(files.filePath(QStringLiteral("lut.txt")), "calibration table\n");
        writeFile(files.filePath(QStringLiteral("broken.hex")), goodLine + ":10E80000G1\n");
        writeFile(files.filePath(QStringLiteral("empty.bin")), QByteArray());
        writeIntelHex(files.filePath(QStringLiteral("outside.hex")), {{0x08000000u, pattern(64, 4)}}, 16);
        // HEX text under other names: read by what it holds.
        QFile hex(firmwarePath);
        QVERIFY(hex.open(QIODevice::ReadOnly));
        const QByteArray hexText = hex.readAll();
        writeFile(files.filePath(QStringLiteral("fw.img")), hexText);
        writeFile(files.filePath(QStringLiteral("firmware")), hexText);
        QList<QByteArray> lines = hexText.split('\n');
        lines[2] = "\"" + lines[2] + "\",";
        writeFile(files.filePath(QStringLiteral("stray.img")), lines.join('\n'));
        writeFile(files.filePath(QStringLiteral("notes.fw")), "release notes\n");
        // HEX text damaged by what befalls files: a zero block, a zero-filled tail, a flipped high
        // bit, a note saved in GBK; under names that are not ".hex".
        zeroBlockLine = hexText.left(512).count('\n') + 1;
        highBitLine = hexText.left(700).count('\n') + 1;
        QByteArray zeroBlock = hexText;
        zeroBlock.replace(512, 512, QByteArray(512, '\0'));
        writeFile(files.filePath(QStringLiteral("zeroblock.fw")), zeroBlock);
        QByteArray zeroTail = hexText;
        zeroTail.replace(512, zeroTail.size() - 512, QByteArray(zeroTail.size() - 512, '\0'));
        writeFile(files.filePath(QStringLiteral("zerotail")), zeroTail);
        QByteArray highBit = hexText;
        highBit[700] = char(highBit.at(700) | 0x80);
        writeFile(files.filePath(QStringLiteral("highbit.img")), highBit);
        writeFile(files.filePath(QStringLiteral("gbknote.fw")), "; \xB9\xCC\xBC\xFE v1.2\n" + hexText);
        // Line 10 with its ":" and first count digit changed (their high bits set), and with the
        // line end before it and its ":" changed: a damaged record, never a note to skip.
        QList<QByteArray> burst = hexText.split('\n');
        burst[9][0] = char(burst[9][0] ^ 0x80);
        burst[9][1] = char(burst[9][1] ^ 0x80);
        for (const char *name : {"burst_line10.fw", "burst_line10.hex", "burst_line10"})
            writeFile(files.filePath(QString::fromLatin1(name)), burst.join('\n'));
        QByteArray joined = hexText;
        const int lineEnd = joined.indexOf("\n:", joined.indexOf("\n:", 200) + 1);
        joined[lineEnd] = '\x08';
        joined[lineEnd + 1] = ';';
        joinedLine = joined.left(lineEnd).count('\n') + 1;
        writeFile(files.filePath(QStringLiteral("burst_lineend.img")), joined);
        QFile lut(lutPath);
        QVERIFY(lut.open(QIODevice::ReadOnly));
        QList<QByteArray> lutBurst = lut.readAll().split('\n');
        lutBurst[4][0] = 'x';
        lutBurst[4][1] = 'y';
        writeFile(files.filePath(QStringLiteral("lut_burst.hex")), lutBurst.join('\n'));
    }

    // Before each row: a fresh sensor in its user program and a client with the port closed.
    void setUp()
    {
        sim.reset(new SimulatedSensor);
        QVERIFY2(sim->isValid(), qPrintable(sim->errorString()));
        client.reset(new DeviceProtocolClient);
    }

    void tearDown()
    {
        client.reset();
        sim.reset();
    }

    // The base worker (file path) or the online-capable one with a local file source.
    std::unique_ptr<BootUpgradeWorker> makeWorker(bool online, const QString &path, const QString &kind)
    {
        if (online)
            return std::unique_ptr<BootUpgradeWorker>(new OnlineCapableBootUpgradeWorker(
                client.get(), QVariant(path), kind, QStringLiteral("file"), QStringLiteral(" ")));
        return std::unique_ptr<BootUpgradeWorker>(new BootUpgradeWorker(client.get(), path, kind));
    }

    QStringList runWorker(BootUpgradeWorker *worker)
    {
        WorkerSignals log;
        log.watch(worker);
        QObject::connect(worker, &BootUpgradeWorker::resultReady, &log.context,
                         [&log](const QString &code, const QString &message) { log.addResult(code + "|" + message); });
        worker->start();
        if (!log.waitDone(worker))
            return QStringList{QStringLiteral("no result")};
        if (log.results != 1)
            return QStringList{QStringLiteral("results: %1").arg(log.results)};
        return log.lines;
    }

    bool openClient()
    {
        const BoolResult opened = client->openPort(sim->portPath(), 115200);
        if (!opened.ok)
            qWarning("open failed: %s", qPrintable(opened.message));
        return opened.ok;
    }
};

} // namespace bootupgradetest
