// How many frames per second the debug-stream reader delivers when fed from memory, aligned, with
// a few stray bytes every 100 frames, with a corrupted frame every 100 frames (the costliest
// resynchronisation: the scan runs through a whole frame's offsets), with chatter (a stray byte
// every 20 ms of line time, seven bytes before the first frame, or one to three bytes at each tick;
// or one to three bytes every 8 ms, a little faster than the frames come) and every third CRC broken, with the first frame cut and every third CRC broken, and with 60,
// 500, 1100 and 2000 stray bytes before every frame, against the 120 frames per second that the
// line carries at 1250000 baud (10420 bit times per frame, 8.34 ms). The time per frame is the
// reader's time over the frames the line sent.
//
//   build/bench/bench_stream [frames]
#include "device/DebugFrameCodec.h"
#include "device/DebugStreamReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QIODevice>
#include <QTextStream>

#include <cstring>

namespace {

// Hands out the bytes in pieces, as a serial port does that has received part of the stream.
class ChunkedSource : public QIODevice
{
public:
    ChunkedSource(const QByteArray &data, int chunk) : data(data), chunk(chunk) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        if (window == 0)
            window = qMin<qint64>(chunk, data.size() - pos);
        return window + QIODevice::bytesAvailable();
    }
    bool atEnd() const { return pos >= data.size(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = qMin(max, window);
        std::memcpy(out, data.constData() + pos, size_t(n));
        pos += n;
        window -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    int chunk;
    qint64 pos = 0;
    mutable qint64 window = 0;
};

enum class Fault
{
    None,
    StrayBytes,
    CorruptFrame,
    ChatterEveryThirdBroken,
    ChatterAtStartEveryThirdBroken,
    ChatterOneToThreeEveryThirdBroken,
    Chatter8msEveryThirdBroken,
    CutFirstEveryThirdBroken,
    Gap60,
    Gap500,
    LongStray,
    Gap2000
};

int strayGap(Fault fault)
{
    switch (fault) {
    case Fault::Gap60:
        return 60;
    case Fault::Gap500:
        return 500;
    case Fault::LongStray:
        return 1100;
    case Fault::Gap2000:
        return 2000;
    default:
        return 0;
    }
}

bool everyThirdBroken(Fault fault)
{
    return fault == Fault::ChatterEveryThirdBroken || fault == Fault::ChatterAtStartEveryThirdBroken
           || fault == Fault::ChatterOneToThreeEveryThirdBroken || fault == Fault::Chatter8msEveryThirdBroken
           || fault == Fault::CutFirstEveryThirdBroken
           || fault == Fault::Gap60 || fault == Fault::Gap500 || fault == Fault::Gap2000;
}

QByteArray makeStream(int frames, Fault fault)
{
    const int every = 100;
    QByteArray wire;
    wire.reserve(frames * (kDebugFrameSize + 8));
    DebugFrameInfo f;
    f.waveform.resize(kDebugWaveformSamples);
    for (int i = 0; i < frames; ++i) {
        const bool hit = i > 0 && i % every == 0;
        if (fault == Fault::StrayBytes && hit)
            wire.append("\x5A\xA5\x13\x37\x00\xFF\x42", 7);
        const bool tick = i > 0 && int(i * 8.34 / 20) != int((i - 1) * 8.34 / 20);
        if ((fault == Fault::ChatterEveryThirdBroken || fault == Fault::ChatterAtStartEveryThirdBroken) && tick)
            wire.append(char(0xAA));
        if (fault == Fault::ChatterAtStartEveryThirdBroken && i == 0)
            wire.append(7, char(0xAA));
        if (fault == Fault::ChatterOneToThreeEveryThirdBroken && tick)
            wire.append(1 + i % 3, char(0xAA));
        const bool tick8 = i > 0 && int(i * 8.34 / 8) != int((i - 1) * 8.34 / 8);
        if (fault == Fault::Chatter8msEveryThirdBroken && tick8)
            wire.append(1 + (i * 7 + i / 3) % 3, char(0xAA));
        for (int k = 0; k < strayGap(fault); ++k)
            wire.append(char((k * 37 + i) & 0xFF));
        f.pos_lut = i;
        f.xc = 200.0 + (i % 50);
        for (int s = 0; s < kDebugWaveformSamples; ++s)
            f.waveform[s] = (s * 13 + i) % 4096;
        QByteArray bytes = encodeDebugFrame(f);
        if ((fault == Fault::CorruptFrame && hit) || (everyThirdBroken(fault) && i % 3 == 2))
            bytes[kDebugFrameSize - 1] = char(bytes.at(kDebugFrameSize - 1) ^ 0x5A);
        if (fault == Fault::CutFirstEveryThirdBroken && i == 0)
            bytes.truncate(500);
        wire += bytes;
    }
    return wire;
}

struct Run
{
    int delivered = 0;
    int gaps = 0; // frames skipped (the corrupted ones)
    double seconds = 0;
};

Run measure(int frames, Fault fault)
{
    ChunkedSource source(makeStream(frames, fault), 256);
    source.open(QIODevice::ReadOnly);
    DebugStreamState stream;
    stream.reset(frames);
    Run run;
    QElapsedTimer timer;
    timer.start();
    int expected = 0;
    // Stops before a call that could only wait for bytes that will never come.
    while (!(source.atEnd() && stream.carry.size() < kDebugFrameSize)) {
        DebugFrameInfo f;
        QString error;
        const QByteArray before = stream.carry;
        if (!readStreamFrame(&source, stream, &f, &error, 100)) {
            if (error == streamEndedText() || (source.atEnd() && stream.carry == before))
                break; // what is left can never be confirmed as a frame
            continue;
        }
        run.gaps += f.pos_lut - expected;
        expected = f.pos_lut + 1;
        ++run.delivered;
    }
    run.seconds = timer.nsecsElapsed() / 1e9;
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? QByteArray(argv[1]).toInt() : 6000;
    const double lineFps = 1250000.0 / (kDebugFrameSize * 10);
    QTextStream out(stdout);
    out << "line rate at 1250000 baud: " << QString::number(lineFps, 'f', 1) << " frames/s\n";
    const QPair<Fault, const char *> cases[] = {{Fault::None, "aligned                          "},
                                                {Fault::StrayBytes, "stray bytes every 100 frames     "},
                                                {Fault::CorruptFrame, "corrupt frame every 100 frames   "},
                                                {Fault::ChatterEveryThirdBroken, "chatter, every third CRC broken  "},
                                                {Fault::ChatterAtStartEveryThirdBroken, "7 at start, chatter, third broken"},
                                                {Fault::ChatterOneToThreeEveryThirdBroken, "chatter 1-3 bytes, third broken  "},
                                                {Fault::Chatter8msEveryThirdBroken, "8 ms chatter 1-3, third broken   "},
                                                {Fault::CutFirstEveryThirdBroken, "first cut, every third broken    "},
                                                {Fault::Gap60, "60 stray bytes, third broken     "},
                                                {Fault::Gap500, "500 stray bytes, third broken    "},
                                                {Fault::LongStray, "1100 stray bytes before each     "},
                                                {Fault::Gap2000, "2000 stray bytes, third broken   "}};
    for (const auto &c : cases) {
        const Run run = measure(frames, c.first);
        const double fps = run.delivered / run.seconds;
        const double usPerFrame = run.seconds * 1e6 / frames; // over the frames the line sent
        out << c.second << ": " << run.delivered << "/" << frames << " frames delivered, " << run.gaps
            << " skipped, " << QString::number(usPerFrame, 'f', 1) << " us per frame sent ("
            << QString::number(1e6 / lineFps / usPerFrame, 'f', 0) << "x the line's 8.34 ms), "
            << QString::number(fps, 'f', 0) << " frames/s\n";
    }
    return 0;
}
