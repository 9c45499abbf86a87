#pragma once

#include "dialogs/FirmwareUpgradeDialog.h"

class QComboBox;
class QNetworkReply;
class QPushButton;

// The firmware upgrade dialog with a second source: a version published by the provisioning
// service. The version list is fetched once, right after the dialog is shown. After an accepted
// exec(), mode says which source was chosen: "online" (selectedVersion) or "local"
// (selectedFilePath).
class OnlineFirmwareUpgradeDialog : public FirmwareUpgradeDialog
{
    Q_OBJECT
public:
    explicit OnlineFirmwareUpgradeDialog(QWidget *parent = nullptr);

    QString selectedVersion() const;

    // "local" until an online version was chosen, then "online".
    QString mode;

    // How long the version list may take before it counts as failed; 0 waits without limit.
    static void setListTimeoutMs(int ms);
    static int listTimeoutMs();

public slots:
    void startOnlineUpgrade();
    void loadVersions();

private:
    void onVersionsReply(QNetworkReply *reply);

    QComboBox *versionCombo = nullptr;
    QPushButton *onlineButton = nullptr;
    QString onlineVersion;
};
