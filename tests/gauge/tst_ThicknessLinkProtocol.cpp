// The thickness link's frames, frame parsers and receive parser, without a serial line.
#include "LinkTestUtil.h"

#include "common/Crc16.h"
#include "gauge/TgLinkFrames.h"
#include "gauge/ThicknessSensorLink.h"

#include <QDateTime>
#include <QtTest>

using namespace tglink;

namespace {
// Turns hex text into raw bytes, so every frame in the tables can be read byte by byte against the
// protocol layout.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Appends a CRC16 with appendCrc16 so the parsers see a correct checksum. Rows that need a bad
// checksum flip a bit in the result afterwards.
QByteArray withCrc(const char *text)
{
    return appendCrc16(hex(text));
}

// Builds an active-upload frame: address 0x01 and function 0x42, an optional big-endian frame
// number (format bit 0), an optional big-endian device time (format bit 1), a 24-bit big-endian
// raw value, a status byte and the CRC. The size is 2 + 3 + 1 + 2 = 8 bytes plus 2 for each
// optional field, giving 8, 10, 10 and 12. These match pushFrameLength.
QByteArray makePush(quint8 format, quint16 frame, quint16 time, quint32 raw24, quint8 status)
{
    QByteArray b = hex("0142");
    if (format & 1)
        b.append(char(frame >> 8)).append(char(frame));
    if (format & 2)
        b.append(char(time >> 8)).append(char(time));
    // Only the low 24 bits of raw24 are written. For example, 0x001388 becomes 00 13 88, and the
    // char casts keep just the low byte of each shift.
    b.append(char(raw24 >> 16)).append(char(raw24 >> 8)).append(char(raw24)).append(char(status));
    return appendCrc16(b);
}
} // namespace

// Data-driven QtTest cases for the thickness link. Each *_data slot fills a table and its partner
// slot runs once per row. No serial port is involved, because the stream tests push bytes straight
// into a LinkProbe.
class tst_ThicknessLinkProtocol : public QObject
{
    Q_OBJECT

private slots:
    void requestFrames_data();
    void requestFrames();
    void stopBurstLength_data();
    void stopBurstLength();
    void codeTexts();
    void pollReply_data();
    void pollReply();
    void snapshot_data();
    void snapshot();
    void pushFrame_data();
    void pushFrame();
    void parsersRejectMismatches_data();
    void parsersRejectMismatches();
    void parserResynchronisesOnNoiseAndSplitFrames();
    void parserAcceptsOnlyTheModesFrames();
    void parserEchoesRegistersAndExceptions();
    void splitStopAcknowledgement_data();
    void splitStopAcknowledgement();
    void nowUsIsWallClockAndMonotonic();
};

// The expected bytes include the trailing CRC, so each row checks the field layout and the
// checksum together.
void tst_ThicknessLinkProtocol::requestFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");
    // A register read is laid out as address, function 0x03, a 16-bit register and a count of 1.
    // The snapshot read below uses the same shape with register 0x0026 and a count of 5.
    QTest::newRow("read reg 8") << readRegisterRequest(1, kRegSamplePeriod) << hex("01030008000105C8");
    QTest::newRow("read reg 38 at address 7") << readRegisterRequest(7, kRegSnapshot) << hex("07030026000165A7");
    // Register writes use function 0x06. Here register 0x0019 takes the value 0xA300, and in the
    // next row the divider 10 lands in the high byte of 0x0A00, written to register 0x0026.
    QTest::newRow("role master") << writeSyncRoleRequest(1, kRoleMaster) << hex("01060019A30020FD");
    QTest::newRow("latch divider 10 at address 5") << writeLatchDividerRequest(5, 10) << hex("050600260A006F25");
    QTest::newRow("poll") << pollRequest(1) << hex("0142B00100028F04");
    QTest::newRow("snapshot read") << snapshotRequest(1) << hex("0103002600056402");
    // Format 7 is sent as 03 and the two other arguments follow as 0x64 (100) and 05. Header,
    // sub-function, three bytes and CRC make 9 bytes in all.
    QTest::newRow("start upload, 9 bytes, format masked to 2 bits")
        << startUploadRequest(1, 7, 100, 5) << hex("0142B0100364055B3B");
    QTest::newRow("stop upload") << stopUploadRequest(1) << hex("0142B01100000F00");
}

void tst_ThicknessLinkProtocol::requestFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    // Comparing the spaced hex strings makes a failure show which byte differs. checkCrc then
    // confirms that the built frame's own checksum verifies.
    QCOMPARE(frame.toHex(' '), expected.toHex(' '));
    QVERIFY(checkCrc(frame));
}

// Length is baud / 10 with a floor of 2. So 9600 gives 960 and 115200 gives 11520, while 10 (1
// byte), 20 and 0 all give 2.
void tst_ThicknessLinkProtocol::stopBurstLength_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("length");
    QTest::newRow("9600") << 9600 << 960;
    QTest::newRow("115200") << 115200 << 11520;
    QTest::newRow("10") << 10 << 2;
    QTest::newRow("20") << 20 << 2;
    QTest::newRow("0") << 0 << 2;
}

void tst_ThicknessLinkProtocol::stopBurstLength()
{
    QFETCH(int, baud);
    QFETCH(int, length);
    const QByteArray burst = stopBurst(baud);
    QCOMPARE(burst.size(), length);
    // Every byte of the burst must be 0xAA, not just the count.
    QCOMPARE(burst.count(char(0xAA)), length);
}

// Only 0xA300 and 0xA301 have their own role texts; 0xA302 and the unrelated 0x0001 both fall to
// the third text. Sample-period codes 0 to 4 map to fixed periods and any other code is shown as
// "未知(n)". Push length is 8 plus 2 per set format bit.
void tst_ThicknessLinkProtocol::codeTexts()
{
    QCOMPARE(ThicknessSensorLink::syncRoleText(0xA300), QStringLiteral("主机"));
    QCOMPARE(ThicknessSensorLink::syncRoleText(0xA301), QStringLiteral("从机"));
    QCOMPARE(ThicknessSensorLink::syncRoleText(0xA302), QStringLiteral("关闭"));
    QCOMPARE(ThicknessSensorLink::syncRoleText(0x0001), QStringLiteral("关闭"));
    const QStringList periods {"333μs", "500μs", "1000μs", "2000μs", "3333μs", "未知(5)"};
    for (int code = 0; code < periods.size(); ++code)
        QCOMPARE(ThicknessSensorLink::samplePeriodText(quint8(code)), periods.at(code));
    QCOMPARE(ThicknessSensorLink::samplePeriodText(200), QStringLiteral("未知(200)"));
    QCOMPARE(ThicknessSensorLink::pushFrameLength(0), 8);
    QCOMPARE(ThicknessSensorLink::pushFrameLength(1), 10);
    QCOMPARE(ThicknessSensorLink::pushFrameLength(2), 10);
    QCOMPARE(ThicknessSensorLink::pushFrameLength(3), 12);
}

// A poll reply is 01 42 04 followed by a signed 32-bit value in thousandths. 0x000004D2 = 1234
// gives 1.234 and 0xFFFFFC18 = -1000 gives -1.0, while 0x7FFFFFFF is the invalid marker, which
// yields value 0 and an error text.
void tst_ThicknessLinkProtocol::pollReply_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("1.234 mm") << withCrc("014204000004D2") << true << 1.234 << QString();
    QTest::newRow("negative") << withCrc("014204FFFFFC18") << true << -1.0 << QString();
    QTest::newRow("invalid marker") << withCrc("0142047FFFFFFF") << false << 0.0 << QStringLiteral("设备未给出有效测量值");
}

void tst_ThicknessLinkProtocol::pollReply()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QFETCH(double, value);
    QFETCH(QString, error);
    // Taken before parsing so the reading's timestamp can be bracketed by two nowUs calls; the
    // parser stamps the reading when it parses it.
    const qint64 before = ThicknessSensorLink::nowUs();
    TgReading r;
    // Length 9 is 7 body bytes plus CRC, and 1 is the expected address. The parser returns true
    // even for the invalid marker: true means the frame was accepted, and r.valid carries the
    // measurement state.
    QVERIFY(ThicknessSensorLink::parsePollReply(frame, 9, 1, &r));
    QCOMPARE(r.valid, valid);
    QCOMPARE(r.value, value);
    QCOMPARE(r.error, error);
    QVERIFY(r.timestampUs >= before && r.timestampUs <= ThicknessSensorLink::nowUs());
    // A poll reply carries no frame number, sync state or device time, and status stays 0.
    QVERIFY(!r.hasFrameNo && !r.hasSync && !r.hasDeviceTime);
    QCOMPARE(int(r.status), 0);
}

// The snapshot body after 01 03 0A is 10 bytes. Reading the rows against their expectations, the
// flags byte holds the role in bits 0 and 1, aligned in bit 2, lost in bit 3 and device-valid in
// bit 4. For example, 0x1D is role 1, aligned and lost, and 0x05 lacks bit 4.
void tst_ThicknessLinkProtocol::snapshot_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("aligned");
    QTest::addColumn<bool>("lost");
    QTest::addColumn<QString>("error");
    // divider 0x14, flags, frame 200, value 5.000 mm
    QTest::newRow("master, not aligned, valid")
        << withCrc("01030A1411000000C800001388") << true << 5.0 << 1 << false << false << QStringLiteral("同步未对齐");
    QTest::newRow("slave, aligned, valid")
        << withCrc("01030A1416000000C800001388") << true << 5.0 << 2 << true << false << QString();
    QTest::newRow("aligned but lost")
        << withCrc("01030A141D000000C800001388") << true << 5.0 << 1 << true << true << QStringLiteral("同步丢失");
    QTest::newRow("device flag clear")
        << withCrc("01030A1405000000C800001388") << false << 0.0 << 1 << true << false << QStringLiteral("设备快照无效");
    QTest::newRow("invalid marker")
        << withCrc("01030A1417000000C87FFFFFFF") << false << 0.0 << 3 << true << false << QStringLiteral("设备快照无效");
}

void tst_ThicknessLinkProtocol::snapshot()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QFETCH(double, value);
    QFETCH(int, role);
    QFETCH(bool, aligned);
    QFETCH(bool, lost);
    QFETCH(QString, error);
    TgReading r;
    // Length 15 is 3 header bytes, 10 data bytes and 2 CRC bytes.
    QVERIFY(ThicknessSensorLink::parseSnapshot(frame, 15, 1, &r));
    QCOMPARE(r.valid, valid);
    QCOMPARE(r.value, value);
    QCOMPARE(int(r.syncRole), role);
    QCOMPARE(r.aligned, aligned);
    QCOMPARE(r.syncLost, lost);
    QCOMPARE(r.error, error);
    // Frame number 0x000000C8 = 200 and divider 0x14 are decoded in every row, even when the value
    // is invalid.
    QVERIFY(r.hasSync && r.hasFrameNo);
    QCOMPARE(r.frameNo, quint32(200));
    QCOMPARE(int(r.latchDivider), 0x14);
    QVERIFY(!r.hasDeviceTime);
}

// Going by the rows, status bit 4 marks a valid value and bits 5 to 7 give the ERR code. 0x40 >> 5
// = 2, 0x6F gives 3 and 0xE0 gives 7; 0x00 still fails as ERR 0 because bit 4 is clear.
void tst_ThicknessLinkProtocol::pushFrame_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("format 0, 8 bytes") << 0 << makePush(0, 0, 0, 0x001388, 0x10) << true << 5.0 << QString();
    QTest::newRow("format 1, frame only") << 1 << makePush(1, 0xBEEF, 0, 0x001388, 0x1F) << true << 5.0 << QString();
    QTest::newRow("format 2, time only") << 2 << makePush(2, 0, 0x1234, 0x001388, 0x10) << true << 5.0 << QString();
    // The 24-bit raw value is sign-extended. 0xFFFFFF is -1, giving -0.001, and 0x800000 is
    // -8388608, giving -8388.608.
    QTest::newRow("format 3, -1 raw") << 3 << makePush(3, 7, 9, 0xFFFFFF, 0x10) << true << -0.001 << QString();
    QTest::newRow("most negative") << 3 << makePush(3, 7, 9, 0x800000, 0x10) << true << -8388.608 << QString();
    QTest::newRow("out of range") << 3 << makePush(3, 7, 9, 0x001388, 0x40) << false << 0.0
                                  << QStringLiteral("设备超出量程（ERR 2）");
    QTest::newRow("no signal") << 3 << makePush(3, 7, 9, 0x001388, 0x20) << false << 0.0
                               << QStringLiteral("设备无信号（ERR 1）");
    QTest::newRow("calibration") << 3 << makePush(3, 7, 9, 0x001388, 0x6F) << false << 0.0
                                 << QStringLiteral("设备算法或标定错误（ERR 3）");
    QTest::newRow("other code") << 3 << makePush(3, 7, 9, 0x001388, 0xE0) << false << 0.0
                                << QStringLiteral("设备测量无效（ERR 7）");
    QTest::newRow("code 0, bit 4 clear") << 0 << makePush(0, 0, 0, 0x001388, 0x00) << false << 0.0
                                         << QStringLiteral("设备测量无效（ERR 0）");
}

void tst_ThicknessLinkProtocol::pushFrame()
{
    QFETCH(int, format);
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QFETCH(double, value);
    QFETCH(QString, error);
    // Guards the helper itself: a built frame must have exactly the size the link expects for that
    // format.
    QCOMPARE(frame.size(), ThicknessSensorLink::pushFrameLength(quint8(format)));
    TgReading r;
    QVERIFY(ThicknessSensorLink::parsePushFrame(frame, frame.size(), 1, quint8(format), &r));
    QCOMPARE(r.valid, valid);
    QCOMPARE(r.value, value);
    QCOMPARE(r.error, error);
    // The status byte is third from the end, just before the two CRC bytes, and is kept raw even
    // when the reading is invalid.
    QCOMPARE(r.status, quint8(frame.at(frame.size() - 3)));
    QCOMPARE(r.hasFrameNo, bool(format & 1));
    QCOMPARE(r.hasDeviceTime, bool(format & 2));
    if (format & 1)
        QCOMPARE(r.frameNo, format == 1 ? quint32(0xBEEF) : quint32(7));
    if (format & 2)
        QCOMPARE(r.deviceTime, format == 2 ? quint16(0x1234) : quint16(9));
    QVERIFY(!r.hasSync);
}

void tst_ThicknessLinkProtocol::parsersRejectMismatches_data()
{
    QTest::addColumn<int>("kind"); // 0 poll, 1 snapshot, 2 push (format 3)
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("length");
    // Each row must make its parser return false; kind picks the parser and length is the length
    // argument handed to it.
    QByteArray badCrc = withCrc("014204000004D2");
    // Byte 8 is the last CRC byte of this 9-byte reply, so the checksum no longer matches.
    badCrc[8] = char(badCrc.at(8) ^ 1);
    QTest::newRow("poll, bad CRC") << 0 << badCrc << 9;
    QTest::newRow("poll, other address") << 0 << withCrc("024204000004D2") << 9;
    QTest::newRow("poll, wrong byte count") << 0 << withCrc("014205000004D2") << 9;
    // The frame is intact but the length argument does not fit a poll reply.
    QTest::newRow("poll, wrong length") << 0 << withCrc("014204000004D2") << 8;
    QTest::newRow("snapshot, wrong byte count") << 1 << withCrc("01030B1411000000C800001388") << 15;
    // Only 13 bytes exist while 15 are claimed.
    QTest::newRow("snapshot, short buffer") << 1 << withCrc("01030A1411000000C8000013") << 15;
    // A correct 10-byte format-1 frame is offered to a parser set for format 3.
    QTest::newRow("push, length of another format") << 2 << makePush(1, 1, 0, 5, 0x10) << 10;
    // Right size for format 3, but the function byte is 0x03 instead of 0x42.
    QTest::newRow("push, function 0x03") << 2 << appendCrc16(hex("0103000100020000050010")) << 12;
}

void tst_ThicknessLinkProtocol::parsersRejectMismatches()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, frame);
    QFETCH(int, length);
    TgReading r;
    // A sentinel error text: a rejected frame must leave the reading completely untouched.
    r.error = QStringLiteral("untouched");
    bool ok = true;
    if (kind == 0)
        ok = ThicknessSensorLink::parsePollReply(frame, length, 1, &r);
    else if (kind == 1)
        ok = ThicknessSensorLink::parseSnapshot(frame, length, 1, &r);
    else
        ok = ThicknessSensorLink::parsePushFrame(frame, length, 1, 3, &r);
    QVERIFY(!ok);
    QCOMPARE(r.error, QStringLiteral("untouched"));
}

void tst_ThicknessLinkProtocol::parserResynchronisesOnNoiseAndSplitFrames()
{
    LinkProbe link;
    LinkRecorder rec(&link);
    const QByteArray a = makePush(3, 100, 1, 0x001388, 0x10);
    const QByteArray b = makePush(3, 101, 2, 0x0013EC, 0x10);
    QByteArray broken = makePush(3, 102, 3, 0x001388, 0x10);
    // Byte 11 is the last CRC byte of a 12-byte push frame, so this frame fails its checksum.
    broken[11] = char(broken.at(11) ^ 0x55);
    // A well-formed format-3-sized frame for address 0x02, which the link must skip.
    const QByteArray otherStation = appendCrc16(hex("0242006600030013881000"));
    // Noise (including bytes equal to the address and function), a frame of another station and
    // a frame with a bad CRC before two good frames; the second good frame arrives in three pieces.
    const QByteArray stream = hex("AA0142FF01") + otherStation + broken + a + b;
    // Frame b is 12 bytes. cut1 splits it after 3 bytes and cut2 after 8, so a is complete after
    // the first piece while b is still partial.
    const int cut1 = stream.size() - 9;
    const int cut2 = stream.size() - 4;
    link.feed(stream.left(cut1), ThicknessSensorLink::ActiveUpload, 3);
    QCOMPARE(rec.readings().size(), 1);
    link.feed(stream.mid(cut1, cut2 - cut1), ThicknessSensorLink::ActiveUpload, 3);
    QCOMPARE(rec.readings().size(), 1);
    // The unfinished part of b stays buffered across feeds instead of being dropped.
    QVERIFY(link.buffered() > 0);
    link.feed(stream.mid(cut2), ThicknessSensorLink::ActiveUpload, 3);
    const QVector<TgReading> got = rec.readings();
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].frameNo, quint32(100));
    QCOMPARE(got[0].value, 5.0);
    QCOMPARE(got[1].frameNo, quint32(101));
    // 0x0013EC = 5100 gives 5.1.
    QCOMPARE(got[1].value, 5.1);
    QVERIFY(got[1].timestampUs >= got[0].timestampUs);
    QCOMPARE(link.buffered(), 0);
    QVERIFY(rec.statuses().isEmpty()); // resynchronising is silent
}

void tst_ThicknessLinkProtocol::parserAcceptsOnlyTheModesFrames()
{
    LinkProbe link;
    LinkRecorder rec(&link);
    const QByteArray poll = withCrc("014204000004D2");
    const QByteArray snap = withCrc("01030A1416000000C800001388");
    const QByteArray push0 = makePush(0, 0, 0, 0x001388, 0x10);

    // In Polling mode a snapshot and a push frame yield no reading. Only the poll reply that
    // follows counts.
    link.feed(snap + push0, ThicknessSensorLink::Polling);
    QCOMPARE(rec.readings().size(), 0);
    link.feed(poll, ThicknessSensorLink::Polling);
    QCOMPARE(rec.readings().size(), 1);
    QCOMPARE(rec.readings().last().value, 1.234);

    // SyncSnapshot mode takes the snapshot and not the poll reply, so the count rises by one.
    link.feed(poll + snap, ThicknessSensorLink::SyncSnapshot);
    QCOMPARE(rec.readings().size(), 2);
    QVERIFY(rec.readings().last().hasSync);

    // Idle mode yields no readings at all, and at most a short tail stays buffered.
    link.feed(poll + snap, ThicknessSensorLink::Idle);
    QCOMPARE(rec.readings().size(), 2);
    QVERIFY(link.buffered() < 5); // fewer than 5 bytes wait for the next read

    // The parser uses the format stored at the start of the upload: a format 0 frame is 8 bytes.
    link.feed(push0 + push0, ThicknessSensorLink::ActiveUpload, 0);
    // Two 8-byte format-0 frames give two readings, raising the total from 2 to 4.
    QCOMPARE(rec.readings().size(), 4);
    QVERIFY(!rec.readings().last().hasFrameNo);

    // A poll answer clears the pending poll; so does an exception reply.
    link.setPollPending(true);
    link.feed(poll, ThicknessSensorLink::Polling);
    QVERIFY(!link.isPollPending());
}

void tst_ThicknessLinkProtocol::parserEchoesRegistersAndExceptions()
{
    LinkProbe link;
    LinkRecorder rec(&link);

    // A matching echo completes the write; another echo is reported but completes nothing.
    link.awaitEcho(0x0019A300);
    link.feed(withCrc("01060019A301"), ThicknessSensorLink::Idle);
    QVERIFY(!link.sawEcho());
    // A wrong echo still produces the success status text but does not mark the awaited echo as
    // seen.
    QCOMPARE(rec.statuses(), QStringList {QStringLiteral("寄存器设置成功")});
    QByteArray badEcho = withCrc("01060019A300");
    // Byte 7 is the last CRC byte of the 8-byte echo; the corrupted echo is dropped without
    // completing anything.
    badEcho[7] = char(badEcho.at(7) ^ 0x01);
    link.feed(badEcho, ThicknessSensorLink::Idle);
    QVERIFY(!link.sawEcho());
    QVERIFY(link.buffered() < 5);
    link.feed(withCrc("01060019A300"), ThicknessSensorLink::Idle);
    QVERIFY(link.sawEcho());

    // A register reply nobody waits for is consumed and discarded; a waited one is stored.
    link.feed(withCrc("0103020002"), ThicknessSensorLink::Idle);
    QVERIFY(!link.sawRegister());
    // 01 03 02 0002 with no awaitRegister call is consumed whole, leaving the buffer empty.
    QCOMPARE(link.buffered(), 0);
    link.awaitRegister();
    // Once a register is awaited, its reply is taken even in SyncSnapshot mode, and 0x1400 is
    // stored.
    link.feed(withCrc("0103021400"), ThicknessSensorLink::SyncSnapshot);
    QVERIFY(link.sawRegister());
    QCOMPARE(link.registerRead(), 0x1400);

    // Exception reply: a status text, and the pending poll is given up.
    rec.clear();
    link.setPollPending(true);
    // Function 0x83 is 0x03 with the top bit set and 02 is the exception code; this string already
    // ends in its CRC.
    link.feed(hex("018302C0F1"), ThicknessSensorLink::Polling);
    QCOMPARE(rec.statuses(), QStringList {QStringLiteral("设备异常应答：功能0x03，异常0x02")});
    QVERIFY(!link.isPollPending());

    // Stop acknowledgement, also in the middle of a stream; the start acknowledgement does nothing.
    link.feed(withCrc("0142B0100000") + makePush(1, 5, 0, 5, 0x10), ThicknessSensorLink::ActiveUpload, 1);
    QVERIFY(!link.sawStopAck());
    QCOMPARE(rec.readings().size(), 1);
    // Sub-function 0x11 marks the stop acknowledgement.
    link.feed(withCrc("0142B0110000"), ThicknessSensorLink::ActiveUpload, 1);
    QVERIFY(link.sawStopAck());
}

void tst_ThicknessLinkProtocol::splitStopAcknowledgement_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("seen");
    // Polling and stream modes wait for the rest of a frame; Idle and snapshot mode drop what
    // they cannot use, so a stop acknowledgement cut after 6 bytes is lost there (and asked for again).
    QTest::newRow("polling") << int(ThicknessSensorLink::Polling) << true;
    QTest::newRow("active upload") << int(ThicknessSensorLink::ActiveUpload) << true;
    QTest::newRow("idle") << int(ThicknessSensorLink::Idle) << false;
    QTest::newRow("sync snapshot") << int(ThicknessSensorLink::SyncSnapshot) << false;
}

void tst_ThicknessLinkProtocol::splitStopAcknowledgement()
{
    QFETCH(int, mode);
    QFETCH(bool, seen);
    LinkProbe link;
    const QByteArray ack = withCrc("0142B0110000");
    // The 8-byte acknowledgement is split after 6 bytes. The mode comes back from an int column
    // and is cast to ThicknessSensorLink::Mode.
    link.feed(ack.left(6), ThicknessSensorLink::Mode(mode), 3);
    QVERIFY(!link.sawStopAck());
    link.feed(ack.mid(6), ThicknessSensorLink::Mode(mode), 3);
    QCOMPARE(link.sawStopAck(), seen);
}

void tst_ThicknessLinkProtocol::nowUsIsWallClockAndMonotonic()
{
    const qint64 first = ThicknessSensorLink::nowUs();
    const qint64 wall = QDateTime::currentMSecsSinceEpoch() * 1000;
    // nowUs must agree with wall-clock time in microseconds to within 5 seconds.
    QVERIFY(qAbs(first - wall) < 5 * 1000 * 1000);
    qint64 last = first;
    // 1000 back-to-back calls must never go backwards.
    for (int i = 0; i < 1000; ++i) {
        const qint64 t = ThicknessSensorLink::nowUs();
        QVERIFY(t >= last);
        last = t;
    }
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_ThicknessLinkProtocol)
#include "tst_ThicknessLinkProtocol.moc"
