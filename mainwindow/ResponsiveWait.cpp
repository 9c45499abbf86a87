#include "mainwindow/ResponsiveWait.h"

#include <QCoreApplication>
#include <QEvent>

ResponsiveWait::ResponsiveWait()
{
    QCoreApplication::instance()->installEventFilter(this);
}

ResponsiveWait::~ResponsiveWait()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool ResponsiveWait::eventFilter(QObject *watched, QEvent *event)
{
    // Only what comes from the window system: the program's own events pass.
    if (!event->spontaneous())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::Close:
        return true;
    default:
        return QObject::eventFilter(watched, event);
    }
}
