#pragma once

// Helpers shared by the main-window tests: isolated settings, modal box answers,
// widget look-ups and screenshots.

#include "common/AppStyle.h"
#include "common/QtTranslations.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace testkit {

// Points per-user settings, caches and temporary files (port lock files) at a private folder.
inline void isolateUserState(const QTemporaryDir &dir)
{
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        const QString path = dir.path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
        QDir().mkpath(path);
        qputenv(var, QFile::encodeName(path));
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path() + "/config");
    QDir().mkpath(dir.path() + "/tmp");
    qputenv("TMPDIR", QFile::encodeName(dir.path() + "/tmp"));
}

// The program's look, as the start-up sets it, so that screenshots show what users see.
inline void applyAppLook()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    qApp->setStyleSheet(appStyleSheet());
    installQtChineseTranslations();
}

inline void saveLastPort(const QString &port, int baud)
{
    QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
    settings.setValue(QStringLiteral("serial/last_port"), port);
    settings.setValue(QStringLiteral("serial/last_baud"), baud);
    settings.sync();
}

// Answers every modal message box that opens while it lives and remembers what it saw.
class BoxResponder
{
public:
    struct Seen
    {
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };

    // Answer used when no scripted answer is queued.
    QMessageBox::StandardButton fallback = QMessageBox::Ok;
    QList<QMessageBox::StandardButton> answers;
    QList<Seen> seen;
    // Called with each box before it is answered (to look at it).
    std::function<void(QMessageBox *)> inspect;

    BoxResponder()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
        timer.start();
    }

    int count() const { return seen.size(); }
    QStringList titles() const
    {
        QStringList out;
        for (const Seen &s : seen)
            out << s.title;
        return out;
    }

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == handled || !box->isVisible())
            return;
        handled = box;
        seen.append({box->icon(), box->windowTitle(), box->text()});
        if (inspect)
            inspect(box);
        QMessageBox::StandardButton wanted = answers.isEmpty() ? fallback : answers.takeFirst();
        QAbstractButton *button = box->button(wanted);
        if (!button)
            button = box->escapeButton() ? box->escapeButton() : box->defaultButton();
        if (button)
            button->click();
        else
            box->reject();
    }

    QTimer timer;
    QPointer<QMessageBox> handled;
};

// Records the text of a label each time it is painted. The main window paints each status line
// as it sets it, so this sees every line, also one that a later report replaced at once.
class PaintLog : public QObject
{
public:
    QStringList painted;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            const QString text = static_cast<QLabel *>(watched)->text();
            if (painted.isEmpty() || painted.last() != text)
                painted << text;
        }
        return false;
    }
};

// The status-bar labels in creation order: connection, serial, identity, LUT, status line.
inline QList<QLabel *> statusChips(QWidget *window)
{
    auto *bar = window->findChild<QStatusBar *>();
    return bar ? bar->findChildren<QLabel *>(QStringLiteral("statusbarChip")) : QList<QLabel *>();
}

template <typename T>
T *byAccessibleName(QWidget *root, const QString &name)
{
    const auto all = root->findChildren<T *>();
    for (T *w : all) {
        if (w->accessibleName() == name)
            return w;
    }
    return nullptr;
}

inline QPushButton *buttonWithText(QWidget *root, const QString &text)
{
    const auto all = root->findChildren<QPushButton *>();
    for (QPushButton *b : all) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

inline QString saveShot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR");
    if (dir.isEmpty())
        return QString();
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    w->grab().save(path);
    return path;
}

} // namespace testkit
