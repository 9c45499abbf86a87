#pragma once

#include "dialogs/ProgressDialogBase.h"

// Progress of a firmware or LUT upgrade. displayKind names what is upgraded ("固件", "LUT") and
// fills the title, header and result texts. No title-bar close button while the upgrade runs.
//
// Before the upgrade, the download of its image (showDownloadPhase) can be stopped: the window
// then has a stop button and a title-bar close button, and the button, Escape, closing the window
// and the quit shortcut all ask the owner to stop (stopRequested, quitRequested) instead of closing
// it. The owner closes it once the download has ended.
class UpgradeProgressDialog : public ProgressDialogBase
{
    Q_OBJECT
public:
    explicit UpgradeProgressDialog(const QString &displayKind, QWidget *parent = nullptr);

    // The window of an image's download before the upgrade itself: the sensor is not touched yet.
    // Call before the window is shown.
    void showDownloadPhase();
    // The owner is stopping the download: the stop button waits.
    void setStopping();

    void reject() override;

signals:
    void stopRequested();
    // The quit shortcut while downloading: stop, then close the program.
    void quitRequested();

public slots:
    // Result codes of the upgrade worker: "success", "jump_loader_fail", "transfer_fail",
    // "jump_user_fail", and "download_fail" of the download before it; any other code shows a
    // generic failure.
    void finishWithResult(const QString &resultCode, const QString &message);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool stoppable() const;

    QString displayKind;
    QPushButton *stopButton = nullptr;
};
