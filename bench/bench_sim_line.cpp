// How closely the simulated sensor keeps to line time, which a pseudo-terminal does not have:
// - debug-stream frames per second at three rates against the line rate (baud / 10420 bits);
// - a paced 64 KiB LUT segment at 115200 baud against its line time;
// - the round trip of an unpaced register read (median and 95th percentile).
//
//   build/bench/bench_sim_line
#include "sim/SimCrc.h"
#include "sim/SimulatedSensor.h"
#include "support/SerialTestUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace {
QTextStream out(stdout);

QByteArray streamStart(int frames, int level)
{
    QByteArray b = simHex("01 42 B0 20");
    b.append(char(frames >> 8));
    b.append(char(frames & 0xFF));
    b.append(char(level));
    return simWithCrc16(b);
}

void streamRate(int level, int baud, int frames)
{
    SimulatedSensor sim;
    QSerialPort port;
    openTestPort(port, sim.portPath());
    transact(port, streamStart(frames, level), 8);
    port.setBaudRate(baud);
    readBytes(port, 1042, 5000); // the first frame starts the clock
    QElapsedTimer t;
    t.start();
    const QByteArray rest = readBytes(port, (frames - 1) * 1042, 60000);
    const double seconds = t.nsecsElapsed() / 1e9;
    const double got = rest.size() / 1042.0 / seconds;
    const double line = baud / 10420.0;
    out << QString("stream at %1 baud: %2 frames/s, line rate %3 frames/s (%4 %)\n")
               .arg(baud)
               .arg(got, 0, 'f', 1)
               .arg(line, 0, 'f', 1)
               .arg(100.0 * got / line, 0, 'f', 1);
}

void pacedSegment()
{
    SimulatedSensor sim;
    sim.update([](SimState &s) {
        s.linePacing = true;
        s.lut[1] = QByteArray(0x10000, char(0x5A));
    });
    QSerialPort port;
    openTestPort(port, sim.portPath());
    QElapsedTimer t;
    t.start();
    port.write(simWithCrc16(simHex("01 52 00 01 00 00")));
    port.waitForBytesWritten(500);
    const QByteArray got = readBytes(port, 0x10002, 20000);
    const double seconds = t.nsecsElapsed() / 1e9;
    const double line = 0x10002 * 10.0 / 115200;
    out << QString("paced LUT segment at 115200 baud: %1 bytes in %2 s, line time %3 s (%4 %)\n")
               .arg(got.size())
               .arg(seconds, 0, 'f', 2)
               .arg(line, 0, 'f', 2)
               .arg(100.0 * line / seconds, 0, 'f', 1);
}

void roundTrip(int count)
{
    SimulatedSensor sim;
    QSerialPort port;
    openTestPort(port, sim.portPath());
    const QByteArray request = simWithCrc16(simHex("01 03 00 13 00 01"));
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        transact(port, request, 7);
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    out << QString("register read round trip: median %1 ms, 95th percentile %2 ms (%3 reads)\n")
               .arg(ms[ms.size() / 2], 0, 'f', 3)
               .arg(ms[ms.size() * 95 / 100], 0, 'f', 3)
               .arg(count);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    streamRate(12, 1250000, 240);
    streamRate(7, 460800, 120);
    streamRate(4, 115200, 30);
    pacedSegment();
    roundTrip(500);
    return 0;
}
