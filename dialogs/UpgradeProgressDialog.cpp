#include "dialogs/UpgradeProgressDialog.h"

#include "common/AppStyle.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace {
const char kOkStyle[] = "color: #107c10; font-weight: 700;";
const char kFailStyle[] = "color: #c42b1c; font-weight: 700;";
const int kKeepProgress = -1;
} // namespace

UpgradeProgressDialog::UpgradeProgressDialog(const QString &displayKind, QWidget *parent)
    : ProgressDialogBase(QStringLiteral("%1升级中").arg(displayKind),
                         QStringLiteral("正在升级%1，请勿断电或关闭软件").arg(displayKind), parent),
      displayKind(displayKind)
{
    // Title only: minimising would hide an application-modal window while everything else stays
    // blocked, and closing is refused until the result is shown. Without the customize hint the
    // window manager decorates the window with its defaults.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    resize(480, 190);
    progressBar->setRange(0, 0);
}

void UpgradeProgressDialog::showDownloadPhase()
{
    setWindowTitle(QStringLiteral("%1下载中").arg(displayKind));
    if (auto *header = findChild<QLabel *>(QStringLiteral("progressHeader")))
        header->setText(QStringLiteral("正在下载并校验%1，设备尚未改动").arg(displayKind));
    // Nothing has reached the sensor yet, so every way out of the window stops the download.
    // Not modal: the owner lets through what stops it (its own close, the serial strip's button)
    // and holds back everything else.
    setWindowModality(Qt::NonModal);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    stopButton = new QPushButton(QStringLiteral("停止下载"), this);
    stopButton->setObjectName(QStringLiteral("stopDownloadButton"));
    setRole(stopButton, QStringLiteral("secondary"));
    connect(stopButton, &QPushButton::clicked, this, &UpgradeProgressDialog::stopRequested);
    // Beside the close button, in the window's last row.
    QLayout *box = layout();
    QLayoutItem *last = box && box->count() > 0 ? box->itemAt(box->count() - 1) : nullptr;
    if (auto *row = last ? qobject_cast<QHBoxLayout *>(last->layout()) : nullptr)
        row->insertWidget(row->indexOf(closeButton), stopButton);
}

void UpgradeProgressDialog::setStopping()
{
    if (!stopButton)
        return;
    stopButton->setEnabled(false);
    stopButton->setText(QStringLiteral("正在停止…"));
    setStatusText(QStringLiteral("正在停止下载..."));
}

bool UpgradeProgressDialog::stoppable() const
{
    return stopButton && !resultShown;
}

void UpgradeProgressDialog::reject()
{
    if (stoppable()) {
        emit stopRequested();
        return;
    }
    ProgressDialogBase::reject();
}

void UpgradeProgressDialog::keyPressEvent(QKeyEvent *event)
{
    // The program's quit shortcut belongs to the main window, which does not take keys while
    // this window is in front: here it stops the download and then closes the program. Ctrl+Q
    // also where the platform binds no key to quitting.
    const bool quit = event->matches(QKeySequence::Quit)
                      || (event->key() == Qt::Key_Q && event->modifiers() == Qt::ControlModifier);
    if (stoppable() && quit) {
        event->accept();
        emit quitRequested();
        return;
    }
    ProgressDialogBase::keyPressEvent(event);
}

void UpgradeProgressDialog::closeEvent(QCloseEvent *event)
{
    if (stoppable()) {
        event->ignore();
        emit stopRequested();
        return;
    }
    ProgressDialogBase::closeEvent(event);
}

void UpgradeProgressDialog::finishWithResult(const QString &resultCode, const QString &message)
{
    int progress = kKeepProgress;
    QString line;
    QString fallback;
    QString style = QLatin1String(kFailStyle);
    if (resultCode == QLatin1String("success")) {
        progress = 100;
        line = QStringLiteral("升级成功");
        fallback = displayKind + QStringLiteral("升级成功");
        style = QLatin1String(kOkStyle);
    } else if (resultCode == QLatin1String("jump_loader_fail")) {
        progress = 0;
        line = QStringLiteral("跳转loader失败");
    } else if (resultCode == QLatin1String("transfer_fail")) {
        line = QStringLiteral("%1传输失败").arg(displayKind);
    } else if (resultCode == QLatin1String("download_fail")) {
        progress = 0;
        line = QStringLiteral("%1下载失败，设备未改动").arg(displayKind);
    } else if (resultCode == QLatin1String("jump_user_fail")) {
        progress = 100;
        line = QStringLiteral("跳转user失败");
    } else {
        line = QStringLiteral("升级失败");
        fallback = QStringLiteral("未知错误");
    }
    if (fallback.isEmpty())
        fallback = line;
    if (resultCode == QLatin1String("success"))
        setFinishedHeading(QStringLiteral("%1升级完成").arg(displayKind), QStringLiteral("%1升级完成").arg(displayKind));
    else
        setFinishedHeading(QStringLiteral("%1升级结束").arg(displayKind),
                           QStringLiteral("%1升级已结束，结果见下方").arg(displayKind));
    if (stopButton)
        stopButton->hide();
    showResult(progress, line, style, message.isEmpty() ? fallback : message);
}
