/*
 * Tests the bootloader wire helpers against byte-exact data: frame encoding and its payload limit,
 * frame-number and NACK text derivation, the reply scanner fed in chunks, the timed reply reader,
 * the CRC-32 and little-endian helpers, status reply parsing and boot-mode decoding. Most cases
 * are rows in *_data tables that the matching test reads back with QFETCH. The hex helper builds
 * most expected bytes. The reader tests replace the serial port with two lambdas, one reporting
 * whether the port is open and one returning bytes after an optional sleep, so the timing is under
 * the test's control.
 */
#include "device/BootloaderFrames.h"
#include "device/LoaderReplyScanner.h"
#include "support/LatinWords.h"

#include <QElapsedTimer>
#include <QtTest>

#include <stdexcept>

namespace {

// Turns spaced hex text such as "03 00 60" into raw bytes. Spaces are stripped first so the tables
// can group bytes for reading.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Runs the call and returns the text of a std::runtime_error it throws, or "<no error>" if it
// returns normally. Other exception types are not caught and reach the test framework.
QString errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

} // namespace

// Each slot is run by QtTest. A slot with a _data partner runs once per row of that table.
class TestBootloaderFrames : public QObject
{
    Q_OBJECT
private slots:
    void encodesExactFrames_data();
    void encodesExactFrames();
    void limitsPayload();
    void derivesFrameNumbersAndNackText();
    void scansReplies_data();
    void scansReplies();
    void readerTimesOut_data();
    void readerTimesOut();
    void readerTakesReplyThatCameAsTheLimitPassed();
    void readerFindsReplyArrivingInPieces();
    void readerHuntsWithinItsLimit_data();
    void readerHuntsWithinItsLimit();
    void crc32AndLittleEndian();
    void parsesStatusReplies_data();
    void parsesStatusReplies();
    void readsBootMode_data();
    void readsBootMode();
};

// The loader frames here read as: command byte, frame number, 16-bit little-endian payload length,
// payload, then two CRC bytes. For example, FirmwareStart is 05, frame 00, length 04 00, payload
// 78 56 34 12, CRC CD EF. The jump-to-loader and status frames have another shape, and the guard
// shows up big-endian in bytes 4 and 5 (0x1234 becomes 12 34).
void TestBootloaderFrames::encodesExactFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("handshake") << encodeLoaderFrame(LoaderCmd::Handshake, 0, {}) << hex("03 00 00 00 60 00");
    QTest::newRow("jump to user") << encodeLoaderFrame(LoaderCmd::JumpToUser, 0, {}) << hex("09 00 00 00 B8 03");
    QTest::newRow("force loader") << encodeLoaderFrame(LoaderCmd::ForceLoader, 0, "ZORB")
                                  << hex("10 00 04 00 5A 4F 52 42 DD DE");
    QTest::newRow("firmware start, length little-endian")
        << encodeLoaderFrame(LoaderCmd::FirmwareStart, 0, u32LE(0x12345678))
        << hex("05 00 04 00 78 56 34 12 CD EF");
    QTest::newRow("jump to loader, default guard") << buildJumpToLoaderFrame(0x5A5A)
                                                   << hex("01 06 00 3C 5A 5A F3 5D");
    QTest::newRow("jump to loader, other guard") << buildJumpToLoaderFrame(0x1234)
                                                 << hex("01 06 00 3C 12 34 44 B1");
    QTest::newRow("status poll") << buildLoaderStatusRequest() << hex("01 42 B0 03 00 03 04 EF");
}

void TestBootloaderFrames::encodesExactFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    // Comparing spaced hex text instead of raw arrays makes a failure print readable bytes.
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));
}

void TestBootloaderFrames::limitsPayload()
{
    // 4090 payload bytes plus 6 bytes of header and CRC give exactly 4096.
    const QByteArray full = encodeLoaderFrame(LoaderCmd::FirmwareData, 7, QByteArray(4090, 'x'));
    QCOMPARE(full.size(), 4096);
    // Frame number 07, then the length 4090 = 0x0FFA stored little-endian as FA 0F.
    QCOMPARE(full.mid(1, 3), hex("07 FA 0F"));
    // One byte over the limit must throw, and the message text is compared exactly.
    QCOMPARE(errorOf([] { encodeLoaderFrame(LoaderCmd::FirmwareData, 7, QByteArray(4091, 'x')); }),
             QStringLiteral("数据帧过长：负载超过 4090 字节"));
}

void TestBootloaderFrames::derivesFrameNumbersAndNackText()
{
    // The next number is the reply's byte 1 plus one, wrapping from 0xFF to 0.
    QCOMPARE(nextLoaderFrameNo(hex("00 FF 00 00 14 30")), 0);
    QCOMPARE(nextLoaderFrameNo(hex("00 05 00 00 00 00")), 6);
    // In a NACK without payload, byte 4 is the CRC's high byte and is reported as the code.
    QCOMPARE(loaderNackText(0x06, 3, hex("80 01 00 00 24 78")),
             QStringLiteral("bootloader 拒绝命令 0x06（帧号 3，错误码 36，应答 800100002478）"));
}

void TestBootloaderFrames::scansReplies_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("leftOver");

    // An acknowledgement with an empty payload for frame 0, with CRC bytes 24 00.
    const QByteArray ack = hex("00 00 00 00 24 00");
    // Frame 5 with a 4-byte payload. badCrc differs only in its last CRC byte.
    const QByteArray crcReply = hex("00 05 04 00 78 56 34 12 F2 7A");
    QByteArray badCrc = crcReply;
    badCrc[9] = char(0x7B);
    // The third column is how many bytes the scanner still holds afterwards. A value of 0 after a
    // reply shows that trailing bytes are dropped once a reply is taken.
    QTest::newRow("plain ack") << QList<QByteArray>{ack} << ack << 0;
    QTest::newRow("noise before") << QList<QByteArray>{hex("11 22 33") + ack} << ack << 0;
    QTest::newRow("bytes behind are dropped") << QList<QByteArray>{ack + hex("00 01")} << ack << 0;
    QTest::newRow("bad frame then good one") << QList<QByteArray>{badCrc + crcReply} << crcReply << 0;
    QTest::newRow("arrives byte by byte")
        << QList<QByteArray>{hex("00"), hex("05 04"), hex("00 78 56"), hex("34 12 F2"), hex("7A")}
        << crcReply << 0;
    // Noise and the first bytes of the reply in one read: the start must survive.
    QTest::newRow("noise with a partial reply") << QList<QByteArray>{hex("11 22 33 00 05 04"),
                                                                     crcReply.mid(3)}
                                                << crcReply << 0;
    // 80 11 FF FF announces a payload of 0xFFFF bytes. The scanner must not wait for that frame
    // and should find the ack that follows.
    QTest::newRow("false start with a huge length")
        << QList<QByteArray>{hex("80 11 FF FF") + ack} << ack << 0;
    // A damaged acknowledgement right before the good one: the tail of the bad one must not be
    // taken as the start of a long frame.
    QTest::newRow("bad ack then good ack") << QList<QByteArray>{hex("00 00 00 00 24 01"), ack} << ack << 0;
    // A stray 0x00 in front of the reply to block 5 reads as a frame of 5 payload bytes.
    const QByteArray block5 = encodeLoaderFrame(kLoaderAck, 5, {});
    QTest::newRow("stray zero before a reply") << QList<QByteArray>{hex("00") + block5} << block5 << 0;
    QTest::newRow("stray zero, reply in pieces")
        << QList<QByteArray>{hex("00"), block5.left(3), block5.mid(3, 2), block5.mid(5)} << block5 << 0;
    // 80 07 40 00 announces 0x40 = 64 payload bytes, far more than arrive before the NACK frame.
    QTest::newRow("incomplete start before a NACK")
        << QList<QByteArray>{hex("80 07 40 00 11") + encodeLoaderFrame(kLoaderNack, 2, hex("03"))}
        << encodeLoaderFrame(kLoaderNack, 2, hex("03")) << 0;
    // 7 of the 10 bytes give no reply and must all stay buffered for the next read.
    QTest::newRow("incomplete stays buffered") << QList<QByteArray>{crcReply.left(7)} << QByteArray() << 7;
    // None of these bytes may be kept, so the buffer ends empty.
    QTest::newRow("noise only is cleared") << QList<QByteArray>{hex("11 22 33 44 55 66 77")}
                                           << QByteArray() << 0;
}

void TestBootloaderFrames::scansReplies()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QByteArray, expected);
    QFETCH(int, leftOver);
    LoaderReplyScanner scanner;
    QByteArray reply;
    bool found = false;
    for (const QByteArray &chunk : chunks) {
        // A reply found before the last chunk fails the row, so each case proves that the reply is
        // recognised only once its last byte has arrived.
        QVERIFY(!found);
        scanner.append(chunk);
        found = scanner.takeReply(&reply);
    }
    QCOMPARE(found, !expected.isEmpty());
    QCOMPARE(reply.toHex(' '), expected.toHex(' '));
    QCOMPARE(scanner.bufferedSize(), leftOver);
}

void TestBootloaderFrames::readerTimesOut_data()
{
    QTest::addColumn<QByteArray>("arriving");
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("message");
    const QString silent = QStringLiteral("等待 bootloader 应答超时");
    const QString garbled = QStringLiteral("bootloader 应答不完整或 CRC 错误");
    QTest::newRow("silence") << QByteArray() << true << silent;
    // Two stray bytes still count as silence, while three (next row) count as a broken reply.
    QTest::newRow("two bytes") << hex("00 00") << true << silent;
    QTest::newRow("partial reply") << hex("00 00 00") << true << garbled;
    QTest::newRow("bad crc") << hex("00 00 00 00 24 01") << true << garbled;
    // A complete ack is pending, but a port reported closed yields the silence message, so the
    // reader never takes those bytes.
    QTest::newRow("closed port") << hex("00 00 00 00 24 00") << false << silent;
}

void TestBootloaderFrames::readerTimesOut()
{
    QFETCH(QByteArray, arriving);
    QFETCH(bool, open);
    QFETCH(QString, message);
    QByteArray pending = arriving;
    // Stands in for a port read. It hands over everything pending at once, and it sleeps for the
    // offered wait only when there is nothing to give, as an idle port would.
    auto readSome = [&](int waitMs) {
        if (pending.isEmpty())
            QThread::msleep(quint32(waitMs));
        QByteArray out = pending;
        pending.clear();
        return out;
    };
    QElapsedTimer timer;
    timer.start();
    // The limit is 30 ms. The 10-second bound below catches a reader that keeps looping instead of
    // giving up.
    const QString error = errorOf([&] { readLoaderReplyFrom([&] { return open; }, readSome, 30); });
    QCOMPARE(error, message);
    // latinWords must return nothing for the message text.
    QVERIFY2(latinWords(error).isEmpty(), qPrintable(error));
    QVERIFY(timer.elapsed() < 10000);
}

// The reader's thread may be kept off the processor past the limit while the reply arrives: a
// reply that is there when the limit has passed still counts.
void TestBootloaderFrames::readerTakesReplyThatCameAsTheLimitPassed()
{
    const QByteArray reply = hex("00 05 04 00 78 56 34 12 F2 7A");
    bool late = true;
    auto readSome = [&](int) {
        if (late) {
            late = false;
            // The first read returns nothing only after the 30 ms limit has passed. The expected
            // result shows that the reader still reads once more and accepts the reply.
            QThread::msleep(60); // past the 30 ms limit
            return QByteArray();
        }
        return reply;
    };
    QCOMPARE(readLoaderReplyFrom([] { return true; }, readSome, 30), reply);
}

void TestBootloaderFrames::readerFindsReplyArrivingInPieces()
{
    const QByteArray reply = hex("00 05 04 00 78 56 34 12 F2 7A");
    // Noise, the first four reply bytes, an empty read, then the rest. The reader must keep the
    // partial reply across the empty read.
    QList<QByteArray> pieces{hex("AA BB"), reply.left(4), QByteArray(), reply.mid(4)};
    auto readSome = [&](int) { return pieces.isEmpty() ? QByteArray() : pieces.takeFirst(); };
    QCOMPARE(readLoaderReplyFrom([] { return true; }, readSome, 5000), reply);
}

// Noisy, truncated and corrupted streams in front of a good reply: the reply is found before the
// limit runs out (a false start must not hold it back until then).
void TestBootloaderFrames::readerHuntsWithinItsLimit_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray ack = hex("00 00 00 00 24 00");
    // Frame 9 with a 4-byte payload. flipped toggles bit 6 of the first payload byte, so its CRC
    // no longer matches.
    const QByteArray crcReply = encodeLoaderFrame(kLoaderAck, 9, u32LE(0x12345678));
    const QByteArray blockReply = encodeLoaderFrame(kLoaderAck, 0xFF, {});
    QByteArray flipped = crcReply;
    flipped[4] = char(flipped.at(4) ^ 0x40);

    QTest::newRow("bad ack, then the ack") << QList<QByteArray>{hex("00 00 00 00 24 01"), ack} << ack;
    // The stray 00 followed by 00 FF reads as a header with length 0x00FF = 255.
    QTest::newRow("stray zero before block 255") << QList<QByteArray>{hex("00"), blockReply} << blockReply;
    // 80 then 00 09 04 reads as frame 0 with length 0x0409 = 1033 bytes.
    QTest::newRow("stray NACK byte before the CRC reply") << QList<QByteArray>{hex("80") + crcReply} << crcReply;
    QTest::newRow("truncated reply, then a whole one")
        << QList<QByteArray>{crcReply.left(7), crcReply} << crcReply;
    QTest::newRow("corrupted payload, then the reply") << QList<QByteArray>{flipped + crcReply} << crcReply;
    QTest::newRow("noise full of zeros") << QList<QByteArray>{hex("00 11 00 00 00 03 80 00"), ack} << ack;
    // 00 01 F0 0F announces 0x0FF0 = 4080 payload bytes, but only two follow before the real
    // reply.
    QTest::newRow("header of a long frame, then the reply")
        << QList<QByteArray>{hex("00 01 F0 0F 55 AA"), blockReply} << blockReply;
}

void TestBootloaderFrames::readerHuntsWithinItsLimit()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QByteArray, reply);
    auto readSome = [&](int waitMs) {
        if (chunks.isEmpty()) {
            QThread::msleep(quint32(waitMs));
            return QByteArray();
        }
        return chunks.takeFirst();
    };
    QByteArray got;
    // The 3000 ms limit leaves room to hunt. Any error text, including a timeout, fails the row.
    const QString error = errorOf([&] { got = readLoaderReplyFrom([] { return true; }, readSome, 3000); });
    QCOMPARE(error, QStringLiteral("<no error>"));
    QCOMPARE(got.toHex(' '), reply.toHex(' '));
}

void TestBootloaderFrames::crc32AndLittleEndian()
{
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    QCOMPARE(crc32Ieee("123456789"), 0xCBF43926u);
    QCOMPARE(crc32Ieee(QByteArray()), 0u);
    QByteArray bytes = hex("AA");
    // Storing at offset 2 into a 1-byte array grows it and leaves the skipped byte at index 1 as
    // 00.
    storeU32LE(bytes, 2, 0x43524332);
    QCOMPARE(bytes, hex("AA 00 32 43 52 43"));
    QCOMPARE(readU32LE(bytes, 2), 0x43524332u);
    QCOMPARE(u32LE(0x87654321), hex("21 43 65 87"));
}

void TestBootloaderFrames::parsesStatusReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("error");
    // Status replies are 11 bytes starting 01 42 06 00. The states 1 and 2 appear as 01 00 and 02
    // 00 right after that header.
    QTest::newRow("user program") << hex("01 42 06 00 01 00 02 00 03 38 88") << 1 << QString();
    QTest::newRow("still in loader") << hex("01 42 06 00 02 00 02 00 03 7C 88") << 2 << QString();
    // Five bytes are too short. The message reports the count received.
    QTest::newRow("short") << hex("01 42 06 00 01") << -1 << "loader 状态查询超时（收到 5 字节）";
    QTest::newRow("crc") << hex("01 42 06 00 01 00 02 00 03 38 89") << -1
                         << "loader 状态应答 CRC 错误：0142060001000200033889";
    // Only byte 1 differs (43 instead of 42). The message quotes the first three bytes.
    QTest::newRow("header") << hex("01 43 06 00 01 00 02 00 03 F9 44") << -1 << "loader 状态应答帧头错误：014306";
}

void TestBootloaderFrames::parsesStatusReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, state);
    QFETCH(QString, error);
    // 0xFFFF is a sentinel. It is checked only on success, where it must be replaced by the parsed
    // state.
    quint16 got = 0xFFFF;
    QString text;
    QCOMPARE(parseLoaderStatusReply(reply, &got, &text), state >= 0);
    // On success the error text must stay empty.
    QCOMPARE(text, error);
    QVERIFY2(latinWords(text).isEmpty(), qPrintable(text));
    if (state >= 0)
        QCOMPARE(int(got), state);
}

void TestBootloaderFrames::readsBootMode_data()
{
    QTest::addColumn<quint8>("modeByte");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reason");
    // The rows take both ends of 0x10–0x1F as loader and of 0x00–0x0F as user. Other values give
    // unknown with a reason that names the byte.
    QTest::newRow("0x10") << quint8(0x10) << "loader" << QString();
    QTest::newRow("0x1F") << quint8(0x1F) << "loader" << QString();
    QTest::newRow("0x00") << quint8(0x00) << "user" << QString();
    QTest::newRow("0x0F") << quint8(0x0F) << "user" << QString();
    QTest::newRow("0x25") << quint8(0x25) << "unknown" << "未知模式字节：0x25";
    QTest::newRow("0xAB") << quint8(0xAB) << "unknown" << "未知模式字节：0xAB";
}

void TestBootloaderFrames::readsBootMode()
{
    QFETCH(quint8, modeByte);
    QFETCH(QString, mode);
    QFETCH(QString, reason);
    // gotReason starts as "stale", so the empty expected reason proves the function clears it on a
    // known mode.
    QString gotMode, gotReason = QStringLiteral("stale");
    // The input is 31, the mode byte, then 01 02, so the mode byte sits at index 1.
    bootModeFromShortVersion(QByteArray(1, char(0x31)) + char(modeByte) + hex("01 02"), &gotMode, &gotReason);
    QCOMPARE(gotMode, mode);
    QCOMPARE(gotReason, reason);
}

QTEST_GUILESS_MAIN(TestBootloaderFrames)
#include "tst_BootloaderFrames.moc"
