#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

// Application-modal window that follows a long device operation on a worker thread. The worker's
// signals drive setStatusText, setProgress and setBusyMode; the subclass's finishWithResult shows
// the outcome. Until then the window refuses to close.
class ProgressDialogBase : public QDialog
{
    Q_OBJECT
public:
    void setStatusText(const QString &text);
    void setProgress(int value);
    void setBusyMode(bool busy);

    // Escape would otherwise hide the window while the operation still runs.
    void reject() override;

protected:
    ProgressDialogBase(const QString &title, const QString &header, QWidget *parent);

    void closeEvent(QCloseEvent *event) override;
    // A window manager may minimise the window even without a minimise button; the owner
    // would stay blocked with nothing to show. See restoreUnlessOwnerMinimized.
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Final display shared by the subclasses: leaves busy mode, sets the bar (a negative value
    // keeps it), the result line in its style, the detail text, and shows the close button.
    void showResult(int progressValue, const QString &resultLine, const QString &style,
                    const QString &detail);

    void growToFitResult();
    // Title and header of the finished window: they no longer say that it is running.
    void setFinishedHeading(const QString &title, const QString &header);

    bool resultShown = false;
    QLabel *statusLabel = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *resultLabel = nullptr;
    QPushButton *closeButton = nullptr;

private:
    // The window is minimised only together with the window it belongs to: minimised on its
    // own it comes back at once, and it comes back when its owner does.
    void restoreUnlessOwnerMinimized();
    bool ownerMinimized() const;
};
