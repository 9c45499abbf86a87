/*
 * Progress dialog shared by worker-driven operations, with a header, a status line, a 0..100 bar
 * and a result line. The close button stays hidden until showResult. Until showResult sets
 * resultShown, both Escape (reject) and closing the window are refused, so the result is the only
 * way out. It watches its own minimize state and its owner window's, and restores itself unless
 * the owner is minimized. showResult ends by growing the window so long details are read whole.
 */
#include "dialogs/ProgressDialogBase.h"

#include "common/AppStyle.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

ProgressDialogBase::ProgressDialogBase(const QString &title, const QString &header, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    // Application modal: every other window of the program is blocked while an operation runs.
    setWindowModality(Qt::ApplicationModal);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);

    auto *headerLabel = new QLabel(header, this);
    headerLabel->setObjectName(QStringLiteral("progressHeader"));
    headerLabel->setTextFormat(Qt::PlainText);
    headerLabel->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: #1c1c1c;"));
    layout->addWidget(headerLabel);

    // Status and result texts come from the worker and the device: never read as rich text.
    statusLabel = new QLabel(QStringLiteral("准备中..."), this);
    statusLabel->setObjectName(QStringLiteral("progressStatus"));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);

    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 100);
    layout->addWidget(progressBar);

    resultLabel = new QLabel(this);
    resultLabel->setObjectName(QStringLiteral("progressResult"));
    resultLabel->setTextFormat(Qt::PlainText);
    resultLabel->setWordWrap(true);
    layout->addWidget(resultLabel);

    auto *row = new QHBoxLayout;
    row->addStretch();
    closeButton = new QPushButton(QStringLiteral("关闭"), this);
    setRole(closeButton, QStringLiteral("secondary"));
    closeButton->hide();
    // Accepts, and is only shown after showResult, so it always ends a finished dialog.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(closeButton);
    layout->addLayout(row);

    // The filter sits on the owner's top-level window so that its state changes reach eventFilter.
    if (parent)
        parent->window()->installEventFilter(this);
}

void ProgressDialogBase::setStatusText(const QString &text)
{
    if (statusLabel)
        statusLabel->setText(text);
}

void ProgressDialogBase::setProgress(int value)
{
    if (!progressBar)
        return;
    // A maximum of 0 means busy mode (range 0..0), where a value would not show, so the range is
    // restored first.
    if (progressBar->maximum() == 0)
        progressBar->setRange(0, 100);
    progressBar->setValue(value);
}

void ProgressDialogBase::setBusyMode(bool busy)
{
    if (!progressBar)
        return;
    if (busy)
        progressBar->setRange(0, 0);
    else
        progressBar->setRange(0, 100);
}

void ProgressDialogBase::reject()
{
    // Escape reaches here; before a result it is swallowed and the dialog stays open.
    if (!resultShown)
        return;
    QDialog::reject();
}

void ProgressDialogBase::closeEvent(QCloseEvent *event)
{
    if (!resultShown) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ProgressDialogBase::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // Deferred: the window manager's own state change is still being delivered.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this, &ProgressDialogBase::restoreUnlessOwnerMinimized);
}

bool ProgressDialogBase::eventFilter(QObject *watched, QEvent *event)
{
    // Any state change of the owner window triggers the same deferred check of this dialog's own
    // minimized state.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this, &ProgressDialogBase::restoreUnlessOwnerMinimized);
    // The base result is returned, so the owner's event is never consumed here.
    return QDialog::eventFilter(watched, event);
}

bool ProgressDialogBase::ownerMinimized() const
{
    const QWidget *owner = parentWidget();
    return owner && owner->window()->isMinimized();
}

void ProgressDialogBase::restoreUnlessOwnerMinimized()
{
    // Left alone when hidden, when no longer minimized by the time the timer fires, or when the
    // owner is minimized too, so it goes down with its owner.
    if (!isVisible() || !isMinimized() || ownerMinimized())
        return;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void ProgressDialogBase::showResult(int progressValue, const QString &resultLine,
                                    const QString &style, const QString &detail)
{
    resultShown = true;
    if (progressBar) {
        // Same as setProgress: leave busy mode so the final value shows.
        if (progressBar->maximum() == 0)
            progressBar->setRange(0, 100);
        // A negative value leaves the bar at its last position.
        if (progressValue >= 0)
            progressBar->setValue(progressValue);
    }
    if (resultLabel) {
        resultLabel->setStyleSheet(style);
        resultLabel->setText(resultLine);
    }
    if (statusLabel)
        statusLabel->setText(detail);
    if (closeButton)
        closeButton->show();
    growToFitResult();
}

void ProgressDialogBase::setFinishedHeading(const QString &title, const QString &header)
{
    setWindowTitle(title);
    if (auto *headerLabel = findChild<QLabel *>(QStringLiteral("progressHeader")))
        headerLabel->setText(header);
}

void ProgressDialogBase::growToFitResult()
{
    // Result details (a checksum mismatch with two long digests, a device message) must be read
    // whole: widen for the longest word that cannot wrap, then grow tall enough for the wrapped
    // text. Never shrink, never beyond the screen.
    int widest = 0;
    for (QLabel *label : {statusLabel, resultLabel}) {
        if (!label)
            continue;
        const QFontMetrics metrics(label->font());
        // Runs of printable ASCII (digests, paths) do not wrap; Chinese text wraps anywhere.
        static const QRegularExpression unbreakable(QStringLiteral("[\\x21-\\x7E]+"));
        // Each run of printable ASCII is measured whole; the widest run across both labels sets
        // the width needed.
        for (auto it = unbreakable.globalMatch(label->text()); it.hasNext();)
            widest = qMax(widest, metrics.horizontalAdvance(it.next().captured(0)));
    }
    QLayout *box = layout();
    const QMargins margins = box ? box->contentsMargins() : QMargins();
    // Example: a widest run of 500 px with margins of 18 + 18 gives 544. A 560 px dialog keeps its
    // width, and 8 px of slack is added before comparing.
    int wanted = qMax(width(), widest + margins.left() + margins.right() + 8);
    if (const QScreen *screen = this->screen())
        wanted = qMin(wanted, screen->availableGeometry().width() * 9 / 10);
    if (wanted > width())
        resize(wanted, height());
    if (!box)
        return;
    // Activated so that the new width and texts are in the layout before its height is measured.
    box->activate();
    // Wrapping labels make the layout height-for-width, so the height is taken for the width just
    // set.
    const int tall = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
    if (tall > height())
        resize(width(), tall);
}
