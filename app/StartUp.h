#pragma once

#include "app/SingleInstanceGuard.h"

#include <QString>

class QApplication;

// The steps of the program's start, in the order main() runs them.

extern const char *const kAppVersion;        // "v1.1.0"
extern const char *const kSingleInstanceKey; // "zor_shared_mem"

// Value types that travel through queued signals between threads.
void registerMetaTypes();
// High-DPI attributes; before the application object exists.
void setHighDpiAttributes();
// The program speaks Chinese: the default locale, and the system's date texts that Qt's own
// dialogs show (a file list's date column); before the application object exists, which reads
// the system's locale once.
void useChineseLocale();

// After the application object is made: the C library took the environment as a whole and refused
// it when the date locale chosen above is not installed; every other category is taken from the
// environment again, so that only the dates change.
void keepSystemLocaleBesideDates();
// Application name, the "Fusion" style and the application font.
void setupApplication();
// False for the platforms that draw nowhere ("offscreen", "minimal"): a box there waits for an
// answer nobody can give.
bool platformShowsWindows(const QString &platformName);
// Stops a start refused by the single-instance rule and returns the process exit code (1). The
// reason goes to stderr; where windows can be seen the critical box shows it, where none can the
// log holds it instead (no box, so the start ends at once).
int refuseStart(SingleInstanceGuard::Outcome outcome);
int refuseStart(SingleInstanceGuard::Outcome outcome, bool showBox);
// conf.ini beside the program.
QString configPath();
// Starts the log, then loads the configuration, sets the version and logs both, and the locale
// the texts and the system's dates are shown in.
void startLogAndConfig(const QString &confPath);
// Tool-tip palette and the application style sheet with its tool-tip rule.
void applyLook(QApplication &app);
