// How many push frames per second the thickness link's receive parser turns into readings, fed
// from memory in 4 KiB reads: a clean stream of 12-byte frames (format 3), the same with 4 stray
// bytes after every frame, and with every tenth frame's CRC broken (the parser then steps through
// the frame byte by byte). A sensor at a 333 µs period sends about 3003 frames per second.
//
//   build/bench/bench_tglink_parser [frames]
#include "common/Crc16.h"
#include "gauge/ThicknessSensorLink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <atomic>

namespace {

class ParserBench : public ThicknessSensorLink
{
public:
    ParserBench() : ThicknessSensorLink(QStringLiteral("bench")) {}
    // Feeds the whole stream on the link thread; returns readings delivered and seconds taken.
    QPair<qint64, double> run(const QByteArray &stream)
    {
        std::atomic<qint64> count {0};
        setReadingCallback([&](ThicknessSensorLink *, const TgReading &) { ++count; });
        double seconds = 0;
        waitResult(postTask([&] {
            currentMode = ActiveUpload;
            pushFormat = 3;
            rxBuffer.clear();
            QElapsedTimer t;
            t.start();
            for (int pos = 0; pos < stream.size(); pos += 4096) {
                rxBuffer.append(stream.constData() + pos, qMin(4096, stream.size() - pos));
                processRx();
            }
            seconds = t.nsecsElapsed() / 1e9;
            return BoolResult::success();
        }));
        setReadingCallback(ReadingCallback());
        return {count.load(), seconds};
    }
};

QByteArray frame(int n, bool broken)
{
    QByteArray b;
    b.append(char(1)).append(char(0x42)).append(char(n >> 8)).append(char(n));
    b.append(char(n >> 3)).append(char(n >> 11));
    b.append(char(0x00)).append(char(0x13)).append(char(0x88)).append(char(0x10));
    b = appendCrc16(b);
    if (broken)
        b[11] = char(b.at(11) ^ 0xFF);
    return b;
}

QByteArray stream(int frames, const QByteArray &noise, int brokenEvery)
{
    QByteArray s;
    s.reserve(frames * (12 + noise.size()));
    for (int i = 0; i < frames; ++i) {
        s += frame(i, brokenEvery > 0 && i % brokenEvery == 0);
        s += noise;
    }
    return s;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? qMax(1000, QByteArray(argv[1]).toInt()) : 300000;
    QTextStream out(stdout);
    ParserBench bench;
    const struct
    {
        const char *name;
        QByteArray data;
    } cases[] = {
        {"clean", stream(frames, QByteArray(), 0)},
        {"4 stray bytes per frame", stream(frames, QByteArray::fromHex("00FF0142"), 0)},
        {"every 10th CRC broken", stream(frames, QByteArray(), 10)},
    };
    for (const auto &c : cases) {
        const QPair<qint64, double> r = bench.run(c.data);
        out << QStringLiteral("%1: %2 readings of %3 frames, %4 frames/s, %5 MB/s\n")
                   .arg(QLatin1String(c.name))
                   .arg(r.first)
                   .arg(frames)
                   .arg(frames / r.second, 0, 'f', 0)
                   .arg(c.data.size() / r.second / 1e6, 0, 'f', 1);
    }
    return 0;
}
