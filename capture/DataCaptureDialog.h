#pragma once

#include "capture/CaptureTuning.h"
#include "device/DebugFrameInfo.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

class CaptureUploader;
class DebugPollThread;
class DeviceProtocolClient;
class LutReadWorker;
class NoWheelComboBox;
class NoWheelSpinBox;
class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace capture_uploader {
struct UploadResult;
}

// Records the sensor's debug stream into CSV files and uploads them to the data collector.
//
// A capture is a chain of stream segments (the sensor sends a bounded number of frames per
// 0xB020 start at a high baud rate and stops by itself); between segments the dialog waits a
// guard gap at the normal rate. Frames arrive queued from the debug poll thread, pass the
// filter and are written row by row; files roll over after a fixed number of rows. Stalls and
// CRC misalignment of the stream are recovered without losing the frames written so far.
//
// The code is split by concern: DataCaptureDialog.cpp (window), DataCaptureSession.cpp (start,
// finish, close), DataCaptureSegments.cpp (segments, frames, recovery), DataCaptureCsv.cpp (the
// files), DataCaptureUpload.cpp and DataCaptureUploadSend.cpp (the upload queue). Everything runs
// on the GUI thread.
class DataCaptureDialog : public QDialog
{
    Q_OBJECT

public:
    enum CaptureState { Idle = 0, Capturing = 1, Finishing = 2 };

    DataCaptureDialog(DeviceProtocolClient *client, DebugPollThread *debugThread,
                      std::function<QJsonObject()> deviceInfo, QWidget *parent = nullptr);
    ~DataCaptureDialog() override;

    // Sizes and waits of the capture (tests shrink them); takes effect at the next start.
    void setTuning(const CaptureTuning &tuning);
    const CaptureTuning &captureTuning() const { return tuning; }

    // Read-only view of the session, for the main window and tests.
    int captureState() const { return state; }
    QStringList captureFiles() const { return csvFiles; }
    qint64 receivedFrameCount() const { return framesReceived; }
    // Frames the sensor sent whose bytes came damaged or never came whole.
    qint64 lostFrameCount() const { return framesLost; }
    int savedFrameCount() const { return framesSaved; }
    int skippedFrameCount() const { return framesSkipped; }
    bool isUploading() const { return uploader || lutReadWorker; }

public slots:
    // The serial port was closed (by the main window or a worker): a running capture ends as
    // interrupted; the files written so far stay on disk and listed.
    void onPortClosed();

signals:
    void captureStarted();
    void captureFinished();

private slots:
    void selectSaveDir();
    void onStartClicked();
    void onStopClicked();
    void onModeChanged();
    void onDurationTimeout();
    void onFrameReceived(DebugFrameInfo frame);
    void onCommStateChanged(bool ok, QString reason);
    void onPollingAutoDisabled(QString reason);
    void onUploadClicked();
    void onUploadProgress(qlonglong sent, qlonglong total);
    void onUploadLutReadProgress(int pct);
    void onUploadLutReadStatus(QString status);
    void onUploadLutReadFinished(QString resultCode, QString message, QString outputPath);
    void onDurationUnitChanged();
    void updateRateLabel();
    void resumeNextSegment();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Every way the dialog closes (Escape included, which asks nothing) ends a running capture
    // first, so that its end is reported before `finished`.
    void done(int result) override;

private:
    // Window (DataCaptureDialog.cpp).
    void buildUi();
    void setControlsEnabled(bool enabled);
    void enableIdleControls();
    QString partSuffix(int index) const;
    void updateFilterStats();

    // Session (DataCaptureSession.cpp).
    // Every end of a capture comes here. `message` says what ended it; `success` whether that
    // path itself ended well (the verdict may still find the capture failed); `notify` asks for
    // the summary box when it is a success; a non-empty `interruption` is the text of the
    // warning box of a capture cut off by the line (shown without blocking the caller).
    void finishCapture(const QString &message, bool success, bool notify, const QString &interruption = QString());
    // The verdict on a capture that has just ended, from its counts and the file's state.
    struct CaptureVerdict
    {
        bool success = false;
        QString headline; // first part of the summary
        QString failure;  // what failed it (the file, nothing received, more lost than received); empty when not
    };
    CaptureVerdict judgeCapture(const QString &message, bool pathOk) const;
    void showEndBox(const CaptureVerdict &verdict, bool notify, const QString &interruption, const QString &summary);
    void connectDebugThread();
    void disconnectDebugThread();
    void pausePolling(unsigned long waitMs);
    void stopSensorStream();
    QString summaryText(const QString &message) const;
    // The line naming what a capture with losses asked for and lost; empty without losses.
    QString lossNote() const;

    // Segments and recovery (DataCaptureSegments.cpp). A segment start that the sensor does not
    // answer goes on in steps on a zero-delay timer, so that a Stop or a closed port between two
    // blocking drains is seen at once; each step first checks that the capture still runs.
    enum SegmentStart { SegmentStarted, SegmentFailed, SegmentRecovering };
    enum PendingStep { NoStep, StepToggleDrain, StepNormalRetry, StepDrainRetry, StepRealign };
    SegmentStart startSegment(int index);
    void beginSegment(int index);
    void runPendingStep();
    void scheduleStep(PendingStep step);
    void streamRunning(const DebugStreamStartResult &r);
    void segmentStarted();
    void segmentStartFailed();
    void completeArm();
    void endInterrupted(const QString &text);
    void armNextSegment(bool realign, const QString &status);
    void scheduleStallRecovery();
    // The current stream's frames that the reader counted lost are taken over into the counts;
    // true when the stream has run its course. Without `withHeldBytes` only the frames passed
    // over before the last one delivered count (the rest were not read because of a Stop).
    bool takeStreamLosses(bool withHeldBytes = true);
    // Why a capture that ended without a fault of its own failed all the same; empty when not.
    QString captureShortfall() const;
    // The one account of what a capture did not receive. A segment ends (however: complete, short,
    // misaligned, stalled, cut off, stopped): what it asked for and did not receive is lost. A
    // Stop, the duration's end or a close (`cutByUser`) shortens the running segment's ask to the
    // frames its stream had reached; any other end leaves it whole.
    void settleSegment(bool cutByUser);
    // At the end of a capture: the running segment is settled, and unless the user cut it short,
    // the plan's segments that never ran count as asked as well (a continuous capture has no
    // plan beyond the running segment). Lost is then asked less received.
    void settleCapture(bool cutByUser);
    // A read reported that the stream has delivered the bytes of all it was asked for.
    void onStreamRanItsCourse();
    // The stream delivered frames and then fell silent after its time on the line: the sensor
    // has ended it, short. The segment asks again for what is missing (a bounded number of times).
    void onStreamEndedShort();
    // The time the current stream's frames take on the line, and a read time-out, have passed.
    bool streamOverdue() const;
    // The segment is over (all its frames came, or its stream ran its course): the next one is
    // armed or the capture is complete. Frames still missing are counted lost.
    void completeSegment();
    void ensureRestartTimer();
    bool moreSegmentsPlanned() const;
    // No stream runs: the guard gap, a stall wait or a pending recovery step.
    bool betweenStreams() const;
    void showProgressLabels();

    // CSV files (DataCaptureCsv.cpp).
    bool openCsv(QString *error);
    void writeCsvHeader();
    void writeCsvRow(const DebugFrameInfo &frame);
    QString csvPartPath(int index) const;
    bool rollCsv(QString *error);
    void closeCsv();
    void noteWriteError();
    void dropEmptyLastPart();
    QString firstCsvPath(const QString &folder);

    // Upload queue (DataCaptureUpload.cpp).
    QJsonObject buildBaseMeta() const;
    void startNextUpload();
    void startUpload(const QByteArray &meta, const QString &csvPath, const QString &lutPath);
    void onUploaderRetrying(int attempt, int maxAttempts, int delayMs, const QString &reason);
    void onUploaderFinished(const capture_uploader::UploadResult &result);
    void cancelUpload();
    // Upload is offered only for the last capture, only when it was saved whole, never while a
    // capture runs, and no more once it has been uploaded whole.
    bool uploadOffered() const { return state == Idle && lastCaptureSaved && uploadedCapture != captureSerial; }
    // The hint that offers the last capture's files.
    QString readyHint() const;
    // Offers the last capture's files, or, while an older capture's upload runs, says that they
    // wait for it to end.
    void offerUpload();
    // DataCaptureUploadSend.cpp: the uploader of the file being sent.
    void cancelRunningUploader();
    void dropUploader();

    DeviceProtocolClient *client = nullptr;
    DebugPollThread *debugThread = nullptr;
    std::function<QJsonObject()> deviceInfoProvider;
    CaptureTuning tuning;

    // Session.
    int state = Idle;
    int captureMode = 0;
    int filterMode = 0;
    int segmentQuota = 0;
    int segmentFrames = 0;   // frames of the segment received, over all its streams
    int segmentLost = 0;     // frames of the segment lost in its earlier streams
    bool segmentOpen = false; // the current segment was asked for and is not yet settled
    qint64 framesAsked = 0;  // frames the settled segments asked for
    int streamRequest = 0;   // frames the current stream was started for
    int streamFrames = 0;    // frames the current stream delivered
    int streamLostCounted = 0; // frames of the current stream already counted lost
    bool streamComplete = false; // the current stream has sent all it was asked for
    bool stoppedEarly = false;   // a Stop, the duration's end or a close ends the capture
    bool reasking = false;       // the segment is started again for the frames its stream left out
    int segmentReasks = 0;       // such new starts of the current segment
    int streamTimeouts = 0;      // read time-outs in a row of the current stream
    qint64 framesLost = 0;
    int framesSaved = 0;
    int framesSkipped = 0;
    int durationSec = 0;
    int normalBaud = 115200;
    int highBaud = 460800;
    bool continuousMode = false;
    int partTotal = 1;
    int segmentIndex = 0;
    qint64 framesRequested = 0;
    qint64 framesReceived = 0;
    int highBaudLevel = 0;
    QString baseName;
    QStringList csvFiles;
    int csvRowsInFile = 0;
    int csvFileIndex = 1;
    QTimer *segmentRestartTimer = nullptr;
    QTimer *stepTimer = nullptr;     // runs the pending step of a start recovery or realignment
    PendingStep pendingStep = NoStep;
    QString pendingStatus;           // the status shown once a realignment has drained
    bool firstSegmentPending = false; // the first segment's start has not yet settled
    QString lastStartError;
    QFile csvFile;
    QTextStream csvStream;
    QString csvPath;
    QString csvWriteError; // the first write failure of the capture; empty while all went well
    bool lastCaptureSaved = false; // the last capture ended well and its files hold every saved frame
    int captureSerial = 0;         // counts the captures started in this dialog
    int uploadingCapture = -1;     // the capture whose files the current upload sends
    int uploadedCapture = -1;      // the last capture whose files were all accepted
    double captureDurationSec = 0; // the capture's own length, fixed when it ends
    QElapsedTimer captureClock;
    QElapsedTimer sessionEndClock;
    QElapsedTimer segmentClock;
    QTimer *rateTimer = nullptr;
    QTimer *durationTimer = nullptr;
    int rateTickFrames = 0;
    int crcRealignCount = 0;
    int stallRecoveryTotal = 0;
    int stallTries = 0;
    bool recovering = false;
    // The sensor may be streaming (or stuck) at the high rate while the port is not known to be
    // there with it: a stall, or a stream start that got no answer. Cleared by a good start.
    bool sensorMayStreamHigh = false;
    bool debugConnected = false;

    // Upload queue.
    CaptureUploader *uploader = nullptr;
    LutReadWorker *lutReadWorker = nullptr;
    QString lutReadPath;
    QJsonObject baseMeta;
    QString uploadLutPath;
    QStringList uploadQueue;
    int uploadTotal = 0;
    int uploadedCount = 0;

    // Widgets.
    QLineEdit *saveDirEdit = nullptr;
    QPushButton *browseButton = nullptr;
    QLabel *currentFileLabel = nullptr;
    NoWheelComboBox *modeCombo = nullptr;
    QLabel *frameCountLabel = nullptr;
    NoWheelSpinBox *frameCountSpin = nullptr;
    QLabel *durationLabel = nullptr;
    NoWheelSpinBox *durationSpin = nullptr;
    NoWheelComboBox *durationUnitCombo = nullptr;
    NoWheelComboBox *highBaudCombo = nullptr;
    NoWheelComboBox *filterCombo = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *closeButton = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *countLabel = nullptr;
    QLabel *filterStatsLabel = nullptr;
    QLabel *rateLabel = nullptr;
    QLabel *statusLabel = nullptr;
    QGroupBox *uploadGroup = nullptr;
    NoWheelComboBox *scenarioCombo = nullptr;
    QLineEdit *remarkEdit = nullptr;
    QCheckBox *uploadLutCheck = nullptr;
    QProgressBar *uploadProgressBar = nullptr;
    QLabel *uploadHintLabel = nullptr;
    QPushButton *uploadButton = nullptr;
};
