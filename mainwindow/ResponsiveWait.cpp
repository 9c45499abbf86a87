/*
 * Installs an application-wide event filter for the object's lifetime and drops input and close
 * events that come from the window system, unless they aim at a widget that was let through.
 * targetOf works out which widget an event is meant for, including events that first arrive at a
 * native QWindow. eventFilter then compares that widget with the two lists of guarded pointers, so
 * a widget destroyed meanwhile simply stops matching.
 */
#include "mainwindow/ResponsiveWait.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

ResponsiveWait::ResponsiveWait()
{
    // An application-wide filter sees the events of every object, so all windows of the program
    // are covered at once; the destructor removes it, and with that the blocking ends.
    QCoreApplication::instance()->installEventFilter(this);
}

ResponsiveWait::~ResponsiveWait()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

void ResponsiveWait::letInputThrough(QWidget *widget)
{
    if (widget)
        inputTargets.append(widget);
}

void ResponsiveWait::letCloseThrough(QWidget *window)
{
    if (window)
        closeTargets.append(window);
}

namespace {
// The widget whose native window `window` is.
QWidget *widgetOf(QWindow *window)
{
    // A linear scan over the top-level widgets; a native window that belongs to none of them
    // yields null, and its events then match no let-through entry and are dropped.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->windowHandle() == window)
            return top;
    }
    return nullptr;
}

// Mouse moves, enter and leave are not in the list, so they pass and the pointer and hover effects
// keep working during the wait.
bool isInputEvent(QEvent::Type type)
{
    switch (type) {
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
        return true;
    default:
        return false;
    }
}
} // namespace

QWidget *ResponsiveWait::targetOf(QObject *watched, QEvent *event) const
{
    // An event delivered straight to a widget needs no lookup: that widget is the target.
    if (auto *widget = qobject_cast<QWidget *>(watched))
        return widget;
    auto *window = qobject_cast<QWindow *>(watched);
    QWidget *top = window ? widgetOf(window) : nullptr;
    if (!top)
        return nullptr;
    // The window system hands input to the native window first; the widget it is meant for is
    // the one under the pointer, or the one with the keyboard focus.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        QWidget *child = top->childAt(static_cast<QMouseEvent *>(event)->pos());
        return child ? child : top;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride: {
        QWidget *focus = QApplication::focusWidget();
        // When the focus sits in another window, the top-level window itself is taken as the
        // target.
        return focus && focus->window() == top ? focus : top;
    }
    case QEvent::Close:
        return top;
    default:
        return nullptr;
    }
}

bool ResponsiveWait::eventFilter(QObject *watched, QEvent *event)
{
    // Only what comes from the window system: the program's own events pass.
    if (!event->spontaneous())
        return QObject::eventFilter(watched, event);
    const bool input = isInputEvent(event->type());
    if (!input && event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    QWidget *target = targetOf(watched, event);
    // Input matches a let-through widget or any of its descendants; a close matches only the exact
    // window that was let through.
    const QList<QPointer<QWidget>> &open = input ? inputTargets : closeTargets;
    for (const QPointer<QWidget> &w : open) {
        if (target && w && (w == target || (input && w->isAncestorOf(target))))
            return QObject::eventFilter(watched, event);
    }
    // Returning true consumes the event, so it is dropped rather than queued for after the wait.
    return true;
}
