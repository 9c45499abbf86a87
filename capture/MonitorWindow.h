#pragma once

#include "capture/MonitorHost.h"
#include "common/BoolResult.h"

#include <QDialog>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

class DeviceProtocolClient;
class JudgeDisplayCard;
class MeasurementDisplayCard;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

// The dark live panel on which the technician watches the sensor's measurement and judgement and
// runs the laser, key-lock, zero, threshold and exposure-calibration actions. While it is open and
// the port is open it polls the sensor every 250 ms in place of the main window's debug polling.
//
// The owner tells it the port state (onSerialStateChanged) and when the program is busy
// (setSuspended), and learns of its closing through closed(); the window deletes itself on close.
// When its parent is the main window it asks it, through a MonitorHost, to save the parameter
// cache on close and to re-read the parameters that its actions changed.
class MonitorWindow : public QDialog
{
    Q_OBJECT

public:
    MonitorWindow(DeviceProtocolClient *client, QWidget *parent);
    ~MonitorWindow() override;

    // Replaces the host taken from the parent (an empty host: no main window).
    void setHost(const MonitorHost &host);

    // The port opened (true) or closed (false); with false the displays are reset.
    void onSerialStateChanged(bool open);
    // The sensor's parameter cache and its Flash agree again (saved, discarded or read anew):
    // what this window's actions changed is no longer unsaved.
    void onParamCacheSettled();
    // The program became busy (true) or idle; badge and message are shown while it is busy.
    void setSuspended(bool suspended, const QString &badge, const QString &message);

    // Port open, not suspended.
    bool isOnline() const;

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

public slots:
    void pollOnce();
    void onLaserToggleClicked(bool checked);
    void onKeyToggleClicked(bool checked);
    void onZeroSetClicked();
    void onZeroClearClicked();
    void onCalibStartClicked();
    // Escape closes the window the way its close button does (question, closed(), deletion)
    // instead of only hiding it, which would leave it polling unseen.
    void reject() override;

private:
    // Layout and look (MonitorWindow.cpp).
    void buildUi();
    QFrame *buildToggleCard(QWidget *parent, const QString &title, const QString &note, QPushButton **button,
                            QLabel **chip);
    QFrame *buildActionFrame(const QString &title, const QString &note, QHBoxLayout **row);
    QPushButton *addActionButton(QHBoxLayout *row, const QString &text);
    void applyStyle();
    void setStatusLine(const QString &text, std::optional<bool> success = std::nullopt);
    void setCalibStatus(const QString &text, std::optional<bool> success = std::nullopt);
    void setConnectionBadge(bool online, const QString &text);
    static QPair<QString, QString> toggleChipStyle(std::optional<bool> state);
    void refreshToggleButtons();

    // Connection state and polling (MonitorWindowPolling.cpp).
    void applyConnectionState();
    void startPolling(bool pollNow);
    void stopPolling(bool resetDisplays);

    // Actions (MonitorWindowActions.cpp).
    BoolResult runAction(const QString &name, const std::function<BoolResult()> &action, const QString &detail);
    void runZeroAction(const QString &name, bool enable);
    BoolResult refreshZeroDisplay();
    void requestSetThreshold(const QString &label, int code);
    void reloadParams();

    // Exposure calibration (MonitorWindowCalibration.cpp).
    void pollCalibrationStatus();
    void endCalibration(const QString &text, std::optional<bool> success);

    DeviceProtocolClient *client = nullptr;
    MonitorHost host;
    bool suspended = false;
    bool pollInFlight = false;
    std::optional<bool> laserState;
    std::optional<bool> keyLockState;
    QString suspendBadge;
    QString suspendMessage;
    QTimer *pollTimer = nullptr;
    QLabel *connectionBadge = nullptr;
    QLabel *statusLineLabel = nullptr;
    MeasurementDisplayCard *measurementCard = nullptr;
    JudgeDisplayCard *judgeCard = nullptr;
    QPushButton *laserButton = nullptr;
    QLabel *laserChip = nullptr;
    QPushButton *keyLockButton = nullptr;
    QLabel *keyLockChip = nullptr;
    QPushButton *zeroSetButton = nullptr;
    QPushButton *zeroClearButton = nullptr;
    QPushButton *nearButton = nullptr;
    QPushButton *farButton = nullptr;
    QPushButton *fgs2Button = nullptr;
    QPushButton *calibButton = nullptr;
    QLabel *calibStatusLabel = nullptr;
    bool calibrating = false;
    int calibPollCount = 0;
    bool inCloseEvent = false;
    // An action of this window changed the sensor's parameter cache (zero, a threshold, the
    // exposure calibration) since the cache last agreed with Flash: the close question then
    // speaks of this window's operations.
    bool changedParamCache = false;
};
