#pragma once

#include <QString>

class QWidget;

// The application style sheet, its check-mark icon and the button roles it colours.
QString appStyleSheet();
QString checkIconPath();
void setRole(QWidget *widget, const QString &role);
