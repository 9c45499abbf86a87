#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Runs handler on the application's active modal window once one is up that is not `owner`
// (a message box or file dialog opened from a slot), polling for at most timeoutMs. Returns
// at once; the handler runs from the event loop of the modal window.
void onNextModal(QWidget *owner, std::function<void(QWidget *)> handler, int timeoutMs = 20000);

// Saves a screenshot of the widget as <name>.png into $ZOR_ARTEFACT_DIR (created if missing).
// Returns the file's path, empty when nothing was written.
QString saveScreenshot(QWidget *widget, const QString &name);

class QPushButton;

// The child push button whose text is exactly `text`, or null.
QPushButton *findButton(QWidget *parent, const QString &text);

// What a modal window opened from a test showed.
struct SeenModal
{
    bool seen = false;
    QString className;
    QString title;
    QString text;          // a message box's text
    QString directory;     // a file dialog's start folder
    QStringList nameFilters;
};

// Closes the next message box with OK, recording what it showed.
void answerNextMessageBox(QWidget *owner, SeenModal *seen, const QString &screenshotName = QString());
// Answers the next file dialog: chooses `path` when it is non-empty, else cancels.
void answerNextFileDialog(QWidget *owner, SeenModal *seen, const QString &path);

// Waits, handling events, until the file dialog's file list shows at least one entry of its folder
// (the folder is read by a thread of the file model); false after 20 s.
bool waitForListedFile(QWidget *fileDialog);
