#pragma once

#include <QString>

class QWidget;

// The application style sheet, its check-mark icon and the button roles it colours.

// The whole sheet with the check-mark icon's path filled in.
QString appStyleSheet();
// The sheet with iconPath (backslashes turned into forward slashes) as the check-mark image.
QString appStyleSheetFor(const QString &iconPath);
// Path of the 16 x 16 check-mark PNG in the per-user cache folder, drawn and saved when missing.
QString checkIconPath();
// Sets the dynamic property "role" ("primary", "secondary", "connect" or "danger") and
// re-polishes the widget so that the sheet's rule for that role applies at once.
void setRole(QWidget *widget, const QString &role);
