#pragma once

// Shared by the whole-capture test programs: a fresh capture rig for every test function, the log
// marked where the test begins, and the check that a capture left the sensor as it found it.

#include "capture/CaptureTestRig.h"
#include "device/ClientTestUtil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

struct CaptureSessionFixture
{
    MarkedLog log;
    QTemporaryDir workDir;
    std::unique_ptr<CaptureRig> rig;

    void start() { rig->button("startButton")->click(); }

    // Once per test program: the log and the working folders in a temporary folder of its own.
    void startCase()
    {
        QVERIFY(log.start());
        QVERIFY(workDir.isValid());
        setWorkDirBaseForTesting(workDir.path());
        std::signal(SIGXFSZ, SIG_IGN); // a write beyond the file size limit fails instead of killing
    }

    // Before each test function: a new rig, and the log read from here on.
    void startTest()
    {
        QString why;
        QVERIFY2(freshCaptureRig(rig, &why), qPrintable(why));
        log.mark();
    }

    // The sensor streams no more, both sides run at the normal rate and a read works.
    void verifySensorBackAtNormalRate()
    {
        const SimState after = rig->sim->state();
        QVERIFY(!after.stream.active);
        QCOMPARE(after.sensorBaud, 115200);
        QCOMPARE(rig->sim->hostBaud(), 115200);
        DebugFrameInfo frame;
        QString error;
        QVERIFY2(rig->client->requestDebugFrame(&frame, &error), qPrintable(error));
    }
};
