// Whole captures against the simulated sensor: segments, files on disk, roll-over, filters, stop,
// start failures, CRC realignment, stall recovery, the summary and the start guard.
#include "capture/CaptureTestRig.h"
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

class tst_DataCaptureSession : public QObject
{
    Q_OBJECT

    MarkedLog log;
    QTemporaryDir workDir;
    std::unique_ptr<CaptureRig> rig;

    void start() { rig->button("startButton")->click(); }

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

private slots:
    void initTestCase()
    {
        QVERIFY(log.start());
        QVERIFY(workDir.isValid());
        setWorkDirBaseForTesting(workDir.path());
        std::signal(SIGXFSZ, SIG_IGN); // a write beyond the file size limit fails instead of killing
    }

    void init()
    {
        QString why;
        QVERIFY2(freshCaptureRig(rig, &why), qPrintable(why));
        log.mark();
    }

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
        QVERIFY(box->text.endsWith(QStringLiteral("\n采集中断：串口已关闭\n波特率已恢复，可重新开始采集。")));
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
        QCOMPARE(box->text, QStringLiteral("%1\n采集中断：%2\n已尝试自动重连 3 次未成功，设备可能需断电重启。\n波特率已恢复，可重新开始采集。").arg(failure, reason));
        QCOMPARE(rig->finished->count(), 1);
        QCOMPARE(rig->sim->hostBaud(), 115200);
        QCOMPARE(readCaptureCsv(rig->dialog->captureFiles().first()).rows.size(), 4);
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
            QVERIFY2(rig->status().contains(QStringLiteral("\n(期间丢失 %1 帧: 数据损坏或未收全, 未写入文件)").arg(lost)),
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
            QVERIFY2(rig->status().contains(QStringLiteral("\n(期间丢失 %1 帧: 数据损坏或未收全, 未写入文件)").arg(broken)),
                     qPrintable(rig->status()));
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
