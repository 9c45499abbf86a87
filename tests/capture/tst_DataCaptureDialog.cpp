// The data capture dialog's window: its initial state, the mode and unit controls, the start
// refusals, and a screenshot after a capture.
#include "capture/CaptureTestRig.h"
#include "common/AppStyle.h"
#include "support/TextContrast.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QProgressBar>
#include <QScopeGuard>
#include <QtTest>

class tst_DataCaptureDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir workDir;

    template <typename T = QWidget>
    static T *child(QWidget *dialog, const char *name)
    {
        return dialog->findChild<T *>(QLatin1String(name));
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(workDir.isValid());
        setWorkDirBaseForTesting(workDir.path());
    }
    void cleanupTestCase() { setWorkDirBaseForTesting(QString()); }

    void initialState()
    {
        DataCaptureDialog d(nullptr, nullptr, {});
        QCOMPARE(d.windowTitle(), QStringLiteral("数据采集"));
        QVERIFY(d.isModal());
        QVERIFY(d.minimumWidth() >= 760);
        QCOMPARE(d.minimumHeight(), d.maximumHeight()); // fixed height
        QCOMPARE(child<QLineEdit>(&d, "saveDirEdit")->text(), recordDir());
        QVERIFY(recordDir().startsWith(QDir::toNativeSeparators(workDir.path())));
        QVERIFY(QFileInfo(recordDir()).isDir());
        auto *baud = child<QComboBox>(&d, "highBaudCombo");
        QCOMPARE(baud->count(), 13);
        QCOMPARE(baud->currentText(), QStringLiteral("460800"));
        QCOMPARE(baud->currentData().toInt(), 7);
        QCOMPARE(baud->itemText(12), QStringLiteral("1250000"));
        auto *filter = child<QComboBox>(&d, "filterCombo");
        QCOMPARE(filter->count(), 4);
        QCOMPARE(filter->itemText(3), QStringLiteral("异常合集 (上面任一)"));
        QCOMPARE(child<QSpinBox>(&d, "frameCountSpin")->value(), 1000);
        QCOMPARE(child<QSpinBox>(&d, "frameCountSpin")->maximum(), 65535);
        QVERIFY(!child<QGroupBox>(&d, "uploadGroup")->isEnabled());
        QVERIFY(!child<QPushButton>(&d, "uploadButton")->isEnabled());
        QVERIFY(child<QCheckBox>(&d, "uploadLutCheck")->isChecked());
        QVERIFY(child<QProgressBar>(&d, "uploadProgressBar")->isHidden());
        QVERIFY(!child<QPushButton>(&d, "stopButton")->isEnabled());
        QCOMPARE(child<QLabel>(&d, "statusLabel")->text(), QStringLiteral("就绪"));
        QCOMPARE(child<QLabel>(&d, "countLabel")->text(), QStringLiteral("已采集：0 / 0 帧"));
        QCOMPARE(child<QLabel>(&d, "currentFileLabel")->text(), QStringLiteral("当前文件：未开始"));
        QCOMPARE(child<QLineEdit>(&d, "remarkEdit")->maxLength(), 200);
    }

    // The numbers a new dialog captures with: the program's own, which every quicker test
    // tuning shrinks.
    void productionTuning_data()
    {
        QTest::addColumn<int>("actual");
        QTest::addColumn<int>("expected");
        const CaptureTuning t = DataCaptureDialog(nullptr, nullptr, {}).captureTuning();
        QTest::newRow("rows per file") << t.rowsPerFile << 30000;
        QTest::newRow("frames per segment") << t.framesPerSegment << 500;
        QTest::newRow("guard gap ms") << t.guardGapMs << 3000;
        QTest::newRow("session guard ms") << t.sessionGuardMs << 3000;
        QTest::newRow("stream read timeout ms") << t.streamReadTimeoutMs << 2000;
        QTest::newRow("request mode timeout ms") << t.requestModeTimeoutMs << 1000;
        QTest::newRow("poll pause wait ms") << t.pollPauseWaitMs << 800;
        QTest::newRow("finish poll wait ms") << t.finishPollWaitMs << 1000;
        QTest::newRow("stream settle ms") << t.streamSettleMs << 30;
        QTest::newRow("stream ack timeout ms") << t.streamAckTimeoutMs << 300;
        QTest::newRow("stop settle ms") << t.stopSettleMs << 30;
        QTest::newRow("stop ack timeout ms") << t.stopAckTimeoutMs << 200;
        QTest::newRow("high drain idle ms") << t.highDrainIdleMs << 400;
        QTest::newRow("high drain total ms") << t.highDrainTotalMs << 16000;
        QTest::newRow("normal drain idle ms") << t.normalDrainIdleMs << 80;
        QTest::newRow("normal drain total ms") << t.normalDrainTotalMs << 600;
        QTest::newRow("realign drain idle ms") << t.realignDrainIdleMs << 400;
        QTest::newRow("realign drain total ms") << t.realignDrainTotalMs << 13000;
        QTest::newRow("stall tries") << t.stallTries << 3;
        QTest::newRow("stall least wait ms") << t.stallMinWaitMs << 3000;
        QTest::newRow("stall lead frames") << t.stallLeadFrames << 680;
        QTest::newRow("stall ms per frame") << t.stallMsPerFrame << 50;
        QTest::newRow("recovery confirm frames") << t.recoveryConfirmFrames << 100;
    }
    void productionTuning()
    {
        QFETCH(int, actual);
        QTEST(actual, "expected");
    }

    void modeEnablesItsInputs_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("frames");
        QTest::addColumn<bool>("duration");
        QTest::newRow("frame count") << 0 << true << false;
        QTest::newRow("duration") << 1 << false << true;
        QTest::newRow("continuous") << 2 << false << false;
    }
    void modeEnablesItsInputs()
    {
        QFETCH(int, mode);
        QFETCH(bool, frames);
        QFETCH(bool, duration);
        DataCaptureDialog d(nullptr, nullptr, {});
        child<QComboBox>(&d, "modeCombo")->setCurrentIndex(mode);
        QCOMPARE(child<QSpinBox>(&d, "frameCountSpin")->isEnabled(), frames);
        QCOMPARE(child<QLabel>(&d, "frameCountLabel")->isEnabled(), frames);
        QCOMPARE(child<QSpinBox>(&d, "durationSpin")->isEnabled(), duration);
        QCOMPARE(child<QComboBox>(&d, "durationUnitCombo")->isEnabled(), duration);
    }

    void durationUnitClampsValue_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("after");
        QTest::newRow("60 s to hours") << 60 << 2 << 24 << 24;
        QTest::newRow("2000 to minutes") << 2000 << 1 << 1440 << 1440;
        QTest::newRow("number is not converted") << 30 << 1 << 1440 << 30;
    }
    void durationUnitClampsValue()
    {
        QFETCH(int, value);
        QFETCH(int, unit);
        DataCaptureDialog d(nullptr, nullptr, {});
        auto *spin = child<QSpinBox>(&d, "durationSpin");
        spin->setValue(value);
        child<QComboBox>(&d, "durationUnitCombo")->setCurrentIndex(unit);
        QTEST(spin->maximum(), "maximum");
        QTEST(spin->value(), "after");
        child<QComboBox>(&d, "durationUnitCombo")->setCurrentIndex(0);
        QCOMPARE(spin->maximum(), 86400);
    }

    void startRefusals_data()
    {
        QTest::addColumn<bool>("portOpen");
        QTest::addColumn<bool>("withThread");
        QTest::addColumn<QString>("folder"); // "@file" = a folder below a plain file
        QTest::addColumn<QString>("text");
        QTest::newRow("port closed") << false << true << "x" << "串口未打开.";
        QTest::newRow("no debug thread") << true << false << "x" << "内部错误: debug 线程未初始化.";
        QTest::newRow("empty folder") << true << true << "   " << "请先选择保存目录.";
        QTest::newRow("folder cannot be made") << true << true << "@file" << "无法创建保存目录.";
    }
    void startRefusals()
    {
        QFETCH(bool, portOpen);
        QFETCH(bool, withThread);
        QFETCH(QString, folder);
        CaptureRig rig;
        QString why;
        QVERIFY2(rig.setUp(&why), qPrintable(why));
        if (!portOpen)
            rig.client->closePort();
        DataCaptureDialog d(rig.client.get(), withThread ? rig.poll.get() : nullptr, {});
        if (folder == QLatin1String("@file")) {
            QFile plain(workDir.filePath("plain"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            plain.close();
            folder = plain.fileName() + "/sub";
        } else if (folder == QLatin1String("x")) {
            folder = workDir.filePath("refused");
        }
        child<QLineEdit>(&d, "saveDirEdit")->setText(folder);
        QSignalSpy started(&d, &DataCaptureDialog::captureStarted);
        auto box = answerBox(&d);
        child<QPushButton>(&d, "startButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QTEST(box->text, "text");
        QCOMPARE(box->title, QStringLiteral("数据采集"));
        QCOMPARE(started.count(), 0);
        QCOMPARE(d.captureState(), int(DataCaptureDialog::Idle));
        QVERIFY(child<QPushButton>(&d, "startButton")->isEnabled());
        QCOMPARE(rig.streamStarts(), 0);
    }

    void screenshotAfterCapture()
    {
        CaptureRig rig;
        QString why;
        QVERIFY2(rig.setUp(&why), qPrintable(why));
        rig.setFrameCount(15);
        rig.combo("filterCombo")->setCurrentIndex(3);
        rig.dialog->show();
        auto box = answerBox(rig.dialog.get());
        rig.button("startButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(rig.dialog->receivedFrameCount() >= 3, 20000);
        saveScreenshot(rig.dialog.get(), QStringLiteral("data_capture_running"));
        QVERIFY(rig.waitFinished(30000));
        QTRY_VERIFY_WITH_TIMEOUT(box->seen, 10000);
        QVERIFY(!saveScreenshot(rig.dialog.get(), QStringLiteral("data_capture_finished")).isEmpty()
                || qEnvironmentVariableIsEmpty("ZOR_ARTEFACT_DIR"));
    }

    // The folder chooser of 浏览... in the program's look: the completer list its name field pops
    // up, and every text it shows, stand out from what is behind them.
    void saveDirChooserIsReadable()
    {
        qApp->setStyleSheet(appStyleSheet());
        const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        QVERIFY(QDir(recordDir()).mkpath(QStringLiteral("readable")));
        DataCaptureDialog d(nullptr, nullptr, {});
        d.show();
        FileDialogLook look;
        measureNextFileDialog(&d, &look, QStringLiteral("capture_dir_chooser"));
        QTest::mouseClick(child<QPushButton>(&d, "browseButton"), Qt::LeftButton);
        QCOMPARE(look.title, QStringLiteral("选择保存目录"));
        QVERIFY(look.listed);
        int popupRows = 0;
        for (const TextContrast &c : look.contrasts) {
            popupRows += c.kind == QLatin1String("popup") ? 1 : 0;
            QVERIFY2(c.ratio >= 4.5, qPrintable(describeContrasts(look.contrasts)));
        }
        QVERIFY2(popupRows > 0, qPrintable(describeContrasts(look.contrasts)));
    }
};

QTEST_MAIN(tst_DataCaptureDialog)
#include "tst_DataCaptureDialog.moc"
