// Whole captures against the simulated sensor: segments, files on disk, roll-over, filters, stop,
// start failures, CRC realignment, the summary and the start guard.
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

class tst_DataCaptureSession : public QObject, private CaptureSessionFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startCase(); }
    void init() { startTest(); }
    void cleanup() { rig.reset(); }

    // Three segments (10, 10, 5), every frame written once, in order, and the summary box.
    void fullCaptureInSegments()
    {
        rig->setFrameCount(25);
        auto box = answerBox(rig->dialog.get());
        start();
        QCOMPARE(rig->started->count(), 1);
        QVERIFY(!rig->button("startButton")->isEnabled());
        QVERIFY(rig->button("stopButton")->isEnabled());
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);

        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(rig->streamRequests(), (QList<int>{10, 10, 5}));
        for (const SimRequest &r : rig->sim->requests(SimMatch::user(0x42, 0xB020)))
            QCOMPARE(int(quint8(r.bytes.at(6))), 12); // the chosen baud level
        QCOMPARE(rig->streamStops(), 0);               // each segment ends by itself
        QCOMPARE(rig->sim->hostBaud(), 115200);        // normal rate restored

        const QStringList files = rig->dialog->captureFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY(QFileInfo(files.first()).fileName().contains(QRegularExpression("^capture_\\d{8}_\\d{6}\\.csv$")));
        QCOMPARE(QFileInfo(files.first()).absolutePath(), QDir(rig->saveDir).absolutePath());
        const CsvFileContent csv = readCaptureCsv(files.first());
        QVERIFY(csv.ok);
        QVERIFY(csv.bom);
        QVERIFY(!csv.crlf);
        QCOMPARE(csv.metadata.size(), 7);
        QCOMPARE(csv.metadata.at(2), QStringLiteral("# device_sn=0123456789ABCDEF00112233"));
        QCOMPARE(csv.metadata.at(5), QStringLiteral("# capture_mode=frame_count"));
        QVERIFY(csv.metadata.at(1).contains(QRegularExpression("^# captured_at_utc=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")));
        QCOMPARE(csv.columns.size(), 519);
        QCOMPARE(csv.rows.size(), 25);
        qint64 lastMs = -1;
        for (int i = 0; i < csv.rows.size(); ++i) {
            const QStringList &row = csv.rows.at(i);
            QCOMPARE(row.size(), 519);
            QCOMPARE(row.at(0), QString::number(i));
            const qint64 ms = row.at(1).toLongLong();
            QVERIFY(ms >= lastMs);
            lastMs = ms;
            QCOMPARE(rowSimIndex(csv, row), quint32(i)); // no frame lost, none twice
        }
        // The record-file viewer reads the file back: every series, every row.
        const RecordFileContent record = readRecordFile(files.first());
        QVERIFY2(record.result.ok, qPrintable(record.result.message));
        for (const QString &key : {"pos_lut", "xc", "y_fit_xc", "sens", "aese"})
            QCOMPARE(record.series.value(key).size(), 25);

        const QString summary = rig->status();
        QVERIFY2(summary.startsWith(QStringLiteral("采集完成. 采集 25 帧, 用时 ")), qPrintable(summary));
        QVERIFY(summary.endsWith(QStringLiteral(" s, 保存到: ") + files.first()));
        QCOMPARE(box->text, summary);
        QCOMPARE(box->title, QStringLiteral("数据采集"));
        QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 100);
        QVERIFY(rig->child<QWidget>("uploadGroup")->isEnabled());
        QVERIFY(rig->button("uploadButton")->isEnabled());
        QCOMPARE(rig->label("uploadHintLabel")->text(), QStringLiteral("就绪. 选择场景 + 填备注后点 \"上传\"."));
        QVERIFY(rig->button("startButton")->isEnabled());
        QVERIFY(!rig->button("stopButton")->isEnabled());
    }

    void rollOver_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<QList<int>>("rowsPerFile");
        QTest::newRow("exactly one file") << 7 << QList<int>{7};
        QTest::newRow("empty last part is removed") << 14 << QList<int>{7, 7};
        QTest::newRow("three files") << 15 << QList<int>{7, 7, 1};
    }

    void rollOver()
    {
        QFETCH(int, frames);
        QFETCH(QList<int>, rowsPerFile);
        CaptureTuning t = quickTuning();
        t.rowsPerFile = 7;
        rig->dialog->setTuning(t);
        rig->setFrameCount(frames);
        auto box = answerBox(rig->dialog.get());
        start();
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);

        const QStringList files = rig->dialog->captureFiles();
        QCOMPARE(files.size(), rowsPerFile.size());
        const QString base = QFileInfo(files.first()).completeBaseName();
        QCOMPARE(QDir(rig->saveDir).entryList({"*.csv"}, QDir::Files).size(), files.size()); // nothing left over
        int next = 0;
        for (int f = 0; f < files.size(); ++f) {
            const QString expectedName = f == 0 ? base + ".csv" : QStringLiteral("%1_part%2.csv").arg(base).arg(f + 1, 2, 10, QLatin1Char('0'));
            QCOMPARE(QFileInfo(files.at(f)).fileName(), expectedName);
            const CsvFileContent csv = readCaptureCsv(files.at(f));
            QVERIFY(csv.bom);
            QCOMPARE(csv.metadata.size(), 7); // every part carries its own header
            QCOMPARE(csv.columns.size(), 519);
            QCOMPARE(csv.rows.size(), rowsPerFile.at(f));
            for (const QStringList &row : csv.rows)
                QCOMPARE(row.at(0), QString::number(next++)); // numbering continues across files
        }
        QCOMPARE(next, frames);
        if (files.size() > 1) {
            QVERIFY(log.sinceMark().contains(QStringLiteral("capture: CSV 滚动到 %1 (第 2 个文件)").arg(files.at(1))));
            QVERIFY(rig->status().contains(QStringLiteral("采集完成. 累计 %1 帧").arg(frames)));
            QVERIFY(rig->status().contains(QStringLiteral("共 %1 个 CSV 文件:\n  · %2.csv\n  · %2_part02.csv")
                                               .arg(files.size())
                                               .arg(base)));
            QCOMPARE(rig->label("uploadHintLabel")->text(),
                     QStringLiteral("就绪 (共 %1 个 CSV 文件, 点上传将依次全部上报).").arg(files.size()));
        }
    }

    // A part file that cannot be opened ends the capture; what was written stays listed.
    void rollOverFailureKeepsWrittenFiles()
    {
        CaptureTuning t = quickTuning();
        t.rowsPerFile = 12;
        rig->dialog->setTuning(t);
        rig->setFrameCount(20);
        start();
        QCOMPARE(rig->dialog->captureFiles().size(), 1);
        const QString first = rig->dialog->captureFiles().first();
        // A folder where the next part file should go.
        QVERIFY(QDir().mkpath(QFileInfo(first).absolutePath() + "/" + QFileInfo(first).completeBaseName() + "_part02.csv"));
        QVERIFY(rig->waitFinished(30000));
        QVERIFY(rig->status().startsWith(QStringLiteral("CSV 文件滚动失败: ")));
        QCOMPARE(rig->dialog->captureFiles(), QStringList{first});
        QCOMPARE(readCaptureCsv(first).rows.size(), 12);
        // The 8 frames never received are lost; fewer than those kept, so it ends as a success:
        // the data is good.
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(8));
        QVERIFY(rig->button("uploadButton")->isEnabled());
        QCOMPARE(rig->streamStops(), 2);                    // mid-segment: stopped at the high, then the normal rate
    }

    void filters_data()
    {
        QTest::addColumn<int>("filter");
        QTest::addColumn<bool>("invalidEveryThird");
        QTest::addColumn<int>("saved");
        QTest::newRow("all frames") << 0 << true << 20;
        QTest::newRow("pos_lut invalid") << 1 << true << 7;
        QTest::newRow("nothing matches") << 1 << false << 0;
    }

    void filters()
    {
        QFETCH(int, filter);
        QFETCH(bool, invalidEveryThird);
        QFETCH(int, saved);
        if (invalidEveryThird) {
            rig->sim->update([](SimState &s) {
                s.frameSource = [](quint32 index) {
                    SimDebugFrameData f = simDemoFrame(index);
                    if (index % 3 == 0)
                        f.posLut = 9999999;
                    return f;
                };
            });
        }
        rig->combo("filterCombo")->setCurrentIndex(filter);
        rig->setFrameCount(20);
        auto box = answerBox(rig->dialog.get());
        start();
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);

        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(20));
        QCOMPARE(rig->dialog->savedFrameCount(), saved);
        QCOMPARE(rig->dialog->skippedFrameCount(), 20 - saved);
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.rows.size(), saved);
        QCOMPARE(csv.columns.size(), 519); // a file without rows still has its header
        const int pos = csv.column("pos_lut");
        for (const QStringList &row : csv.rows) {
            if (filter == 1) {
                QCOMPARE(row.at(pos), QStringLiteral("9999999"));
                QCOMPARE(rowSimIndex(csv, row) % 3, 0u);
            }
            QCOMPARE(row.at(0).toUInt(), rowSimIndex(csv, row)); // frame_idx counts dropped frames too
        }
        QLabel *stats = rig->label("filterStatsLabel");
        if (filter == 0) {
            QVERIFY(stats->isHidden());
        } else {
            QVERIFY(!stats->isHidden());
            QCOMPARE(stats->text(), QStringLiteral("写盘：%1 帧  过滤丢弃：%2 帧").arg(saved).arg(20 - saved));
        }
        QCOMPARE(rig->button("uploadButton")->isEnabled(), saved > 0); // nothing saved, nothing to upload
    }

    void stopDuringSegmentStopsStream()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        rig->dialog->setTuning(t);
        rig->setFrameCount(500);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 10, 20000);
        auto box = answerBox(rig->dialog.get());
        rig->button("stopButton")->click();
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Idle));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(rig->streamStops(), 2); // at the high rate, then at the normal one
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QVERIFY(box->text.startsWith(QStringLiteral("已手动停止. 采集 ")));
        // Frames the reader held unread when the Stop came are not damage.
        QCOMPARE(rig->dialog->lostFrameCount(), qint64(0));
        QVERIFY(!box->text.contains(QStringLiteral("期间丢失")));
        const qint64 got = rig->dialog->receivedFrameCount();
        QVERIFY(got < 500);
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), int(got));
        QCOMPARE(rig->finished->count(), 1);
    }

    void stopInGapSendsNothing()
    {
        CaptureTuning t = quickTuning();
        t.guardGapMs = 20000;
        rig->dialog->setTuning(t);
        rig->setFrameCount(20);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(rig->status().contains(QStringLiteral("片段 1 完成, 等待 20000ms 守护后继续…")), 20000);
        const int requestsBefore = rig->sim->requests().size();
        auto box = answerBox(rig->dialog.get());
        rig->button("stopButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(rig->sim->requests().size(), requestsBefore); // the port already runs at the normal rate
        QCOMPARE(rig->streamStarts(), 1);
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(10));
        QVERIFY(box->text.startsWith(QStringLiteral("已手动停止. 采集 10 帧")));
    }

    void firstSegmentWithoutAnswer_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("starts");
        QTest::newRow("high rate: toggle, then drain") << 12 << 3;
        QTest::newRow("high rate equals normal: drain only") << 4 << 2;
    }

    void firstSegmentWithoutAnswer()
    {
        QFETCH(int, level);
        rig->sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1));
        rig->combo("highBaudCombo")->setCurrentIndex(level);
        rig->setFrameCount(20);
        auto box = answerBox(rig->dialog.get());
        start();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(box->text, QStringLiteral("启动数据采集失败: 0xB020 应答超时"));
        QCOMPARE(rig->status(), QStringLiteral("启动失败: 0xB020 应答超时"));
        QTEST(rig->streamStarts(), "starts");
        QCOMPARE(rig->started->count(), 1);
        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Idle));
        QVERIFY(rig->button("startButton")->isEnabled());
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QVERIFY(csv.ok); // the header-only file stays
        QCOMPARE(csv.columns.size(), 519);
        QCOMPARE(csv.rows.size(), 0);
        QCOMPARE(rig->sim->hostBaud(), 115200);
    }

    // The user presses Stop while the first 0xB020 waits for its answer. The Stop is obeyed at
    // once: no further start, no frame, one finish, one box, the port back at its normal rate.
    void stopDuringStartRecovery_data()
    {
        QTest::addColumn<int>("silentStarts");
        QTest::newRow("second start would be answered") << 1;
        QTest::newRow("second start would be silent too") << -1;
    }

    void stopDuringStartRecovery()
    {
        QFETCH(int, silentStarts);
        rig->sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), silentStarts));
        rig->setFrameCount(20);
        auto box = answerBox(rig->dialog.get());
        QTimer::singleShot(50, rig->button("stopButton"), &QPushButton::click);
        start();
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        // Nothing saved: a failure that says why, in a warning box.
        QVERIFY2(box->text.startsWith(QStringLiteral("采集失败: 未收到任何帧 (结束原因: 已手动停止). 采集 0 帧")),
                 qPrintable(box->text));

        // Room for a recovery that carried on regardless (its drains are short here).
        QTest::qWait(1500);
        QCOMPARE(rig->finished->count(), 1);
        QVERIFY(!QApplication::activeModalWidget()); // no second box
        QCOMPARE(rig->streamStarts(), 1);
        QCOMPARE(rig->streamStops(), 2); // at the rate the sensor may stream at, then the normal one
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QCOMPARE(rig->dialog->receivedFrameCount(), qint64(0));
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), 0);
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集失败: 未收到任何帧 (结束原因: 已手动停止). ")),
                 qPrintable(rig->status()));
        QVERIFY(rig->button("startButton")->isEnabled());
        QVERIFY(!rig->button("stopButton")->isEnabled());
    }

    // Stop right after a CRC misalignment, before the realignment drain: the capture stays
    // ended and its summary is not overwritten by the next segment's status.
    void stopDuringRealignment()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 100;
        rig->dialog->setTuning(t);
        rig->sim->update([](SimState &s) {
            for (int i = 3; i < 100; ++i) {
                SimState::StreamFault f;
                f.kind = SimState::StreamFault::CorruptCrc;
                f.frame = i;
                s.streamFaults << f;
            }
        });
        rig->setFrameCount(200);
        start();
        // Queued after the dialog's own handler of the same signal: the click comes while the
        // realignment is under way.
        connect(rig->poll.get(), &DebugPollThread::pollingAutoDisabled, rig->dialog.get(),
                [this] { rig->button("stopButton")->click(); });
        auto box = answerBox(rig->dialog.get());
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QTest::qWait(1500);
        // The realignment wrote off the rest of the broken segment: most of the frames are lost.
        QVERIFY2(rig->status().startsWith(QStringLiteral("采集失败: 丢失 97 帧, 多于收到的 3 帧 (数据损坏或未收全) "
                                                         "(结束原因: 已手动停止). 采集 3 帧")),
                 qPrintable(rig->status()));
        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(rig->streamStarts(), 1);
        QCOMPARE(rig->sim->hostBaud(), 115200);
    }

    // A capture that saved nothing, or lost most of its frames, ends as a failure that says why:
    // a warning box, an empty progress bar, nothing offered for upload.
    void captureThatSavedNothingFails_data()
    {
        QTest::addColumn<int>("wholeEvery"); // a frame sent whole every N-th, 0 none
        QTest::addColumn<QString>("headline");
        QTest::newRow("every frame broken") << 0 << QStringLiteral("采集失败: 未收到任何完整帧 (丢失 20 帧: 数据损坏或未收全)");
        // Three broken frames between whole ones: every whole frame lies on the grid of its
        // segment's start and is kept, and still most frames are lost.
        QTest::newRow("most frames broken") << 4 << QStringLiteral("采集失败: 丢失 15 帧, 多于收到的 5 帧 (数据损坏或未收全)");
    }

    void captureThatSavedNothingFails()
    {
        QFETCH(int, wholeEvery);
        rig->sim->update([=](SimState &s) {
            s.streamFaultRule = [=](quint32 counter, int, SimState::StreamFault *f) {
                if (wholeEvery > 0 && int(counter) % wholeEvery == 0)
                    return false;
                f->kind = SimState::StreamFault::CorruptCrc;
                return true;
            };
        });
        rig->setFrameCount(20);
        auto box = answerBox(rig->dialog.get(), QMessageBox::Ok, 60000);
        start();
        QVERIFY(rig->waitFinished(60000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QFETCH(QString, headline);
        QVERIFY2(box->text.startsWith(headline + QStringLiteral(" (结束原因: 采集完成). 采集 ")), qPrintable(box->text));
        QCOMPARE(rig->status(), box->text);
        QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QCOMPARE(rig->dialog->lostFrameCount() + rig->dialog->receivedFrameCount(), qint64(20));
    }

    // The port closed under a running capture (the main window's close, after it has stopped
    // the poll thread) ends the capture as interrupted, keeping and listing its file.
    void portClosedEndsCapture_data()
    {
        QTest::addColumn<bool>("inGap");
        QTest::newRow("while streaming") << false;
        QTest::newRow("between segments") << true;
    }

    void portClosedEndsCapture()
    {
        QFETCH(bool, inGap);
        CaptureTuning t = quickTuning();
        t.framesPerSegment = inGap ? 10 : 500;
        t.guardGapMs = 20000;
        rig->dialog->setTuning(t);
        rig->setFrameCount(500);
        start();
        if (inGap)
            QTRY_VERIFY_WITH_TIMEOUT(rig->status().startsWith(QStringLiteral("片段 1 完成")), 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 5, 20000);
        auto box = answerBox(rig->dialog.get());
        rig->poll->setEnabled(false);
        rig->poll->waitIdle(800);
        rig->client->closePort();
        rig->dialog->onPortClosed();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        // Most of the 500 frames asked for never came: a failure, led by the line's own warning.
        QVERIFY2(box->text.startsWith(QStringLiteral("采集失败: 丢失 ")), qPrintable(box->text));
        QVERIFY2(box->text.endsWith(QStringLiteral("\n采集中断：串口已关闭\n波特率已恢复，可重新开始采集。")
                                    + lossLine(500 - rig->dialog->receivedFrameCount(), 500)),
                 qPrintable(box->text));
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Idle));
        QCOMPARE(rig->finished->count(), 1);
        QVERIFY2(rig->status().contains(QStringLiteral(" (结束原因: 通信中断，采集已停止：串口已关闭). 采集 ")), qPrintable(rig->status()));
        const QStringList files = rig->dialog->captureFiles();
        QCOMPARE(files.size(), 1);
        QVERIFY(rig->status().contains(files.first() + QStringLiteral("\n(期间丢失 ")));
        const qint64 got = rig->dialog->receivedFrameCount();
        QVERIFY(got > 0);
        QCOMPARE(qint64(readCaptureCsv(files.first()).rows.size()), got);
        QCOMPARE(rig->dialog->lostFrameCount(), 500 - got);
        QVERIFY(rig->button("startButton")->isEnabled());
    }

    // A full disk (the file size limit) in the header or in a row: the capture ends with the
    // system's own error text first, is not saved and not offered for upload.
    void csvWriteFailure_data()
    {
        QTest::addColumn<int>("limitBytes");
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("seenWhileStreaming"); // the failed write reached the disk mid-capture
        QTest::newRow("in the header") << 1000 << 3 << false;
        QTest::newRow("in a row") << 12000 << 40 << true;
    }

    void csvWriteFailure()
    {
        QFETCH(int, limitBytes);
        QFETCH(int, frames);
        rig->setFrameCount(frames);
        auto box = answerBox(rig->dialog.get());
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit limited = saved;
        limited.rlim_cur = rlim_t(limitBytes);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        start();
        const bool ended = rig->waitFinished(30000);
        setrlimit(RLIMIT_FSIZE, &saved);
        QVERIFY(ended);
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        const QString expected = QStringLiteral("CSV 文件写入失败: %1").arg(QString::fromLocal8Bit(strerror(EFBIG)));
        QVERIFY2(rig->status().startsWith(expected), qPrintable(rig->status()));
        QCOMPARE(box->text, rig->status());
        QCOMPARE(rig->finished->count(), 1);
        QVERIFY(!rig->button("uploadButton")->isEnabled());
        QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
        QCOMPARE(rig->sim->hostBaud(), 115200);
        // A failed row ends the capture as soon as it is seen: the stream is stopped in its
        // first segment.
        QFETCH(bool, seenWhileStreaming);
        if (seenWhileStreaming) {
            QVERIFY2(rig->dialog->receivedFrameCount() < 10, qPrintable(QString::number(rig->dialog->receivedFrameCount())));
            QCOMPARE(rig->streamStarts(), 1);
            QCOMPARE(rig->streamStops(), 2); // at the high rate, then at the normal one
        }
    }

    void laterSegmentWithoutAnswerEndsCapture()
    {
        SimFault silent = SimFault::make(SimFaultKind::Silent, SimMatch::user(0x42, 0xB020), -1);
        silent.skip = 1;
        rig->sim->addFault(silent);
        rig->setFrameCount(20);
        start();
        QVERIFY(rig->waitFinished(30000));
        QCOMPARE(rig->status().section(QLatin1Char('.'), 0, 0), QStringLiteral("第 2 段启动失败 (0xB020 应答超时), 已收尾"));
        QCOMPARE(rig->streamStarts(), 2); // a healthy chain gets no second try
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), 10);
        QVERIFY(!rig->button("uploadButton")->isEnabled()); // not a success
        QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 0);
    }

    void crcMisalignment_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<QString>("summaryStart");
        QTest::newRow("segments left: realign, continue")
            << 1000 << qint64(503) << QStringLiteral("采集完成. 采集 503 帧");
        QTest::newRow("last segment: end early")
            << 500 << qint64(3) << QStringLiteral("采集失败: 丢失 ");
    }

    void crcMisalignment()
    {
        QFETCH(int, frames);
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        t.realignDrainTotalMs = CaptureTuning().realignDrainTotalMs;
        rig->dialog->setTuning(t);
        // The rest of the segment is broken (about 4 s of it), so all five failed reads see CRC
        // errors. The sensor hears only what is sent at its own rate: the next segment's start
        // must wait until the broken segment has run out (the realignment drain).
        rig->sim->update([](SimState &s) {
            s.baudCheck = true;
            for (int i = 3; i < 500; ++i) {
                SimState::StreamFault f;
                f.kind = SimState::StreamFault::CorruptCrc;
                f.frame = i;
                s.streamFaults << f;
            }
        });
        rig->setFrameCount(frames);
        const bool endsEarly = frames == 500;
        // The capture that continues ends with the information box; the one that ends early lost
        // most of its frames: a failure, with the warning box.
        std::shared_ptr<SeenModal> box = answerBox(rig->dialog.get(), QMessageBox::Ok, 30000);
        start();
        QVERIFY(rig->waitFinished(40000));
        QTEST(rig->dialog->receivedFrameCount(), "received");
        QFETCH(QString, summaryStart);
        QVERIFY2(rig->status().startsWith(summaryStart), qPrintable(rig->status()));
        QVERIFY(rig->status().endsWith(QStringLiteral("\n(期间 CRC 错位重对齐 1 次, 每次丢弃当前段错位后的剩余帧)")));
        QVERIFY(log.sinceMark().contains(QStringLiteral("[WARNING] 流式 CRC 错位 (累计 1 次): debug轮询连续失败已自动停止：流式 debug 帧 CRC 错误")));
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QCOMPARE(rig->sim->state().sensorBaud, 115200);
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QCOMPARE(box->text, rig->status());
        if (endsEarly) {
            // Most frames lost: a failure that says why. The rest of the segment, never
            // received, counts as lost.
            QCOMPARE(rig->dialog->lostFrameCount(), qint64(497));
            QVERIFY2(rig->status().contains(QStringLiteral("帧, 多于收到的 3 帧 (数据损坏或未收全) (结束原因: 采集结束 (本段 CRC "
                                                          "错位提前收尾, 已保留有效帧; 累计错位 1 次)). 采集 3 帧")),
                     qPrintable(rig->status()));
            QVERIFY(!rig->button("uploadButton")->isEnabled());
        }
    }

    void durationModeEndsOnTimer()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        rig->dialog->setTuning(t);
        rig->combo("modeCombo")->setCurrentIndex(1);
        rig->spin("durationSpin")->setValue(1);
        auto box = answerBox(rig->dialog.get());
        start();
        QCOMPARE(rig->label("countLabel")->text(), QStringLiteral("已采集：0 帧 (目标 1 秒, 分 1 段)"));
        QCOMPARE(rig->streamRequests(), QList<int>{124}); // 1250000 baud: 119 frames a second + 5
        QVERIFY(rig->waitFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QVERIFY2(box->text.startsWith(QStringLiteral("采集完成 (已到设定时长). 采集 ")), qPrintable(box->text));
        QCOMPARE(rig->streamStops(), 2); // the timer ended a segment still running: high, then normal rate
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.metadata.at(5), QStringLiteral("# capture_mode=duration"));
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
    }

    void continuousModeRunsUntilStopped()
    {
        rig->combo("modeCombo")->setCurrentIndex(2);
        QVERIFY(!rig->spin("frameCountSpin")->isEnabled());
        QVERIFY(!rig->spin("durationSpin")->isEnabled());
        start();
        QCOMPARE(rig->label("countLabel")->text(), QStringLiteral("已采集：0 帧 (连续分段, 点停止结束)"));
        QCOMPARE(rig->child<QProgressBar>("progressBar")->maximum(), 0); // busy
        QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 25, 30000);
        QVERIFY(rig->label("countLabel")->text().contains(QStringLiteral("  (片段 3)")));
        auto box = answerBox(rig->dialog.get());
        rig->button("stopButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QVERIFY(box->text.startsWith(QStringLiteral("已手动停止. 采集 ")));
        QVERIFY(rig->streamRequests().size() >= 3);
        for (int quota : rig->streamRequests())
            QCOMPARE(quota, 10);
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(csv.metadata.at(5), QStringLiteral("# capture_mode=manual"));
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
    }

    void startGuardDefersNextCapture()
    {
        CaptureTuning t = quickTuning();
        t.sessionGuardMs = 2500;
        rig->dialog->setTuning(t);
        rig->setFrameCount(5);
        auto box = answerBox(rig->dialog.get());
        start();
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);

        auto box2 = answerBox(rig->dialog.get());
        start();
        QCOMPARE(rig->started->count(), 1);
        QVERIFY2(rig->status().contains(QRegularExpression("^距上次会话结束不足 2500ms, 等 \\d+ms 避开 stream 帧序号竞争…$")),
                 qPrintable(rig->status()));
        QVERIFY(!rig->button("startButton")->isEnabled());
        QVERIFY(!rig->lineEdit("saveDirEdit")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(rig->started->count(), 2, 10000); // starts on its own
        QVERIFY(rig->waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box2->seen, 10000);
        QCOMPARE(rig->finished->count(), 2);
    }

    void closeDuringCaptureAsks()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        rig->dialog->setTuning(t);
        rig->setFrameCount(500);
        rig->dialog->show();
        start();
        QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 5, 20000);

        auto no = answerBox(rig->dialog.get(), QMessageBox::No);
        QVERIFY(!rig->dialog->close());
        QVERIFY(no->seen);
        QCOMPARE(no->text, QStringLiteral("正在采集中, 关闭将中止采集并恢复波特率. 确定?"));
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Capturing));

        QSignalSpy dialogFinished(rig->dialog.get(), &QDialog::finished);
        auto yes = answerBox(rig->dialog.get(), QMessageBox::Yes);
        QVERIFY(rig->dialog->close());
        QVERIFY(yes->seen);
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Idle));
        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(dialogFinished.count(), 1);
        QCOMPARE(rig->streamStops(), 2); // at the high rate, then at the normal one
        QVERIFY(rig->status().startsWith(QStringLiteral("窗口关闭中止. 采集 ")));
    }

    // Escape closes the dialog without asking: the capture ends before the dialog reports
    // that it closed (the owner resumes its own polling then), with the stream stopped.
    void escapeEndsCaptureBeforeClosing()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        rig->dialog->setTuning(t);
        rig->setFrameCount(500);
        rig->dialog->show();
        start();
        QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 5, 20000);
        int captureFinishedAtClose = -1;
        connect(rig->dialog.get(), &QDialog::finished, rig->dialog.get(),
                [this, &captureFinishedAtClose] { captureFinishedAtClose = rig->finished->count(); });
        QTest::keyClick(rig->dialog.get(), Qt::Key_Escape);
        QVERIFY(!rig->dialog->isVisible());
        QCOMPARE(captureFinishedAtClose, 1);
        QCOMPARE(rig->dialog->captureState(), int(DataCaptureDialog::Idle));
        QCOMPARE(rig->streamStops(), 2); // at the high rate, then at the normal one
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QVERIFY(!rig->poll->isPollingEnabled());
        QVERIFY(!QApplication::activeModalWidget()); // no summary box
        const CsvFileContent csv = readCaptureCsv(rig->dialog->captureFiles().first());
        QCOMPARE(qint64(csv.rows.size()), rig->dialog->receivedFrameCount());
        QVERIFY(!rig->button("uploadButton")->isEnabled()); // broken off: not a saved capture
    }

    // Destroyed mid-capture (its owner goes away): stream stopped, file complete on disk, no
    // summary and no captureFinished.
    void destructionMidCaptureStopsStream()
    {
        CaptureTuning t = quickTuning();
        t.framesPerSegment = 500;
        rig->dialog->setTuning(t);
        rig->setFrameCount(500);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(rig->dialog->receivedFrameCount() >= 5, 20000);
        const QString file = rig->dialog->captureFiles().first();
        QSignalSpy finished(rig->dialog.get(), &DataCaptureDialog::captureFinished);
        rig->dialog.reset();
        QCOMPARE(finished.count(), 0);
        QCOMPARE(rig->streamStops(), 2); // at the high rate, then at the normal one
        QCOMPARE(rig->sim->hostBaud(), 115200);
        const CsvFileContent csv = readCaptureCsv(file);
        QVERIFY(csv.rows.size() >= 5);
        QCOMPARE(csv.rows.last().size(), 519); // the last row is whole
    }
};

QTEST_MAIN(tst_DataCaptureSession)
#include "tst_DataCaptureSession.moc"
