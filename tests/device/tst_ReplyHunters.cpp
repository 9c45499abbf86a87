// The hunters of the debug-frame reply and of the stream-start answer, fed from memory: the same
// bytes give the same verdict however the line cuts them into pieces.
#include "common/Crc16.h"
#include "device/DebugFrameCodec.h"
#include "device/DebugReplyHunter.h"
#include "device/StreamStartAckHunter.h"

#include <QtTest>

namespace {

// Turns a hex text into its bytes, so the rows below can spell frames as readable digits.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Builds a debug frame whose fields and waveform all depend on `seed`. Sample i is (i*13 + seed) %
// 4096, so with seed 1 the samples run 1, 14, 27, …, and every value stays within 0..4095.
DebugFrameInfo sampleFrame(int seed)
{
    DebugFrameInfo f;
    f.xc = 10.5 + seed;
    f.pos_lut = 1000 + seed;
    f.waveform.resize(kDebugWaveformSamples);
    for (int i = 0; i < kDebugWaveformSamples; ++i)
        f.waveform[i] = (i * 13 + seed) % 4096;
    return f;
}

// The ways of cutting `bytes` into pieces: whole, one byte at a time, and in two at every point.
QVector<QVector<QByteArray>> cuts(const QByteArray &bytes)
{
    // The whole input always comes first, and the byte-by-byte split second, so even an empty
    // input gives two cuts: one empty piece, and no pieces at all.
    QVector<QVector<QByteArray>> all;
    all.append(QVector<QByteArray>{bytes});
    QVector<QByteArray> single;
    for (char c : bytes)
        single.append(QByteArray(1, c));
    all.append(single);
    // The step is size/40, at least 1, which keeps the two-piece cuts to about forty. For 100
    // bytes the step is 2, giving cuts at 1, 3, …, 99 (fifty of them); inputs under 40 bytes are
    // cut at every point.
    for (int at = 1; at < bytes.size(); at += qMax(1, bytes.size() / 40))
        all.append(QVector<QByteArray>{bytes.left(at), bytes.mid(at)});
    return all;
}

// Feeds the pieces and returns the verdict: "ok", the failure text, or "" when nothing was found
// ("timeout: " + the text judged at the end).
QString ackVerdict(const QVector<QByteArray> &pieces)
{
    // A fresh hunter per call, so no bytes from an earlier cut can leak into this verdict.
    StreamStartAckHunter hunter;
    for (const QByteArray &piece : pieces) {
        hunter.append(piece);
        bool accepted = false;
        QString failure;
        // The first piece that lets take() decide ends the feed, and later pieces are never
        // appended.
        if (hunter.take(&accepted, &failure))
            return accepted ? QStringLiteral("ok") : failure;
    }
    return QStringLiteral("timeout: ") + hunter.verdictAtTimeout();
}

} // namespace

class tst_ReplyHunters : public QObject
{
    Q_OBJECT

private slots:
    void debugReply_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("frameAt"); // -1: no frame
        // `damaged` flips one bit at offset 500, so these rows assume a frame longer than 500
        // bytes.
        const QByteArray good = encodeDebugFrame(sampleFrame(1));
        QByteArray damaged = good;
        damaged[500] = char(damaged.at(500) ^ 0x10);
        QTest::newRow("frame alone") << good << 0;
        // frameAt is where the frame begins in `bytes`: here after the two stray bytes.
        QTest::newRow("two stray bytes") << hex("A55A") + good << 2;
        QTest::newRow("many stray bytes") << QByteArray(700, char(0xFF)) + good << 700;
        QTest::newRow("stray bytes, frame, more bytes") << hex("00") + good + hex("0102") << 1;
        QTest::newRow("damaged frame") << hex("A55A") + damaged << -1;
        // One byte short of a whole frame, so no frame can be found.
        QTest::newRow("too short") << good.left(kDebugFrameSize - 1) << -1;
    }
    void debugReply()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, frameAt);
        for (const QVector<QByteArray> &pieces : cuts(bytes)) {
            // Fresh per cut, so each way of cutting is judged on its own.
            DebugReplyHunter hunter;
            QByteArray frame;
            bool found = false;
            for (const QByteArray &piece : pieces) {
                hunter.append(piece);
                // Stops at the first frame taken; bytes after it, as in the "more bytes" row, are
                // never fed.
                if ((found = hunter.take(&frame)))
                    break;
            }
            QCOMPARE(found, frameAt >= 0);
            if (found) {
                // The frame handed out is exactly the frame's bytes at frameAt, and it must pass
                // its CRC check.
                QCOMPARE(frame, bytes.mid(frameAt, kDebugFrameSize));
                QVERIFY(checkCrc16(frame));
            } else {
                // When nothing is found, the hunter must still hold every byte fed, in order,
                // whatever the cut.
                QCOMPARE(hunter.received(), bytes);
            }
        }
    }

    void streamStartAnswer_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("verdict");
        // The acknowledgement with its CRC appended; the rows below build on it.
        const QByteArray ack = appendCrc16(hex("0142B0200064"));
        QTest::newRow("acknowledgement") << ack << "ok";
        // No CRC is appended here, yet the expected verdict is still "ok", so acceptance is
        // expected from the leading bytes alone.
        QTest::newRow("any tail") << hex("0142B020DEADBEEF") << "ok";
        QTest::newRow("stray bytes first") << hex("FF00A5") + ack << "ok";
        // Partial starts before the real answer must not stop the hunt.
        QTest::newRow("false starts first") << hex("01420142C2") + ack << "ok";
        QTest::newRow("exception after stray bytes") << hex("55") + appendCrc16(hex("01C203"))
                                                     << "0xB020 设备返回异常: 非法数据值";
        QTest::newRow("another sub-command") << hex("00") + appendCrc16(hex("0142B0210000")) << "0xB020 应答帧不匹配";
        // With a bad CRC the exception is never taken; at the timeout it still counts as no
        // answer.
        QTest::newRow("exception with a bad CRC") << hex("01C2030000") << "timeout: 0xB020 应答超时";
        QTest::newRow("unknown frame, judged as it stands")
            << appendCrc16(hex("010300000002")) << "timeout: 0xB020 应答帧不匹配";
        QTest::newRow("long exception, judged as it stands")
            << hex("01C204000000AABB") << "timeout: 0xB020 设备返回异常: 设备故障";
        QTest::newRow("short") << hex("0142B020") << "timeout: 0xB020 应答超时";
        QTest::newRow("nothing") << QByteArray() << "timeout: 0xB020 应答超时";
    }
    void streamStartAnswer()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, verdict);
        for (const QVector<QByteArray> &pieces : cuts(bytes))
            QCOMPARE(ackVerdict(pieces), verdict);
    }
};

QTEST_GUILESS_MAIN(tst_ReplyHunters)
#include "tst_ReplyHunters.moc"
