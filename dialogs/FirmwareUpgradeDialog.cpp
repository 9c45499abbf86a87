/*
 * Builds the modal dialog for choosing a local firmware file. It has a path field with a browse
 * button that fills the field from a file picker, a hint line, and a start/cancel row. Start
 * accepts and cancel rejects without looking at the field. The caller reads selectedFilePath()
 * once exec() returns.
 */
#include "dialogs/FirmwareUpgradeDialog.h"

#include "common/AppPaths.h"
#include "common/AppStyle.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

FirmwareUpgradeDialog::FirmwareUpgradeDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("固件升级"));
    setModal(true);
    setMinimumSize(620, 210);
    resize(660, 230);

    // Kept as a member so that a subclass can insert its own group between the file group and the
    // button row; OnlineFirmwareUpgradeDialog inserts at index 1.
    mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(16, 14, 16, 12);
    mainLayout->setSpacing(10);

    auto *localGroup = new QGroupBox(QStringLiteral("本地固件文件"), this);
    auto *localLayout = new QVBoxLayout(localGroup);
    localLayout->setSpacing(6);
    auto *fileRow = new QHBoxLayout;
    // The field stays editable, so a typed or pasted path counts as much as a picked one.
    filePathEdit = new QLineEdit(localGroup);
    filePathEdit->setPlaceholderText(QStringLiteral("请选择固件文件 (.bin / .hex / .fw / .img)..."));
    fileRow->addWidget(filePathEdit, 1);
    auto *browseButton = new QPushButton(QStringLiteral("浏览..."), localGroup);
    setRole(browseButton, QStringLiteral("secondary"));
    connect(browseButton, &QPushButton::clicked, this, &FirmwareUpgradeDialog::selectFile);
    fileRow->addWidget(browseButton);
    localLayout->addLayout(fileRow);
    auto *hint = new QLabel(QStringLiteral("升级过程中请保持通信稳定, 不要拔出串口或关闭软件."), localGroup);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#5c5c5c; font-size: 12px;"));
    localLayout->addWidget(hint);
    mainLayout->addWidget(localGroup);

    auto *bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    auto *startButton = new QPushButton(QStringLiteral("开始升级"), this);
    setRole(startButton, QStringLiteral("connect"));
    // Start is wired straight to accept(), so an empty field still gives an accepted dialog.
    connect(startButton, &QPushButton::clicked, this, &QDialog::accept);
    bottomRow->addWidget(startButton);
    auto *cancelButton = new QPushButton(QStringLiteral("取消"), this);
    setRole(cancelButton, QStringLiteral("secondary"));
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    bottomRow->addWidget(cancelButton);
    mainLayout->addLayout(bottomRow);
}

QString FirmwareUpgradeDialog::selectedFilePath() const
{
    // Trimmed so that spaces around a pasted path do not reach the caller; a field holding only
    // spaces reads as empty.
    return filePathEdit ? filePathEdit->text().trimmed() : QString();
}

void FirmwareUpgradeDialog::selectFile()
{
    // The picker opens in the folder appDirPath() gives and lists the four firmware extensions,
    // with an all-files choice as well.
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择固件文件"), appDirPath(),
                                                      QStringLiteral("固件文件 (*.bin *.hex *.fw *.img);;所有文件 (*.*)"));
    // A cancelled picker returns an empty string, so the field keeps what it already held.
    if (!path.isEmpty() && filePathEdit)
        filePathEdit->setText(path);
}
