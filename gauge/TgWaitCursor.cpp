/*
 * Pushes a wait cursor on construction and pops it once, by restore() or the destructor.
 */
#include "gauge/TgWaitCursor.h"

#include <QApplication>

TgWaitCursor::TgWaitCursor()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

TgWaitCursor::~TgWaitCursor()
{
    restore();
}

void TgWaitCursor::restore()
{
    if (active) {
        QApplication::restoreOverrideCursor();
        active = false;
    }
}
