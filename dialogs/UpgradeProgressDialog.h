#pragma once

#include "dialogs/ProgressDialogBase.h"

// Progress of a firmware or LUT upgrade. displayKind names what is upgraded ("固件", "LUT") and
// fills the title, header and result texts. No title-bar close button.
class UpgradeProgressDialog : public ProgressDialogBase
{
    Q_OBJECT
public:
    explicit UpgradeProgressDialog(const QString &displayKind, QWidget *parent = nullptr);

    // The window of an image's download before the upgrade itself: the sensor is not touched yet.
    void showDownloadPhase();

public slots:
    // Result codes of the upgrade worker: "success", "jump_loader_fail", "transfer_fail",
    // "jump_user_fail", and "download_fail" of the download before it; any other code shows a
    // generic failure.
    void finishWithResult(const QString &resultCode, const QString &message);

private:
    QString displayKind;
};
