#pragma once

#include <QString>

// The application style sheet as written, with "__ZOR_CHECK_PATH__" standing for the check-mark
// icon's path (filled in by appStyleSheet()).
QString applicationStyleSheetText();
