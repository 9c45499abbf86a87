// Whole captures against a simulated sensor that misbehaves: stalls and their restarts, a sensor
// stuck at the high rate, recurring faults, chatter before the last frame and a garbled start.
#include "capture/CaptureSessionFixture.h"
#include "common/Crc16.h"
#include "device/ClientTestUtil.h"
#include "plots/RecordCsv.h"

#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

Q_DECLARE_METATYPE(QList<int>)

class tst_DataCaptureFaults : public QObject, private CaptureSessionFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startCase(); }
    void init() { startTest(); }
    void cleanup() { rig.reset(); }

    // The first stream ends short after four frames; the new start for the six it left out is
    // answered but sends nothing (a stall), and so does each of the three restarts after it: the
    // capture gives up. Each start asks for what is missing.
    void stallGivesUpAfterThreeRestarts()
    {
        rig->sim->update([](SimState &s) {
            // Every frame after the fourth is never sent.
            s.streamFaultRule = [](quint32 counter, int, SimState::StreamFault *f) {
                f->kind = SimState::StreamFault::Drop;
                return counter >= 4;
            };
        });
        rig->setFrameCount(30);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QVERIFY(rig->waitFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(rig->streamRequests(), (QList<int>{10, 6, 6, 6, 6}));
        const QString reason = QStringLiteral("debug轮询连续失败已自动停止：流式 debug 帧超时 (got 0B)");
        // 26 of the 30 frames asked for never came: the verdict fails the capture.
        const QString failure = QStringLiteral("采集失败: 丢失 26 帧, 多于收到的 4 帧 (数据损坏或未收全)");
        QVERIFY2(rig->status().startsWith(QStringLiteral("%1 (结束原因: 通信中断，采集已停止：%2 (已自愈 3 次仍失败, 设备可能需断电重启)). 采集 4 帧")
                                              .arg(failure, reason)),
                 qPrintable(rig->status()));
        QCOMPARE(box->text, QStringLiteral("%1\n采集中断：%2\n已尝试自动重连 3 次未成功，设备可能需断电重启。\n波特率已恢复，可重新开始采集。").arg(failure, reason)
                                + lossLine(26, 30));
        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), 4);
    }

    // The first stream hangs before its first frame (no byte comes: a stall): after the first
    // try's wait the segment is started again, is answered and completes. (A stream that sent
    // frames and ended short is asked again without a stall recovery: tst_DataCaptureEnds.)
    void stallRecoveryRestartsSegment()
    {
        rig->sim->update([](SimState &s) {
            SimState::StreamFault hang;
            hang.kind = SimState::StreamFault::Hang;
            hang.frame = 0;
            s.streamFaults << hang;
        });
        rig->setFrameCount(30);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 40000);
        start();
        QVERIFY(rig->waitFinished(40000));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status() + "\n" + log.sinceMark().right(3000)), 10000);
        QCOMPARE(rig->streamRequests(), (QList<int>{10, 10, 10, 10}));
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(30)); // the plan, nothing twice
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(0));      // nothing was sent
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集完成. 采集 30 帧")), qPrintable(rig->status()));
        QVERIFY(rig->status().endsWith(QStringLiteral("\n(期间通信中断 (got 0B) 自愈 1 次: 等固件看门狗自恢复后重启会话续采)")));
        const QString text = log.sinceMark();
        QVERIFY(text.contains(QStringLiteral("[WARNING] 流超时/got 0B, 进入段自愈 (片段 1): debug轮询连续失败已自动停止：流式 debug 帧超时 (got 0B)")));
        QVERIFY(text.contains(QStringLiteral("stream stall recovery #1 (try 1/3): wait 200ms sinceArm ")));
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.rows.size(), 30);
        // The hung stream used up the sensor's frame number 0; the restart follows it.
        QCOMPARE(rowSimIndex(csv, csv.rows.at(0)), 1u);
    }

    void stallTriesUsedUp()
    {
        rig->dropStreamFrames(4, 10);
        SimFault silent = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1);
        silent.skip = 1;
        rig->sim->addFault(silent);
        rig->setFrameCount(30);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QVERIFY(rig->waitFinished(60000));
        // 26 of the 30 frames asked for never came: a failure, with its box.
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集失败: 丢失 26 帧, 多于收到的 4 帧 (数据损坏或未收全) (结束原因: "
                                                         "第 1 段通信中断, 自愈 3 次仍无响应 (0xB020 应答超时), 已收尾保留已采数据; 设备可能需断电重启). 采集 4 帧")),
                 qPrintable(rig->status()));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(box->text, rig->status());
        QVERIFY(log.sinceMark().contains(QStringLiteral("stream stall recovery #3 (try 3/3)")));
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), 4);
        QCOMPARE(rig->sim->hostBaud(), 115200);
    }

    // The stream hangs at the high rate after four frames: the sensor, stuck in it, hears only
    // what is sent at that rate, so the new start for the missing frames goes unanswered and a
    // stall recovery follows. However the capture then ends (a Stop in the stall wait or in a
    // start's recovery, or the tries used up), the stop reaches the sensor and the line works at
    // the normal rate afterwards.
    void endWhileSensorStuckAtHighRate_data()
    {
        QTest::addColumn<QString>("stopWhen");
        QTest::addColumn<int>("firstWaitMs");
        QTest::newRow("Stop in the stall wait") << QStringLiteral("等设备自恢复后重启续采") << 60000;
        QTest::newRow("Stop in the restart's recovery") << QStringLiteral("0xB020 未应答") << 200;
        QTest::newRow("tries used up") << QString() << 200;
    }

    void endWhileSensorStuckAtHighRate()
    {
        QFETCH(QString, stopWhen);
        QFETCH(int, firstWaitMs);
        CaptureTuning t = quickTuning();
        t.stallMinWaitMs = firstWaitMs;
        rig->dialog->setTuning(t);
        rig->sim->update([](SimState &s) {
            s.baudCheck = true;
            SimState::StreamFault hang;
            hang.kind = SimState::StreamFault::Hang;
            hang.frame = 4;
            s.streamFaults << hang;
        });
        rig->setFrameCount(30);
        std::shared_ptr<SeenModal> box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        QTimer watch; // clicks Stop from the event loop as soon as the status shows the moment
        if (!stopWhen.isEmpty()) {
            watch.setInterval(0);
            connect(&watch, &QTimer::timeout, [&] {
                if (rig->dialog->captureState() == DataCaptureDialog::Capturing && rig->status().contains(stopWhen)) {
                    watch.stop();
                    rig->button("stopButton")->click();
                }
            });
            watch.start();
        }
        start();
        QVERIFY(rig->waitFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        if (!stopWhen.isEmpty()) {
            QVERIFY2(rig->status().startsWith(QStringLiteral("已手动停止. 采集 4 帧")), qPrintable(rig->status()));
        } else {
            // 26 of the 30 frames asked for never came: a failure, with its box.
            QVERIFY2(rig->status().startsWith(QStringLiteral("采集失败: 丢失 26 帧, 多于收到的 4 帧 (数据损坏或未收全) "
                                                             "(结束原因: 第 1 段通信中断, 自愈 3 次仍无响应")),
                     qPrintable(rig->status()));
        }
        QCOMPARE(rig->finished->count(), 1);
        QVERIFY(rig->streamStops() >= 1); // heard by the sensor
        verifySensorBackAtNormalRate();
    }

    // The sensor hangs in a stream at 1,250,000 baud and refuses every start. The failed start
    // stops it at that rate and then at the normal one: afterwards the line works again.
    void failedStartStopsSensorStuckAtHighRate()
    {
        rig->sim->update([](SimState &s) {
            s.baudCheck = true;
            s.sensorBaud = 1250000;
            s.stream.active = true;
            s.stream.hung = true;
            s.stream.baud = 1250000;
            s.stream.normalBaud = 115200;
        });
        rig->sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1));
        rig->setFrameCount(20);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 60000);
        QVERIFY2(box->text.startsWith(QStringLiteral("启动数据采集失败: ")), qPrintable(box->text));
        QCOMPARE(rig->finished->count(), 1);
        QVERIFY(rig->streamStops() >= 1); // heard at the high rate
        verifySensorBackAtNormalRate();
    }

    // Whole captures under recurring faults: every row is a frame the sensor sent whole, in
    // order, none twice; every frame sent whole between whole ones is written; the capture ends,
    // as a success; the lost count shown is the frames sent minus the frames saved.
    void recurringFaultSoak_data()
    {
        QTest::addColumn<int>("strayBytes");  // before every frame
        QTest::addColumn<int>("brokenEvery"); // a broken CRC every N-th frame, 0 none
        QTest::addColumn<int>("dropEvery");   // a frame never sent every N-th, 0 none
        QTest::addColumn<int>("splitEvery");  // a pause inside every N-th frame, 0 none
        QTest::addColumn<int>("chatterMs");   // one more stray byte whenever a tick of this many ms
                                              // passed since the frame before (8.34 ms a frame), 0 none
        QTest::addColumn<int>("pauseMs");     // the pause inside a split frame
        QTest::addColumn<bool>("lineChatter"); // the sensor's line sends a byte every 20 ms from each start on
        QTest::addColumn<bool>("cutFirst");   // the first frame of every stream is cut to 500 bytes
        QTest::addColumn<int>("segment");     // frames per segment (four segments)
        // A few whole captures; the reader's own soak (tst_DebugStreamSoak) covers many seeds.
        QTest::addRow("three stray bytes before every frame") << 3 << 0 << 0 << 0 << 0 << 40 << false << false << 10;
        QTest::addRow("every second frame broken, splits") << 0 << 2 << 0 << 4 << 0 << 40 << false << false << 10;
        QTest::addRow("broken CRC every 3rd, stray bytes") << 8 << 3 << 0 << 0 << 0 << 40 << false << false << 10;
        QTest::addRow("everything at once, drops included") << 6 << 5 << 11 << 3 << 0 << 40 << false << false << 10;
        QTest::addRow("1100 stray bytes before every frame") << 1100 << 0 << 0 << 0 << 0 << 40 << false << false << 10;
        QTest::addRow("chatter every 20 ms, broken CRC every 3rd") << 0 << 3 << 0 << 0 << 20 << 40 << false << false << 10;
        // The line's own chatter: stray bytes while the stream starts, then a byte every 20 ms.
        QTest::addRow("line chatter every 20 ms, broken CRC every 3rd") << 0 << 3 << 0 << 0 << 0 << 40 << true << false << 10;
        QTest::addRow("line chatter every 20 ms, broken CRC every 3rd, long segments") << 0 << 3 << 0 << 0 << 0 << 40 << true << false << 100;
        QTest::addRow("first frame cut, broken CRC every 3rd") << 0 << 3 << 0 << 0 << 0 << 40 << false << true << 10;
        // A pause of the line is not the stream's end.
        QTest::addRow("1100 stray bytes before every frame, 300 ms pauses") << 1100 << 0 << 0 << 7 << 0 << 300 << false << false << 10;
        // A gap repeated frame after frame is the stream's spacing, whatever its size.
        for (int gap : {60, 500, 2000})
            QTest::addRow("%d stray bytes before every frame, broken CRC every 3rd", gap) << gap << 3 << 0 << 0 << 0 << 40 << false << false << 10;
    }

    void recurringFaultSoak()
    {
        QFETCH(int, strayBytes);
        QFETCH(int, brokenEvery);
        QFETCH(int, dropEvery);
        QFETCH(int, splitEvery);
        QFETCH(int, chatterMs);
        QFETCH(int, pauseMs);
        QFETCH(bool, lineChatter);
        QFETCH(bool, cutFirst);
        QFETCH(int, segment);
        const quint32 seed = quint32(qHash(QString::fromLatin1(QTest::currentDataTag())));
        if (lineChatter) {
            SimFault chatter = SimFault::make(SimFaultKind::Chatter, SimMatch::user(0x42, 0xB020), -1);
            chatter.chatterGapMs = 20;
            chatter.durationMs = 60 + segment * 9; // about one segment's stream
            rig->sim->addFault(chatter);
        }
        rig->sim->update([=](SimState &s) {
            auto random = std::make_shared<QRandomGenerator>(seed);
            const int phase = brokenEvery > 0 ? int(seed % quint32(brokenEvery)) : 0;
            s.streamFaultRule = [=](quint32 counter, int index, SimState::StreamFault *f) {
                const int n = int(counter);
                if (dropEvery > 0 && n % dropEvery == dropEvery - 1) {
                    f->kind = SimState::StreamFault::Drop;
                    return true;
                }
                // The same number of stray bytes before every frame sent: the stream's spacing.
                const bool tick = chatterMs > 0 && n > 0 && int(n * 8.34 / chatterMs) != int((n - 1) * 8.34 / chatterMs);
                QByteArray stray(strayBytes + (tick ? 1 : 0), '\0');
                for (char &c : stray)
                    c = char(random->bounded(256));
                f->before = stray;
                if (cutFirst && index == 0) {
                    f->kind = SimState::StreamFault::Cut;
                    f->splitAt = 500;
                    return true;
                }
                if (brokenEvery > 0 && n % brokenEvery == phase) {
                    f->kind = SimState::StreamFault::CorruptCrc;
                    return true;
                }
                if (splitEvery > 0 && n % splitEvery == 0) {
                    f->kind = SimState::StreamFault::PauseMidFrame;
                    f->splitAt = 1 + random->bounded(1040);
                    f->pauseMs = pauseMs;
                    return true;
                }
                f->kind = SimState::StreamFault::Junk;
                f->junk = stray;
                return !f->junk.isEmpty();
            };
        });
        CaptureTuning t = quickTuning();
        t.framesPerSegment = segment;
        rig->dialog->setTuning(t);
        rig->setFrameCount(4 * segment);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 120000);
        start();
        QVERIFY2(rig->waitFinished(120000), qPrintable(rig->status())); // the capture's bound
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集完成. ")), qPrintable(rig->status()));
        // Only frames that never came make a stall; a stream that ran its course ends its segment.
        if (dropEvery == 0) {
            QCOMPARE(rig->streamRequests(), (QList<int>{segment, segment, segment, segment}));
            QVERIFY(!rig->status().contains(QStringLiteral("自愈")));
        }

        QHash<quint32, char> fate;
        int sent = 0;
        for (const auto &entry : rig->sim->state().streamFrameLog) {
            fate.insert(entry.first, entry.second);
            if (entry.second != 'x')
                ++sent;
        }
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QSet<quint32> written;
        qint64 last = -1;
        for (const QStringList &row : csv.rows) {
            const quint32 index = rowSimIndex(csv, row);
            QVERIFY2(fate.value(index) == 'w', qPrintable(QStringLiteral("row of frame %1, which was not sent whole").arg(index)));
            QVERIFY2(qint64(index) > last, qPrintable(QStringLiteral("frame %1 after %2").arg(index).arg(last)));
            last = index;
            written.insert(index);
            const SimDebugFrameData frame = simDemoFrame(index, true);
            const int p0 = csv.column(QStringLiteral("p0"));
            QCOMPARE(row.at(p0 + 100).toUInt(), uint(frame.waveform.at(100)));
        }
        // A whole frame between two whole ones is pinned by them: it is written. (Which other
        // whole frames are pinned, and kept, is the reader's soak's business.)
        for (auto it = fate.cbegin(); it != fate.cend(); ++it) {
            const bool sandwiched = fate.value(it.key() - 1) == 'w' && fate.value(it.key() + 1) == 'w';
            QVERIFY2(it.value() != 'w' || !sandwiched || written.contains(it.key()),
                     qPrintable(QStringLiteral("frame %1 was sent whole between whole ones but not written").arg(it.key())));
        }
        const qint64 lost = sent - csv.rows.size();
        QCOMPARE(rig->dialog->lostFrameCount(), lost);
        QCOMPARE(qint64(rig->dialog->savedFrameCount()), qint64(csv.rows.size()));
        if (lost > 0)
            QVERIFY2(rig->status().contains(lossLine(lost, 4 * segment)),
                     qPrintable(rig->status()));
        else
            QVERIFY(!rig->status().contains(QStringLiteral("期间丢失")));
    }

    // A burst of chatter right before the last frame of every stream: nothing comes behind that
    // frame to confirm it, but the stream's end does. Every segment writes it, nothing is lost or
    // asked for again, and only the frames sent broken are counted lost.
    void chatterBeforeLastFrame_data()
    {
        QTest::addColumn<int>("chatter");     // stray bytes before the last frame of every stream
        QTest::addColumn<int>("brokenEvery"); // a broken CRC in front of the last frame, every N-th, 0 none
        QTest::addRow("1 byte") << 1 << 0;
        QTest::addRow("2 bytes, every third CRC broken") << 2 << 3;
        QTest::addRow("3 bytes, every third CRC broken") << 3 << 3;
    }

    void chatterBeforeLastFrame()
    {
        QFETCH(int, chatter);
        QFETCH(int, brokenEvery);
        const int segment = 10;
        rig->sim->update([=](SimState &s) {
            s.streamFaultRule = [=](quint32, int index, SimState::StreamFault *f) {
                if (index == segment - 1) {
                    f->kind = SimState::StreamFault::Junk;
                    f->junk = QByteArray(chatter, char(0xA5));
                    return true;
                }
                // The frame right before the last one is among the broken ones.
                if (brokenEvery > 0 && index % brokenEvery == (segment - 2) % brokenEvery) {
                    f->kind = SimState::StreamFault::CorruptCrc;
                    return true;
                }
                return false;
            };
        });
        rig->setFrameCount(3 * segment);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QVERIFY2(rig->waitFinished(60000), qPrintable(rig->status()));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集完成. ")), qPrintable(rig->status()));
        QCOMPARE(rig->streamRequests(), (QList<int>{segment, segment, segment}));

        QSet<quint32> whole;
        int broken = 0;
        for (const auto &entry : rig->sim->state().streamFrameLog) {
            if (entry.second == 'w')
                whole.insert(entry.first);
            else
                ++broken;
        }
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QSet<quint32> written;
        for (const QStringList &row : csv.rows)
            written.insert(rowSimIndex(csv, row));
        QCOMPARE(written, whole);
        for (quint32 last : {quint32(segment - 1), quint32(2 * segment - 1), quint32(3 * segment - 1)})
            QVERIFY2(written.contains(last), qPrintable(QStringLiteral("the last frame %1 of a stream was not written").arg(last)));
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(broken));
        if (broken > 0)
            QVERIFY2(rig->status().contains(lossLine(broken, 3 * segment)),
                     qPrintable(rig->status()));
        else
            QVERIFY2(!rig->status().contains(QStringLiteral("期间丢失")), qPrintable(rig->status()));
    }

    // The last good frame of a stream lies behind a burst of chatter, off the grid, and nothing
    // good comes behind it: damaged frames in every stream, or, in the first stream, nothing at all
    // (the sensor falls silent, and the segment asks again for what it left out). The stream's end
    // keeps it: it is saved in the file. Every row a frame sent whole; lost is asked less saved.
    void lastGoodFrameIsSaved_data()
    {
        QTest::addColumn<bool>("silent"); // nothing behind it, rather than damaged frames
        QTest::addColumn<QList<int>>("streams");
        QTest::newRow("damaged frames behind it") << false << QList<int>{10, 10, 10};
        QTest::newRow("the sensor silent behind it") << true << QList<int>{10, 2, 10, 10};
    }

    void lastGoodFrameIsSaved()
    {
        QFETCH(bool, silent);
        const int segment = 10;
        const int lastGood = segment - 3;
        rig->sim->update([=](SimState &s) {
            s.streamFaultRule = [=](quint32 counter, int index, SimState::StreamFault *f) {
                if (silent ? int(counter) == lastGood : index == lastGood) {
                    f->kind = SimState::StreamFault::Junk;
                    f->junk = QByteArray(2, char(0xA5));
                    return true;
                }
                if (silent ? (counter > quint32(lastGood) && counter < quint32(segment)) : index > lastGood) {
                    f->kind = silent ? SimState::StreamFault::Drop : SimState::StreamFault::CorruptCrc;
                    return true;
                }
                return false;
            };
        });
        rig->setFrameCount(3 * segment);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QVERIFY2(rig->waitFinished(60000), qPrintable(rig->status()));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集完成. ")), qPrintable(rig->status()));
        QFETCH(QList<int>, streams);
        QCOMPARE(rig->streamRequests(), streams);

        QSet<quint32> whole;
        for (const auto &entry : rig->sim->state().streamFrameLog) {
            if (entry.second == 'w')
                whole.insert(entry.first);
        }
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QSet<quint32> written;
        for (const QStringList &row : csv.rows)
            written.insert(rowSimIndex(csv, row));
        const QList<quint32> lastGoodFrames = silent ? QList<quint32>{quint32(lastGood)}
                                                     : QList<quint32>{quint32(lastGood), quint32(segment + lastGood),
                                                                      quint32(2 * segment + lastGood)};
        for (quint32 last : lastGoodFrames)
            QVERIFY2(written.contains(last), qPrintable(QStringLiteral("the last good frame %1 was not saved").arg(last)));
        QCOMPARE(written, whole);
        const qint64 saved = csv.rows.size();
        QCOMPARE(qint64(rig->dialog->savedFrameCount()), saved);
        QCOMPARE(rig->dialog->lostFrameCount(), 3 * segment - saved);
        if (saved < 3 * segment)
            QVERIFY2(rig->status().contains(lossLine(3 * segment - saved, 3 * segment)), qPrintable(rig->status()));
        else
            QVERIFY2(!rig->status().contains(QStringLiteral("期间丢失")), qPrintable(rig->status()));
    }

    // The first twenty frames of the stream are noise, one of them a window whose CRC passes:
    // no row of noise reaches the file; after the realignment the next segment is written whole.
    void garbledStreamStartWritesNoNoise()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 100;
        rig->dialog->setTuning(t);
        rig->sim->update([](SimState &s) {
            s.baudCheck = true;
            QRandomGenerator random(22);
            QVector<QByteArray> junk(20);
            for (QByteArray &j : junk) {
                j.resize(1042);
                for (char &c : j)
                    c = char(random.bounded(256));
            }
            // A window 9 bytes into the noise of frame 7 passes its CRC: off the grid, and nothing
            // behind it confirms it. (A window on the grid that passes by chance is the CRC-16's
            // own chance, once in 65536 damaged frames.)
            const QByteArray window = appendCrc16(junk[7].mid(9) + junk[8].left(7));
            junk[8].replace(7, 2, window.right(2));
            for (int i = 0; i < 20; ++i) {
                SimState::StreamFault f;
                f.kind = SimState::StreamFault::Garbage;
                f.frame = i;
                f.junk = junk.at(i);
                s.streamFaults << f;
            }
        });
        rig->setFrameCount(200);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 40000);
        start();
        QVERIFY(rig->waitFinished(40000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
        QVERIFY(csv.rows.size() >= 100);
        const int p0 = csv.column(QStringLiteral("p0"));
        quint32 last = 19; // the noise used up the sensor's frame numbers 0..19
        for (const QStringList &row : csv.rows) {
            const quint32 index = rowSimIndex(csv, row);
            QVERIFY2(index > last, qPrintable(row.mid(0, 8).join(QLatin1Char(','))));
            const SimDebugFrameData sent = simDemoFrame(index, true);
            for (int i = 2; i < 512; ++i)
                QVERIFY2(row.at(p0 + i).toUInt() == sent.waveform.at(i), qPrintable(row.mid(0, 8).join(QLatin1Char(','))));
            last = index;
        }
    }
};

QTEST_MAIN(tst_DataCaptureFaults)
#include "tst_DataCaptureFaults.moc"
