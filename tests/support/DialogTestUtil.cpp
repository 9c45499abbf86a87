#include "support/DialogTestUtil.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QAbstractItemView>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

void onNextModal(QWidget *owner, std::function<void(QWidget *)> handler, int timeoutMs)
{
    auto *timer = new QTimer(qApp);
    const QDeadlineTimer deadline(timeoutMs);
    QPointer<QWidget> ownerGuard(owner);
    const bool hadOwner = owner != nullptr;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, ownerGuard, hadOwner, handler] {
        if (hadOwner && !ownerGuard) {
            // Its owner is gone (the test has ended): a later test's box is not this one's.
            timer->stop();
            timer->deleteLater();
            return;
        }
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal != ownerGuard.data() && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            handler(modal);
            return;
        }
        if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(20);
}

QString saveScreenshot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
    if (dir.isEmpty() || !widget || !QDir().mkpath(dir))
        return QString();
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    return widget->grab().save(path) ? path : QString();
}

QPushButton *findButton(QWidget *parent, const QString &text)
{
    const auto buttons = parent->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        if (button->text() == text)
            return button;
    return nullptr;
}

void answerNextMessageBox(QWidget *owner, SeenModal *seen, const QString &screenshotName)
{
    onNextModal(owner, [seen, screenshotName](QWidget *modal) {
        seen->seen = true;
        seen->className = QString::fromLatin1(modal->metaObject()->className());
        seen->title = modal->windowTitle();
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            return;
        }
        seen->text = box->text();
        if (!screenshotName.isEmpty())
            saveScreenshot(box, screenshotName);
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
}

void answerNextFileDialog(QWidget *owner, SeenModal *seen, const QString &path)
{
    onNextModal(owner, [seen, path](QWidget *modal) {
        seen->seen = true;
        seen->className = QString::fromLatin1(modal->metaObject()->className());
        seen->title = modal->windowTitle();
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        seen->directory = dialog->directory().absolutePath();
        seen->nameFilters = dialog->nameFilters();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // Type the path the way a user would. selectFile() is not enough: it leaves the text alone
        // while the name field has focus, and an item the view selected on its own (a sub-folder of
        // the start folder) would win over the typed name, so the dialog would change folder
        // instead of closing. Clear the view's selection first.
        for (auto *view : dialog->findChildren<QAbstractItemView *>())
            if (view->selectionModel())
                view->selectionModel()->clear();
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        else
            dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept is protected
        if (dialog->isVisible()) {
            // Never leave a test blocked in a dialog that did not take the answer.
            seen->text = QStringLiteral("file dialog kept open; selected: ") + dialog->selectedFiles().join(QLatin1Char(';'));
            dialog->reject();
        }
    });
}

bool waitForListedFile(QWidget *fileDialog)
{
    const auto listed = [fileDialog] {
        for (auto *view : fileDialog->findChildren<QAbstractItemView *>())
            if ((view->objectName() == QLatin1String("treeView") || view->objectName() == QLatin1String("listView")) &&
                view->isVisible() && view->model() && view->model()->rowCount(view->rootIndex()) > 0)
                return true;
        return false;
    };
    QDeadlineTimer deadline(20000);
    while (!listed() && !deadline.hasExpired())
        QTest::qWait(20);
    return listed();
}
