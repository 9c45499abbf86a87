// How captures end: every end counts what was asked for and not received as lost; every way a
// capture can end with nothing saved (or with more frames lost than received) comes to one
// verdict, "采集失败" with its reason and the warning box; a stream that ended short is asked
// again only for what it left out, a bounded number of times.
#include "capture/CaptureTestRig.h"
#include "device/ClientTestUtil.h"

#include <QProgressBar>
#include <QtTest>

namespace {

// The box a capture's end showed.
struct EndBox
{
    bool seen = false;
    int boxes = 0; // boxes other than the close question
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
};

// Answers the close question with Yes and the box of the end with OK, recording the latter (and
// its picture, as <shot>.png among the test artefacts).
void answerEndBox(QWidget *owner, std::shared_ptr<EndBox> seen, const QString &shot)
{
    onNextModal(
        owner,
        [owner, seen, shot](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (box && box->button(QMessageBox::Yes)) {
                answerEndBox(owner, seen, shot);
                box->button(QMessageBox::Yes)->click();
                return;
            }
            ++seen->boxes;
            seen->seen = true;
            seen->title = modal->windowTitle();
            saveScreenshot(modal, shot);
            if (!box) {
                modal->close();
                return;
            }
            seen->icon = box->icon();
            seen->text = box->text();
            box->button(QMessageBox::Ok)->click();
        },
        600000);
}

} // namespace

class tst_DataCaptureEnds : public QObject
{
    Q_OBJECT

    MarkedLog log;
    QTemporaryDir workDir;
    std::unique_ptr<CaptureRig> rig;

    // Every frame of every stream gets `kind` (frames listed in `spared` come whole).
    void breakEveryFrame(SimState::StreamFault::Kind kind, int spared = 0)
    {
        rig->sim->update([=](SimState &s) {
            s.streamFaultRule = [=](quint32 counter, int, SimState::StreamFault *f) {
                f->kind = kind;
                return int(counter) >= spared;
            };
        });
    }

    // The stream runs (its slots go by) and nothing came of it yet.
    void waitStreaming()
    {
        QTRY_VERIFY_WITH_TIMEOUT(rig->sim->state().stream.sent >= 3, 20000);
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(0));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
        QVERIFY(workDir.isValid());
        setWorkDirBaseForTesting(workDir.path());
    }

    void init()
    {
        QString why;
        QVERIFY2(freshCaptureRig(rig, &why), qPrintable(why));
        log.mark();
    }

    void cleanup() { rig.reset(); }

    // Whatever ends it, a capture that saved nothing, or lost more frames than it received, is a
    // failure that names its end, with a warning box, an empty progress bar and nothing offered
    // for upload. A line cut off keeps its own warning, led by the failure.
    void failedEndsShowTheFailure_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("failure"); // the verdict's first words
        QTest::addColumn<QString>("reason");  // the end reason, as the summary names it
        QTest::addColumn<bool>("cutOff");     // the line's own warning box
        QTest::newRow("CRC misalignment ends the last segment, nothing saved")
            << "crc" << "采集失败: 未收到任何完整帧 (丢失 " << "采集结束 (本段 CRC 错位提前收尾, 已保留有效帧; 累计错位 1 次)" << false;
        QTest::newRow("CRC misalignment ends the last segment, most frames lost")
            << "crcMostLost" << "采集失败: 丢失 " << "采集结束 (本段 CRC 错位提前收尾, 已保留有效帧; 累计错位 1 次)" << false;
        QTest::newRow("second segment unanswered, nothing saved")
            << "secondStart" << "采集失败: 未收到任何完整帧 (丢失 20 帧" << "第 2 段启动失败 (0xB020 应答超时), 已收尾" << false;
        QTest::newRow("restarts unanswered, nothing saved")
            << "restartsUnanswered" << "采集失败: 未收到任何完整帧 (丢失 20 帧"
            << "第 1 段通信中断, 自愈 3 次仍无响应 (0xB020 应答超时), 已收尾保留已采数据; 设备可能需断电重启" << false;
        QTest::newRow("stall tries used up, nothing saved")
            << "stall" << "采集失败: 未收到任何完整帧 (丢失 20 帧"
            << "通信中断，采集已停止：debug轮询连续失败已自动停止：流式 debug 帧超时 (got 0B) (已自愈 3 次仍失败, 设备可能需断电重启)"
            << true;
        QTest::newRow("port closed, nothing saved") << "portClosed" << "采集失败: 未收到任何完整帧 (丢失 500 帧"
                                                    << "通信中断，采集已停止：串口已关闭" << true;
        QTest::newRow("Stop, nothing saved") << "stop" << "采集失败: 未收到任何帧" << "已手动停止" << false;
        QTest::newRow("window closed, nothing saved") << "close" << "采集失败: 未收到任何帧" << "窗口关闭中止" << false;
    }
    void failedEndsShowTheFailure()
    {
        QFETCH(QString, path);
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        QFETCH(bool, cutOff);
        CaptureTuning t = quickTuning();
        rig->setFrameCount(20);
        if (path == "crc" || path == "crcMostLost") {
            // A segment of 100: five reads in a row find no frame long before it has run out.
            t.framesPerSegment = 100;
            rig->setFrameCount(100);
            breakEveryFrame(SimState::StreamFault::CorruptCrc, path == "crc" ? 0 : 3);
        } else if (path == "secondStart") {
            breakEveryFrame(SimState::StreamFault::CorruptCrc);
            SimFault silent = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1);
            silent.skip = 1;
            rig->sim->addFault(silent);
        } else if (path == "restartsUnanswered") {
            breakEveryFrame(SimState::StreamFault::Drop);
            SimFault silent = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1);
            silent.skip = 1;
            rig->sim->addFault(silent);
        } else if (path == "stall") {
            breakEveryFrame(SimState::StreamFault::Drop);
        } else {
            // A long stream that sends nothing usable, ended from outside while it runs.
            t.framesPerSegment = 500;
            rig->setFrameCount(500);
            breakEveryFrame(SimState::StreamFault::Drop);
        }
        rig->dialog->setTuning(t);
        if (path == "close")
            rig->dialog->show();
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_end_%1").arg(path));
        rig->button("startButton")->click();
        if (path == "portClosed") {
            waitStreaming();
            rig->poll->setEnabled(false);
            rig->poll->waitIdle(800);
            rig->client->closePort();
            rig->dialog->onPortClosed();
        } else if (path == "stop") {
            waitStreaming();
            rig->button("stopButton")->click();
        } else if (path == "close") {
            waitStreaming();
            QVERIFY(rig->dialog->close());
        }
        QVERIFY2(rig->waitFinished(120000), qPrintable(rig->status()));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);

        const QString status = rig->status();
        QVERIFY2(status.startsWith(failure), qPrintable(status));
        QVERIFY2(status.contains(QStringLiteral(" (结束原因: %1). ").arg(reason)), qPrintable(status));
        QCOMPARE(box->icon, QMessageBox::Warning);
        QCOMPARE(box->title, QStringLiteral("数据采集"));
        if (cutOff) {
            const QString failureLine = status.section(QStringLiteral(" (结束原因: "), 0, 0);
            QVERIFY2(box->text.startsWith(failureLine + QStringLiteral("\n采集中断：")), qPrintable(box->text));
            const qint64 lost = rig->dialog->lostFrameCount();
            QVERIFY2(box->text.endsWith(QStringLiteral("波特率已恢复，可重新开始采集。")
                                        + lossLine(lost, lost + rig->dialog->receivedFrameCount())),
                     qPrintable(box->text));
        } else {
            QCOMPARE(box->text, status);
        }
        QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QCOMPARE(rig->finished->count(), 1);
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.columns.size(), 519);
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
        QTest::qWait(300);
        QCOMPARE(box->boxes, 1); // one box, no second one
    }

    // Every end of a segment and of a capture counts what was asked for and not received as
    // lost, and the one verdict judges it: more lost than received (or nothing received) is
    // "采集失败". Whatever else ends it, a capture asked for its plan; a Stop cuts the ask short
    // at what the running stream had reached (asked -1: a clean stream, nothing lost).
    void everyEndCountsWhatItDidNotReceive_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("perSegment");
        QTest::addColumn<qint64>("asked");
        QTest::addColumn<bool>("fails");   // the verdict: "采集失败"
        QTest::addColumn<QString>("reason"); // the end's own message, as the summary names it
        QTest::newRow("complete") << "clean" << 20 << 10 << qint64(20) << false << QStringLiteral("采集完成");
        QTest::newRow("middle segment realigned after a CRC misalignment")
            << "crcMiddle" << 200 << 100 << qint64(200) << false << QStringLiteral("采集完成");
        QTest::newRow("streams ended short, asked again up to the limit")
            << "endedShort" << 10 << 10 << qint64(10) << false << QStringLiteral("采集完成");
        QTest::newRow("middle segment stalled, tries used up")
            << "stallMiddle" << 20 << 10 << qint64(20) << true
            << QStringLiteral("通信中断，采集已停止：debug轮询连续失败已自动停止：流式 debug 帧超时 (got 0B) (已自愈 3 次仍失败, 设备可能需断电重启)");
        QTest::newRow("second segment unanswered")
            << "secondStart" << 20 << 10 << qint64(20) << false << QStringLiteral("第 2 段启动失败 (0xB020 应答超时), 已收尾");
        QTest::newRow("port closed while streaming")
            << "portClosed" << 500 << 500 << qint64(500) << true << QStringLiteral("通信中断，采集已停止：串口已关闭");
        QTest::newRow("port closed between segments")
            << "portClosedGap" << 20 << 10 << qint64(20) << false << QStringLiteral("通信中断，采集已停止：串口已关闭");
        QTest::newRow("Stop while streaming") << "stop" << 500 << 500 << qint64(-1) << false << QStringLiteral("已手动停止");
        QTest::newRow("Stop between segments") << "stopGap" << 20 << 10 << qint64(-1) << false << QStringLiteral("已手动停止");
    }
    void everyEndCountsWhatItDidNotReceive()
    {
        QFETCH(QString, path);
        QFETCH(int, frames);
        QFETCH(int, perSegment);
        CaptureTuning t = quickTuning();
        t.framesPerSegment = perSegment;
        const bool inGap = path.endsWith(QStringLiteral("Gap"));
        if (inGap)
            t.guardGapMs = 20000;
        rig->dialog->setTuning(t);
        rig->setFrameCount(frames);
        const auto brokenFrom = [this](SimState::StreamFault::Kind kind, int counterFrom, int indexFrom) {
            rig->sim->update([=](SimState &s) {
                s.streamFaultRule = [=](quint32 counter, int index, SimState::StreamFault *f) {
                    f->kind = kind;
                    return int(counter) >= counterFrom && index >= indexFrom;
                };
            });
        };
        if (path == "crcMiddle") {
            rig->sim->update([](SimState &s) {
                for (int i = 30; i < 100; ++i) {
                    SimState::StreamFault f;
                    f.kind = SimState::StreamFault::CorruptCrc;
                    f.frame = i; // of the first stream only
                    s.streamFaults << f;
                }
            });
        } else if (path == "endedShort") {
            brokenFrom(SimState::StreamFault::Drop, 0, 2); // every stream sends its first two only
        } else if (path == "stallMiddle") {
            brokenFrom(SimState::StreamFault::Drop, 4, 0);
        } else if (path == "secondStart") {
            SimFault silent = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1);
            silent.skip = 1;
            rig->sim->addFault(silent);
        }
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_account_%1").arg(path));
        rig->button("startButton")->click();
        if (inGap) {
            QTRY_VERIFY_WITH_TIMEOUT(rig->status().startsWith(QStringLiteral("片段 1 完成")), 30000);
        } else if (path == "portClosed" || path == "stop") {
            QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 5, 30000);
        }
        if (path.startsWith(QStringLiteral("portClosed"))) {
            rig->poll->setEnabled(false);
            rig->poll->waitIdle(800);
            rig->client->closePort();
            rig->dialog->onPortClosed();
        } else if (path.startsWith(QStringLiteral("stop"))) {
            rig->button("stopButton")->click();
        }
        QVERIFY2(rig->waitFinished(240000), qPrintable(rig->status()));

        const qint64 saved = readCaptureCsv(rig->dialog->captureFiles().first()).rows.size();
        QCOMPARE(rig->dialog->receivedFrameCount(), saved);
        QFETCH(qint64, asked);
        const qint64 lost = rig->dialog->lostFrameCount();
        QCOMPARE(lost, asked < 0 ? qint64(0) : asked - saved);
        const QString status = rig->status();
        QFETCH(bool, fails);
        QCOMPARE(fails, saved == 0 || lost > saved);
        QFETCH(QString, reason);
        if (fails)
            QVERIFY2(status.startsWith(QStringLiteral("采集失败: ")) && status.contains(QStringLiteral(" (结束原因: %1). ").arg(reason)),
                     qPrintable(status));
        else
            QVERIFY2(status.startsWith(reason + QStringLiteral(". ")), qPrintable(status));
        if (lost > 0)
            QVERIFY2(status.contains(lossLine(lost, asked)), qPrintable(status));
        else
            QVERIFY(!status.contains(QStringLiteral("期间丢失")));
        if (fails) {
            QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(status), 10000);
            QCOMPARE(box->icon, QMessageBox::Warning);
            QVERIFY(!rig->button("uploadButton")->isEnabled());
            QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
        }
    }

    // The box at a capture's end names what it lost and what it asked for, besides its own text:
    // the summary of a completed capture, the line's own warning of one cut off between segments.
    // A capture without losses keeps its box as it was.
    void endBoxNamesTheLoss_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("completed, frames damaged") << "completed";
        QTest::newRow("port closed between segments") << "portClosedGap";
        QTest::newRow("completed, nothing lost") << "clean";
    }
    void endBoxNamesTheLoss()
    {
        QFETCH(QString, path);
        CaptureTuning t = quickTuning();
        if (path == "portClosedGap")
            t.guardGapMs = 20000;
        rig->dialog->setTuning(t);
        // Cut off after its first segment of two: half lost, not more than received (no failure).
        const qint64 asked = path == "portClosedGap" ? 20 : 30;
        rig->setFrameCount(int(asked));
        if (path == "completed") {
            rig->sim->update([](SimState &s) {
                s.streamFaultRule = [](quint32 counter, int, SimState::StreamFault *f) {
                    f->kind = SimState::StreamFault::CorruptCrc;
                    return counter == 3 || counter == 4 || counter == 15;
                };
            });
        }
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_box_loss_%1").arg(path));
        rig->button("startButton")->click();
        if (path == "portClosedGap") {
            QTRY_VERIFY_WITH_TIMEOUT(rig->status().startsWith(QStringLiteral("片段 1 完成")), 30000);
            rig->poll->setEnabled(false);
            rig->poll->waitIdle(800);
            rig->client->closePort();
            rig->dialog->onPortClosed();
        }
        QVERIFY2(rig->waitFinished(120000), qPrintable(rig->status()));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);

        // Rows saved against the frames the sensor sent whole; lost is asked less saved.
        int sentWhole = 0;
        for (const auto &entry : rig->sim->state().streamFrameLog)
            sentWhole += entry.second == 'w' ? 1 : 0;
        const QStringList files = rig->dialog->captureFiles();
        const qint64 saved = readCaptureCsv(files.first()).rows.size();
        QCOMPARE(saved, qint64(sentWhole));
        QCOMPARE(rig->dialog->lostFrameCount(), asked - saved);
        const QString status = rig->status();
        QCOMPARE(box->boxes, 1);
        if (path == "portClosedGap") {
            QCOMPARE(saved, qint64(10));
            QCOMPARE(box->icon, QMessageBox::Warning);
            QCOMPARE(box->text, QStringLiteral("采集中断：串口已关闭\n波特率已恢复，可重新开始采集。") + lossLine(asked - saved, asked));
            QVERIFY2(status.endsWith(lossLine(asked - saved, asked)), qPrintable(status));
            return;
        }
        QCOMPARE(box->icon, QMessageBox::Information);
        QCOMPARE(box->text, status);
        QVERIFY2(box->text.startsWith(QStringLiteral("采集完成. 采集 %1 帧, 用时 ").arg(saved)), qPrintable(box->text));
        QVERIFY(rig->button("uploadButton")->isEnabled());
        if (path == "clean") {
            QCOMPARE(saved, asked);
            // The text as it always was: nothing after the file it names.
            QVERIFY2(box->text.endsWith(QStringLiteral(" s, 保存到: ") + files.first()), qPrintable(box->text));
        } else {
            QCOMPARE(saved, asked - 3);
            QVERIFY2(box->text.endsWith(QStringLiteral(" s, 保存到: ") + files.first() + lossLine(3, asked)), qPrintable(box->text));
        }
    }

    // The last segment's CRC misalignment that leaves most of the capture unreceived is a
    // failure with its box; one that leaves less than half is the path's own end, every missing
    // frame counted, offered for upload without a box.
    void crcMisalignmentInTheLastSegmentCountsTheRest_data()
    {
        QTest::addColumn<int>("perSegment");
        QTest::addColumn<int>("brokenFrom"); // the sensor's frame counter: every frame from it on
        QTest::addColumn<bool>("fails");
        QTest::newRow("one segment, broken after 100 of 300") << 300 << 100 << true;
        QTest::newRow("last of two segments, broken after 250 of 300") << 150 << 250 << false;
    }
    void crcMisalignmentInTheLastSegmentCountsTheRest()
    {
        QFETCH(int, perSegment);
        QFETCH(int, brokenFrom);
        QFETCH(bool, fails);
        CaptureTuning t = quickTuning();
        t.framesPerSegment = perSegment;
        rig->dialog->setTuning(t);
        rig->setFrameCount(300);
        breakEveryFrame(SimState::StreamFault::CorruptCrc, brokenFrom);
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_crc_last_%1").arg(brokenFrom));
        rig->button("startButton")->click();
        QVERIFY2(rig->waitFinished(120000), qPrintable(rig->status()));
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(brokenFrom));
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(300 - brokenFrom));
        const QString status = rig->status();
        const QString end = QStringLiteral("采集结束 (本段 CRC 错位提前收尾, 已保留有效帧; 累计错位 1 次)");
        if (fails) {
            QVERIFY2(status.startsWith(QStringLiteral("采集失败: 丢失 200 帧, 多于收到的 100 帧 (数据损坏或未收全) (结束原因: %1). ").arg(end)),
                     qPrintable(status));
            QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(status), 10000);
            QCOMPARE(box->icon, QMessageBox::Warning);
            QCOMPARE(box->text, status);
            QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
            QVERIFY(!rig->button("uploadButton")->isEnabled());
        } else {
            QVERIFY2(status.startsWith(end + QStringLiteral(". 采集 250 帧")), qPrintable(status));
            QVERIFY(status.contains(lossLine(50, 300)));
            QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 100);
            QVERIFY(rig->button("uploadButton")->isEnabled());
            QTest::qWait(300);
            QVERIFY(!box->seen); // no box
        }
    }

    // Frames 4..9 of the first stream are never sent: once the stream has had its time on the
    // line and stayed silent, the segment asks for those six only, at once; no stall recovery.
    void streamEndedShortAsksForTheMissing()
    {
        rig->dropStreamFrames(4, 10);
        rig->setFrameCount(30);
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_end_short"));
        rig->button("startButton")->click();
        QVERIFY(rig->waitFinished(60000));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);
        QCOMPARE(rig->streamRequests(), (QList<int>{10, 6, 10, 10}));
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(30));
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(0)); // the six were never sent
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集完成. 采集 30 帧")), qPrintable(rig->status()));
        QVERIFY(!rig->status().contains(QStringLiteral("自愈")));
        QCOMPARE(box->icon, QMessageBox::Information);
        const QString text = log.sinceMark();
        QVERIFY(text.contains(QStringLiteral("stream ended short (片段 1): 6 of 10 frames missing, asking again (1/3)")));
        QVERIFY(!text.contains(QStringLiteral("stream stall recovery")));
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.rows.size(), 30);
        QCOMPARE(rowSimIndex(csv, csv.rows.at(3)), 3u);
        QCOMPARE(csv.rows.at(4).at(0), QStringLiteral("4"));
        QCOMPARE(rowSimIndex(csv, csv.rows.at(4)), 10u);
    }

    // Every 5th frame the sensor should send never comes, in segments of 500 and with the real
    // recovery numbers. Each stream that ends short is asked again for what it left out, at most
    // three times per segment; no stall recovery (whose waits run to a minute) is needed, and the
    // capture ends as a success with every frame asked for received or counted lost.
    void recurringDropEndsAfterBoundedRequests()
    {
        const CaptureTuning real;
        CaptureTuning t = quickTuning();
        t.framesPerSegment = real.framesPerSegment;
        t.streamEndTimeouts = real.streamEndTimeouts;
        t.missingReasks = real.missingReasks;
        t.stallTries = real.stallTries;
        t.stallMinWaitMs = real.stallMinWaitMs;
        t.stallLeadFrames = real.stallLeadFrames;
        t.stallMsPerFrame = real.stallMsPerFrame;
        t.recoveryConfirmFrames = real.recoveryConfirmFrames;
        rig->dialog->setTuning(t);
        rig->sim->update([](SimState &s) {
            s.streamFaultRule = [](quint32 counter, int, SimState::StreamFault *f) {
                f->kind = SimState::StreamFault::Drop;
                return counter % 5 == 4;
            };
        });
        rig->setFrameCount(1000);
        auto box = std::make_shared<EndBox>();
        answerEndBox(rig->dialog.get(), box, QStringLiteral("capture_end_recurring_drop"));
        rig->button("startButton")->click();
        // A stall recovery would wait its minute: it is seen as soon as its wait begins.
        const QString stallWait = QStringLiteral("等设备自恢复后重启续采");
        QVERIFY(QTest::qWaitFor([&] { return !rig->finished->isEmpty() || rig->status().contains(stallWait); }, 280000));
        QVERIFY2(!rig->status().contains(stallWait), qPrintable(rig->status()));
        QVERIFY2(rig->waitFinished(10000), qPrintable(rig->status()));
        QTRY_VERIFY2_WITH_TIMEOUT(box->seen, qPrintable(rig->status()), 10000);

        const QString status = rig->status();
        QVERIFY2(status.startsWith(QStringLiteral("采集完成. ")), qPrintable(status));
        QVERIFY2(!status.contains(QStringLiteral("自愈")), qPrintable(status));
        QVERIFY(!log.sinceMark().contains(QStringLiteral("stream stall recovery")));
        QCOMPARE(box->icon, QMessageBox::Information);

        // Two segments of 500, each asked again at most three times, each time for less.
        const QList<int> streams = rig->streamRequests();
        QVERIFY2(streams.size() <= 2 * (1 + real.missingReasks), qPrintable(QString::number(streams.size())));
        QList<QList<int>> bySegment;
        for (int n : streams) {
            if (n == 500)
                bySegment.append(QList<int>());
            QVERIFY(!bySegment.isEmpty());
            bySegment.last() << n;
        }
        QCOMPARE(bySegment.size(), 2);
        for (const QList<int> &segment : bySegment) {
            QVERIFY(segment.size() <= 1 + real.missingReasks);
            for (int i = 1; i < segment.size(); ++i)
                QVERIFY2(segment.at(i) < segment.at(i - 1) && segment.at(i) <= 100,
                         qPrintable(QStringLiteral("asked %1 after %2").arg(segment.at(i)).arg(segment.at(i - 1))));
        }

        // Every row a frame sent whole, in order; every frame asked for received or lost.
        QHash<quint32, char> fate;
        for (const auto &entry : rig->sim->state().streamFrameLog)
            fate.insert(entry.first, entry.second);
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
        qint64 last = -1;
        for (const QStringList &row : csv.rows) {
            const quint32 index = rowSimIndex(csv, row);
            QVERIFY(fate.value(index) == 'w');
            QVERIFY(qint64(index) > last);
            last = index;
        }
        QCOMPARE(rig->dialog->receivedFrameCount() + rig->dialog->lostFrameCount(), qint64(1000));
        QVERIFY2(rig->dialog->receivedFrameCount() >= 990, qPrintable(status));
    }
};

QTEST_MAIN(tst_DataCaptureEnds)
#include "tst_DataCaptureEnds.moc"
