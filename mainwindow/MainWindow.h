#pragma once

#include "capture/MonitorHost.h"
#include "common/BoolResult.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"
#include "device/ParamFlashStates.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <optional>

struct FirmwareSource;
class DataAnalysisWindow;
class DataCaptureDialog;
class LutReadProgressDialog;
class LutReadWorker;
class MonitorWindow;
class NoWheelComboBox;
class OnlineCapableBootUpgradeWorker;
class QAction;
class QGridLayout;
class QLabel;
class QPushButton;
class QTabWidget;
class RealtimePlotWidget;
class RecordFilePlotDialog;
class ResponsiveWait;
class SerialSettingsDialog;
class ThicknessGaugeDialog;
class UpgradeProgressDialog;

// One row of the parameter panel: the table entry, its editor and the raw value
// last read from or written to the sensor's RAM parameter cache.
struct ParamEntry
{
    ParamDef def;
    QWidget *editor = nullptr;
    qint64 cachedRaw = 0;
    // Editor text as the program last set it: an edit that leaves it unchanged writes nothing.
    QString shownText;
};

// A titled group of parameter keys in the panel.
struct ParamGroup
{
    QString title;
    QStringList keys;
};

// Outcome of checking a spin box's text: status "ok", "illegal" or "range".
struct EditorValidation
{
    QString status;
    QVariant value;
    QString message;
};

// The program's one top-level window: serial strip, parameter panel, LUT page,
// live plot and status bar, with the connection workflow behind them.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Used by the monitor window on its parent main window.
    bool needsSaveBeforeClose();
    void saveParamsToFlash();
    BoolResult readParamByKey(const QString &key, bool refreshDownloadButton, int timeoutMs, int retries);
    QStringList readAllParams(bool snapshotBaseline, int timeoutMs, int retries);

    // Identity record handed to the data capture.
    QJsonObject deviceIdentityJson() const;
    // Port-release handler of the thickness gauge.
    bool releasePortToThicknessGauge(const QStringList &ports);

public slots:
    void openSerialPort();
    void closeSerialPort();
    void toggleSerialPort();
    void onSerialPortComboChanged(QString text);
    void onSerialBaudComboChanged(QString text);
    void onSaveParamsClicked();
    void onCancelParamsClicked();
    void onInitClicked();
    void onDebugFrameReceived(DebugFrameInfo frame);
    void onDebugCommStateChanged(bool ok, QString reason);
    void onDebugPollingAutoDisabled(QString reason);
    void showSerialSettingsDialog();
    void showAboutDialog();
    void showFirmwareUpgradeDialog();
    void showLutDialog();
    void showDataCaptureDialog();
    void showDataAnalysisWindow();
    void showRecordFilePlotDialog();
    void showMonitorWindow();
    void onMonitorWindowClosed();
    void showThicknessGaugeDialog();
    void onUpgradeFinished(QString resultCode, QString message);
    void onLutReadFinished(QString resultCode, QString message, QString outputPath);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Parameter reads that keep the window alive: each read runs off this thread while the window
    // paints its progress, and the status bar's button stops them.
    struct ParamReadOutcome
    {
        QStringList failed;   // labels of the reads that failed, in table order
        QStringList unread;   // labels never read: stopped, or the port changed meanwhile
        QString firstError;   // the message of the first failed read
        bool stopped = false; // the user stopped the reads (or closed the window)
        bool portChanged = false; // the port closed or reopened meanwhile: nothing was applied since
    };

    // Construction and layout (MainWindow.cpp).
    QWidget *buildMenuBar();
    QWidget *buildLeftPanel();
    QWidget *buildSerialStrip();
    QWidget *buildLutPanel();
    QWidget *buildRightPanel();
    QWidget *buildStatusBar();
    void setStatusText(const QString &text, std::optional<bool> ok = {});
    // A red line that reports of the debug polling do not take away: it stays until the next
    // status line of an action, or until the state it describes has gone (see heldStatusLine).
    void holdStatusText(const QString &text);
    void paintStatusText(const QString &text, std::optional<bool> ok);
    void setBusy(bool busy, const QString &badge, const QString &message);
    void updateUiState();
    void updateConnectionChips();
    // The sensor answered (a frame, a read) or is known not to answer: the connection chip follows.
    void setSensorSilent(bool silent);
    QPixmap makeStatusLedPixmap(const QString &state) const;
    void stopBackgroundThreads();
    void autoConnectOnceShown(int triesLeft);

    // Connection workflow (MainWindowConnection.cpp).
    void refreshSerialPorts();
    BoolResult readDeviceIdentity(int timeoutMs, int retries);
    // The connect's device work with the window kept alive: identity (with the recoveries), then,
    // when it answered, the parameters.
    struct ConnectProbe
    {
        BoolResult identity;
        ParamReadOutcome params;
    };
    ConnectProbe probeDevice();
    BoolResult probeDeviceIdentity();
    // Stops the probe in progress at its next step; the connect then closes the port.
    void cancelConnect();
    // One device call of the connect workflow: off this thread while a probe runs, else here.
    template <typename F>
    auto deviceCall(F &&call) -> decltype(call());
    BoolResult recoverFromLoader();
    BoolResult recoverFromHighBaud();
    void enterLegacyCompatMode(const QString &reason);
    void setCompatMode(bool on, const QString &reason);
    QString modelDisplayName(quint16 code) const;
    static QString versionText(quint16 code);
    void updateIdentityChip();
    void resetDebugPolling(const QString &context);
    void toggleFromSettingsDialog(SerialSettingsDialog *dialog);
    void onPortClosed();
    void closePortWithoutStatus();

    // Unsaved parameter edits before the port closes or an upgrade (MainWindowUnsaved.cpp).
    enum class UnsavedParamsOutcome { Settled, Cancelled, DiscardFailed };
    struct UnsavedParamsTexts
    {
        QString question;       // Yes saves, No discards, Cancel stops
        QString ifSaveFails;    // asked after a failed save (No stops); empty: nothing asked
        QString ifDiscardFails; // second paragraph of the box when the discard fails
        QString goOn;           // last line of the question after a save of unknown outcome (No stops)
    };
    UnsavedParamsOutcome settleUnsavedParams(const UnsavedParamsTexts &texts);
    UnsavedParamsOutcome settleAfterUnknownSave(const UnsavedParamsTexts &texts, const QString &reason);
    void forgetFlashOfUnknownSave();
    void reportReadBackAfterUnknownSave(const QMap<QString, qint64> &edits, const QStringList &unread);
    bool discardUnsavedParams(const QString &ifDiscardFails, QStringList *unreadOut = nullptr);
    UnsavedParamsOutcome confirmPortCloseWithUnsavedParams();
    static QString portCloseDiscardConsequence();
    void closePortAfterSettling(UnsavedParamsOutcome outcome, const QString &line, std::optional<bool> ok);
    bool settleUnsavedParamsBeforeUpgrade();

    // Parameter panel (MainWindowParams.cpp).
    QWidget *buildParamsPanel();
    void addParamGroupTitle(QGridLayout *grid, int row, const ParamGroup &group);
    void addParamRow(QGridLayout *grid, int row, int column, const ParamDef &def);
    void commitComboParam(const QString &key);
    void commitSpinParam(const QString &key);
    void commitRaw(ParamEntry &entry, qint64 raw);
    EditorValidation validateEditorInput(const QString &key) const;
    static QString rangeText(const ParamDef &def);
    void showParamWriteFailure(const ParamDef &def, const QString &reason);
    void setEditorValue(ParamEntry &entry, qint64 raw);
    void revertEditor(const QString &key);
    void resetEditorsToDefaults();
    void updateModifiedMarker(const ParamEntry &entry);
    static QString outOfRangeText(const ParamEntry &entry);
    // Every marker and the Download button, after the rows' states changed.
    void refreshParamMarkers();
    bool hasUnsavedFlashChanges() const;
    QStringList unreadParamLabels() const;
    // The sensor's cache holds its Flash again: rows whose Flash value is known show it.
    void showDiscardedCache();
    void updateDownloadButton();
    // A save to Flash: done, refused by the sensor (not done), or unanswered (late, lost or
    // garbled: it may have been done). Sets the status line; the caller shows the box.
    enum class FlashSaveOutcome { Saved, Refused, Unknown };
    struct FlashSave
    {
        FlashSaveOutcome outcome;
        QString message;
        QStringList unread; // saved: labels of the rows not read, whose saved values are unknown
    };
    FlashSave runFlashSave();
    // Whether a failed action is the sensor's refusal (an exception reply): nothing was done.
    // Any other failure (no answer, a late or garbled one) may hide an action carried out.
    static bool isSensorRefusal(const QString &message);
    void reportFlashSave(const FlashSave &save);
    bool pausePollingForTransaction();
    void resumePollingAfterTransaction(bool paused);

    // Parameter reads that keep the window alive (MainWindowParamReads.cpp).
    // `fromFlash`: the sensor's cache equals its Flash (on connect, after a discard, a reset or a
    // restart), so each value read is also what Flash holds.
    ParamReadOutcome readParamsKeepingWindowAlive(const QVector<ParamDef> &defs, bool fromFlash, int timeoutMs,
                                                  int retries);
    void settleRowsAfterReads(const QVector<ParamDef> &defs, const QSet<QString> &readKeys, bool fromFlash);
    // After 重载 or 初始化 read every parameter: polling that stopped (a silence, a connect whose
    // reads failed) starts again, as after a connect that read everything.
    void resumePollingAfterFullRead();
    // Whether a connect probe or parameter reads turn the event loop right now.
    bool deviceWaitActive() const { return probeWait || paramReadWait; }
    void stopDeviceWait();
    void stopParamReads();

    // LUT health and live frames (MainWindowLut.cpp).
    void runLutHealthCheck();
    void evaluateLutHealth(const LutHealth &h);
    void pushThresholdsToPlot();
    // A debug poll was answered: a failure reported before is over.
    void noteDebugPollAnswered();
    void setLutChip(const QString &text, bool alarm, const QString &toolTip);
    void resetLutChip();
    // A new LUT was written (or the write broke off): what the chip said is of the old table.
    void recheckLutAfterUpgrade();

    // Tools (MainWindowTools.cpp).
    void resumePolling();

    // Upgrades and LUT read-back (MainWindowUpgrade.cpp).
    void startUpgrade(const QVariant &source, const QString &kind, const QString &sourceType,
                      const QString &sourceName);
    // After the image is at hand: the unsaved-edits question, then the worker (given the image
    // fetched before, when there is one).
    void launchUpgrade(const QVariant &source, const QString &kind, const QString &sourceType,
                       const QString &sourceName, const FirmwareSource *fetched);
    // Online firmware (MainWindowUpgradeFetch.cpp): the image is downloaded and checked first,
    // with the sensor untouched and the edits kept; only then is anything asked or sent.
    void startFirmwareFetch(const QVariant &source, const QString &sourceName);
    void onFirmwareFetchEnded();
    // What the user asked for when stopping the download, done once it has stopped.
    enum class AfterFetchStop { Nothing, ClosePort, CloseWindow };
    // Stops the download in progress (it ends at once); then `after` is done.
    void stopFirmwareFetch(AfterFetchStop after);
    void startLutRead();
    // Asks whether a read-back that does not check is kept; keeps or drops its file.
    void offerUncheckedLut(const QString &message, const QString &outputPath);
    BoolResult reloadAfterUpgrade();
    void pausePollingForWorker();
    bool refuseWhileWorkerRuns();
    bool refuseUnusableUpgradeFile(const QVariant &source, const QString &kind, const QString &sourceType);
    void refreshAfterWorker();

    QStringList supportedBauds;
    QMap<quint16, QString> modelNames;
    QString reportedModelName;
    DeviceProtocolClient client;
    QMap<QString, ParamEntry> params;
    ParamFlashStates flashStates;
    bool suppressEditorSignals = false;
    bool pollingWanted = false;
    bool debugCommFailed = false;
    bool compatMode = false;
    QString compatReason;
    QString identityText;
    QString identityToolTip;
    quint16 modelCode = 0;
    quint16 userVersionCode = 0;
    quint16 loaderVersionCode = 0xFFFF;
    QString cpuId;
    QString upgradeKind;
    QString portName;
    int baudRate = 115200;
    int slaveAddress = 1;
    int timeoutMs = 200;
    QAction *serialSettingsAction = nullptr;
    QAction *exitAction = nullptr;
    QAction *firmwareUpgradeAction = nullptr;
    QAction *lutAction = nullptr;
    QAction *dataCaptureAction = nullptr;
    QAction *dataAnalysisAction = nullptr;
    QAction *recordFileAction = nullptr;
    QAction *monitorAction = nullptr;
    QAction *thicknessGaugeAction = nullptr;
    QAction *aboutAction = nullptr;
    QAction *fullScreenAction = nullptr;
    QLabel *serialLed = nullptr;
    NoWheelComboBox *portCombo = nullptr;
    NoWheelComboBox *baudCombo = nullptr;
    QPushButton *toggleButton = nullptr;
    QPushButton *downloadButton = nullptr;
    QPushButton *reloadButton = nullptr;
    QPushButton *initButton = nullptr;
    QTabWidget *leftTabs = nullptr;
    RealtimePlotWidget *plotWidget = nullptr;
    QLabel *connectionChip = nullptr;
    QLabel *serialChip = nullptr;
    QLabel *identityChip = nullptr;
    QLabel *lutChip = nullptr;
    QLabel *statusLabel = nullptr;
    int posLutInvalidRun = 0;
    bool lutWarningShown = false;
    bool lutAlarmActive = false;
    DebugPollThread *pollThread = nullptr;
    OnlineCapableBootUpgradeWorker *upgradeWorker = nullptr;
    // The download of an online image before its upgrade, and what it was started for.
    OnlineCapableBootUpgradeWorker *firmwareFetch = nullptr;
    struct PendingUpgrade
    {
        QVariant source;
        QString sourceName;
        int portGeneration = 0;
    } pendingUpgrade;
    // While the download runs: the user's input reaches only what stops it (see startFirmwareFetch).
    ResponsiveWait *fetchGate = nullptr;
    bool fetchStopping = false;
    AfterFetchStop afterFetchStop = AfterFetchStop::Nothing;
    // Parentless windows of the last operation; deleted when the next one starts.
    QPointer<UpgradeProgressDialog> upgradeDialog;
    LutReadWorker *lutReadWorker = nullptr;
    QPointer<LutReadProgressDialog> lutReadDialog;
    DataCaptureDialog *captureDialog = nullptr;
    DataAnalysisWindow *analysisWindow = nullptr;
    RecordFilePlotDialog *recordFileDialog = nullptr;
    ThicknessGaugeDialog *thicknessDialog = nullptr;
    // Deletes itself when closed; forgotten on its closed() signal.
    QPointer<MonitorWindow> monitorWindow;
    bool captureRunning = false;
    // The parameter spin box in which Return or Enter was just pressed (it confirms an entry).
    QPointer<QWidget> confirmingEditor;
    // Counts every open and close of the port, so that a step after a nested event loop can
    // tell whether the port changed meanwhile.
    int portGeneration = 0;
    // A failed discard's red line: the sensor still holds unsaved edits. Reports of the debug
    // polling show it again instead of their own line while those edits last.
    QString heldStatusLine;
    // Set while the connect workflow probes the sensor (its device calls keep the window alive).
    ResponsiveWait *probeWait = nullptr;
    // The user stopped the connect in progress (or the last one).
    bool connectCancelled = false;
    // The window was asked to close during a probe: it closes once the probe has stopped.
    bool closeAfterProbe = false;
    // Set while parameter reads outside a connect run (重载, 初始化, after an upgrade, the monitor
    // window's re-reads); the user's stop, and a close asked for meanwhile.
    ResponsiveWait *paramReadWait = nullptr;
    bool paramReadsStopped = false;
    bool closeAfterParamReads = false;
    // Polls that failed in a row; past a few, or once polling stopped itself, the sensor counts as
    // not answering until something it sends comes back.
    int failedPollsInRow = 0;
    bool sensorSilent = false;
    QPushButton *cancelConnectButton = nullptr;
    // The serial settings dialog whose open button started the connect in progress: it shows
    // the connect's steps too.
    QPointer<SerialSettingsDialog> connectingDialog;
};

// The host that a main window serves to the monitor window it opens: its save question, its
// save to Flash and its parameter re-reads, each doing nothing once the window is gone.
MonitorHost monitorHostFor(MainWindow *window);
