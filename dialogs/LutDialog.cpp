/*
 * Builds the LUT dialog with two actions that each close it with a recorded choice, plus a close
 * button. The first is an update row with a path field, a browse button and an update button. The
 * second is a read row with a hint and a read button. startUpdate refuses an empty path with a
 * warning and leaves the dialog open, while readLutToFile needs no input. Each sets mode before
 * accept(), so an accepted exec() always finds mode set, and a rejected one leaves it empty.
 */
#include "dialogs/LutDialog.h"

#include "common/AppPaths.h"
#include "common/AppStyle.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

LutDialog::LutDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("LUT"));
    setModal(true);
    setMinimumSize(700, 250);
    resize(740, 270);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(10);

    auto *updateGroup = new QGroupBox(QStringLiteral("选择文件更新"), this);
    auto *updateLayout = new QVBoxLayout(updateGroup);
    updateLayout->setSpacing(6);
    auto *updateRow = new QHBoxLayout;
    // Editable, so a typed path is taken as well as a picked one.
    pathEdit = new QLineEdit(updateGroup);
    pathEdit->setPlaceholderText(QStringLiteral("请选择用于更新的 LUT HEX 文件..."));
    updateRow->addWidget(pathEdit, 1);
    auto *browseButton = new QPushButton(QStringLiteral("浏览..."), updateGroup);
    setRole(browseButton, QStringLiteral("secondary"));
    connect(browseButton, &QPushButton::clicked, this, &LutDialog::selectUpdateFile);
    updateRow->addWidget(browseButton);
    auto *updateButton = new QPushButton(QStringLiteral("更新"), updateGroup);
    setRole(updateButton, QStringLiteral("connect"));
    connect(updateButton, &QPushButton::clicked, this, &LutDialog::startUpdate);
    updateRow->addWidget(updateButton);
    updateLayout->addLayout(updateRow);
    layout->addWidget(updateGroup);

    auto *readGroup = new QGroupBox(QStringLiteral("读取 LUT 到程序目录"), this);
    auto *readLayout = new QHBoxLayout(readGroup);
    readLayout->setSpacing(8);
    auto *readHint = new QLabel(
        QStringLiteral("按 0x52 协议读取两段 LUT 并保存到 lut_read/ 文件夹 (文件名 lut_[时间戳].hex)"), readGroup);
    readHint->setWordWrap(true);
    readHint->setStyleSheet(QStringLiteral("color:#5c5c5c; font-size: 12px;"));
    readLayout->addWidget(readHint, 1);
    auto *readButton = new QPushButton(QStringLiteral("读取"), readGroup);
    setRole(readButton, QStringLiteral("connect"));
    connect(readButton, &QPushButton::clicked, this, &LutDialog::readLutToFile);
    readLayout->addWidget(readButton);
    layout->addWidget(readGroup);

    auto *bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    auto *closeButton = new QPushButton(QStringLiteral("关闭"), this);
    setRole(closeButton, QStringLiteral("secondary"));
    // Close rejects without touching mode, so the caller sees it still empty.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    bottomRow->addWidget(closeButton);
    layout->addLayout(bottomRow);
}

QString LutDialog::updateFilePath() const
{
    // Trimmed, so a field of spaces alone counts as no path in startUpdate.
    return pathEdit ? pathEdit->text().trimmed() : QString();
}

void LutDialog::selectUpdateFile()
{
    // The picker opens in the folder appDirPath() gives and offers .hex files, with an all-files
    // fallback.
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择 LUT HEX 文件"), appDirPath(),
                                                      QStringLiteral("HEX 文件 (*.hex);;所有文件 (*.*)"));
    // A cancelled picker gives an empty string and leaves the field as it was.
    if (!path.isEmpty() && pathEdit)
        pathEdit->setText(path);
}

void LutDialog::startUpdate()
{
    // Only emptiness is checked here. Whether the file exists or parses as HEX is left to whoever
    // acts on mode.
    if (updateFilePath().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("无法更新"), QStringLiteral("请先选择 LUT 文件。"), QMessageBox::Ok);
        return;
    }
    // Set before accept(), so the value is in place when exec() returns to the caller.
    mode = QStringLiteral("update");
    accept();
}

void LutDialog::readLutToFile()
{
    // The read needs no file, so whatever is in the path field is ignored here.
    mode = QStringLiteral("read");
    accept();
}
