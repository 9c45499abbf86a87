#pragma once

#include "gauge/TgFormula.h"
#include "gauge/TgFrameBuffer.h"
#include "gauge/TgPair.h"
#include "gauge/TgReadoutWidgets.h"
#include "gauge/TgSensorWidgets.h"
#include "gauge/TgTrendChart.h"
#include "gauge/TgTrendFeed.h"
#include "gauge/ThicknessSensorLink.h"

#include <QDialog>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>

class NoWheelComboBox;
class NoWheelDoubleSpinBox;
class NoWheelSpinBox;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class TgCsvRecorder;
class TgModeCard;
class TgSegmented;

// The two-sensor thickness gauge: connects two thickness sensors on their own ports, gives
// them their synchronisation roles, acquires them in one of three modes and shows the
// thickness computed from each pair, its trend and, on request, records the pairs to CSV.
//
// The window is split over several sources by concern: layout, connection, acquisition,
// calibration, settings, readouts, trend and CSV. Its widgets and state are public so that
// the tests can drive and inspect it as a user would see it.
class ThicknessGaugeDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ThicknessGaugeDialog(QWidget *parent = nullptr);
    ~ThicknessGaugeDialog() override;

    // Port sharing with the main window.
    bool holdsPort(const QString &port) const;
    QStringList selectedPorts() const;
    void setPortReleaseHandler(std::function<bool(const QStringList &)> handler);

    // Layout and chips.
    void setControlsEnabled(bool enabled);
    void updateConnectionChips();
    void updateRoleChips();
    static void applyDarkPopup(QComboBox *combo);
    void setThicknessText(const QString &text, const QString &colour);
    void setPairStatus(const QString &text, const QString &colour);
    void setCsvStatus(const QString &text, const QString &colour);
    static QString windowStyleSheet();

    // Connection.
    void teardown();

    // Acquisition.
    void startAcquisition();
    // Forgets the readings, the pairs and the frame buffers of the last acquisition.
    void resetPairing();
    void stopAcquisition();
    int pollIntervalMs() const;
    bool confirmSerialBandwidth(quint8 format);
    void installReadingCallbacks();
    void onReading(ThicknessSensorLink *link, const TgReading &reading);
    bool detectSyncError(const TgReading *a, const TgReading *b);
    void showSyncError();
    // The sync-error box, window-modal but answered from the event loop; closing it answers 取消.
    void openSyncErrorBox(quint32 frameA, quint32 frameB, int diff);
    void closeSyncErrorBox();
    // The stop is being sent: a stream that has fallen silent by now is told apart from one
    // that runs up to its stop.
    void beginStreamStop();
    // The streams ended as given: readings still waiting for a partner are decided, so the count
    // is final.
    void settleFrameBuffers(TgFrameBuffer::End endA = TgFrameBuffer::End::Dropped,
                            TgFrameBuffer::End endB = TgFrameBuffer::End::Dropped);

    // Formula and calibration.
    TgFormulaSigns formulaSigns() const;
    void updateFormula();

    // Settings.
    void loadSettings();
    void saveSettings();

    // Readouts.
    void renderSensor(TgReadoutWidgets &readout, const TgReading *reading);
    void updateRateLine();
    // Marks a readout's reading as an old one: the figure faint, the chip and the detail line
    // in the error colour with the reason.
    void markStaleReadout(TgReadoutWidgets &readout, const QString &chip, const QString &why);
    // A sensor without a reading since the start: the chip and the detail line say so.
    void markNoDataReadout(TgReadoutWidgets &readout);
    void enqueueLatestPair(const TgReading &a, const TgReading &b, bool thicknessValid, double thickness);

    // Trend.
    void configureTrendWindow();
    void addTrendSample(const TgPair &pair);
    void drainTrendPoints();

    // CSV recording.
    void stopCsv();
    void csvEnqueue(const TgPair &pair);
    bool csvActive() const;
    quint64 csvRows() const;

    // Replaces the file dialog of toggleCsv (tests); empty = the standard save dialog.
    std::function<QString()> csvPathChooser;
    // The time the render tick, the rate line and the sync watch go by: the clock every reading
    // is stamped with. Tests put in a clock that stands still.
    std::function<qint64()> clockUs = &ThicknessSensorLink::nowUs;

signals:
    void closed();

public slots:
    void refreshPorts();
    void connectBoth();
    void disconnectBoth();
    void applyRoles();
    void toggleAcquisition();
    void toggleCsv();
    void calibrateCurrent();
    void renderTick();
    void pollSyncPair();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
public:
    void done(int result) override;

private:
    QWidget *buildUi();
    QWidget *buildHeader();
    QWidget *buildMainArea();
    QWidget *buildReadoutCard(const QString &title, TgReadoutWidgets &readout, bool hero);
    QWidget *buildCalibrationCard();
    QWidget *buildChartPanel();
    QWidget *buildSidebar();
    QWidget *buildSensorCard(const QString &title, TgSensorWidgets &sensor);
    void onSensorStatus(TgSensorWidgets &sensor, const QString &text);
    void onKnownThicknessChanged(double value);
    // Type size of a readout's figure: the nominal size, or smaller so that the whole text fits
    // the room its card leaves; on the thickness card the deviation moves below the figure when
    // the figure would otherwise get too small.
    void fitFigure(TgReadoutWidgets &readout);
    void fitFigures();
    QString figureStyle(const QString &colour, int weight, const TgReadoutWidgets &readout) const;

public:
    ThicknessSensorLink *linkA = nullptr;
    ThicknessSensorLink *linkB = nullptr;
    std::function<bool(const QStringList &)> portReleaseHandler;

    TgSensorWidgets sensorA;
    TgSensorWidgets sensorB;
    TgReadoutWidgets readoutA;
    TgReadoutWidgets readoutB;
    TgReadoutWidgets readoutThickness;

    QScrollArea *sidebarScroll = nullptr;
    QScrollArea *mainScroll = nullptr;
    QHBoxLayout *heroValueRow = nullptr;
    QHBoxLayout *heroDeltaRow = nullptr;
    QLabel *headerStatusLabel = nullptr;
    QLabel *pairStatusLabel = nullptr;
    QLabel *deltaLabel = nullptr;
    QLabel *csvStatusLabel = nullptr;
    QLabel *statsLabel = nullptr;
    QLabel *referenceLabel = nullptr;
    TgTrendChart *trendChart = nullptr;
    TgModeCard *modePollingCard = nullptr;
    TgModeCard *modeSnapshotCard = nullptr;
    TgModeCard *modeActiveCard = nullptr;
    NoWheelSpinBox *pollIntervalSpin = nullptr;
    NoWheelSpinBox *latchDividerSpin = nullptr;
    NoWheelSpinBox *skipOnSpin = nullptr;
    NoWheelSpinBox *skipOffSpin = nullptr;
    QCheckBox *includeFrameCheck = nullptr;
    QCheckBox *includeTimestampCheck = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *connectButton = nullptr;
    QPushButton *disconnectButton = nullptr;
    QPushButton *applyRolesButton = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *csvButton = nullptr;
    QPushButton *calibrateButton = nullptr;
    NoWheelComboBox *formulaCombo = nullptr;
    NoWheelDoubleSpinBox *baseSpin = nullptr;
    NoWheelDoubleSpinBox *compensationSpin = nullptr;
    NoWheelDoubleSpinBox *knownThicknessSpin = nullptr;
    TgSegmented *trendWindowSwitch = nullptr;
    QTimer *renderTimer = nullptr;
    QTimer *syncTimer = nullptr;

    bool acquiring = false;
    bool rendering = false;
    bool tornDown = false;
    bool closing = false;       // inside closeEvent
    bool closedEmitted = false; // done() emitted closed() during that close event
    int renderTickCount = 0;
    bool chipsShowA = false; // connection state the chips show, so a link that closed
    bool chipsShowB = false; // by itself is noticed by the next render tick
    bool linkSeenA = false;  // the link was seen connected: readings shown after it closed
    bool linkSeenB = false;  // are the last ones of a lost sensor, whatever the window does
    QString shownThicknessText = QStringLiteral("—");

    // Readings and pairing state, shared with the link threads.
    mutable QMutex dataMutex;
    TgReading latestA;
    TgReading latestB;
    bool hasLatestA = false;
    bool hasLatestB = false;
    TgReading pairedA;
    TgReading pairedB;
    bool hasPairedA = false;
    bool hasPairedB = false;
    TgFrameBuffer frameBufferA;
    TgFrameBuffer frameBufferB;
    qint64 lastPhaseStampA = 0;
    qint64 lastPhaseStampB = 0;
    double formulaBase = 100.0;
    double formulaCompensation = 0.0;
    double formulaSignA = -1.0;
    double formulaSignB = -1.0;

    // Trend hand-over from the link threads: the open bucket and the pending points, under
    // trendFeed.trendMutex.
    TgTrendFeed trendFeed;

    std::atomic<int> phaseOffsetMs{0};
    std::atomic<qint64> pairCount{0};
    // Stream frames that never became a pair since the start (their partner never came within
    // the frame buffers' wait); each lost frame number counts once.
    std::atomic<qint64> unpairedDropCount{0};
    // The count is not known: the frame counter of sensor A (bit 0) or B (bit 1) started again.
    std::atomic<int> unpairedUnknown{0};
    // A stream acquisition runs from the moment the first sensor is told to push until both stops
    // are confirmed (or the links are closed): its frames are paired whatever mode each link is
    // in meanwhile, since the second link starts after the first one may have parsed frames both
    // send, and each link goes idle at its own stop acknowledgement while the other still
    // delivers what both sent.
    std::atomic<bool> streamRunning{false};
    // The stop of that acquisition has been sent: a link that no longer pushes has confirmed its
    // stop, so every frame it sent has been delivered and a partner it lacks will never come.
    std::atomic<bool> streamStopping{false};
    std::atomic<bool> syncError{false};
    std::atomic<qint64> pollGeneration{0};
    std::atomic<int> syncLatchDivider{20};
    std::atomic<int> syncPollIntervalMs{100};

    // Sync-error episode (GUI thread).
    bool syncErrorNotified = false;
    bool syncErrorBoxOpen = false;
    QPointer<QMessageBox> syncErrorBox;
    qint64 syncMismatchSinceUs = 0;
    qint64 syncRecoverSinceUs = 0;
    QString syncErrorText;

    // Window clock at the start of the acquisition (in snapshot mode: at its first pair of
    // requests), 0 before (GUI thread).
    qint64 streamStartUs = 0;
    // A sensor that sends nothing this long after that, while the other streams, is named.
    static constexpr qint64 kNoDataUs = 3000000;
    // Sensor A or B has sent nothing since the start for kNoDataUs (kept after the stop, until
    // the next start).
    bool noDataA = false;
    bool noDataB = false;

    // Render-tick bookkeeping (GUI thread).
    qint64 lastTrendPointUs = 0;
    qint64 lastCsvPairUs = 0;
    qint64 rateLastPairCount = 0;
    qint64 rateLastCsvRows = 0;
    qint64 rateLastUs = 0;

    // CSV recording.
    mutable QMutex recorderMutex;
    TgCsvRecorder *recorder = nullptr;
    QString csvPath;
};
