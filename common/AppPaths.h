#pragma once

#include <QDateTime>
#include <QString>

// The program's folders: the folder of the executable and the working folders inside it.

// The folder that holds the executable (forward slashes).
QString appDirPath();

// The working folder `name` beside the program, created if missing. When the program folder
// cannot be written (an installed binary), the folder of that name in the per-user data folder
// is used instead. Native separators.
QString appWorkDir(const QString &name);
// The rule behind appWorkDir: `name` inside programDir when it can be created and written,
// otherwise inside fallbackBase.
QString chooseWorkDir(const QString &programDir, const QString &fallbackBase, const QString &name);

QString recordDir();
// Test seam: the working folders (record, lut_read, ...) go inside dir instead of beside the
// program; an empty dir restores the normal rule. Not thread-safe: set it before any use.
void setWorkDirBaseForTesting(const QString &dir);
QString lutReadDir();

// A new, not yet existing LUT read-back file "lut_yyyyMMdd_HHmmss.hex" in dir (lutReadDir() when
// dir is empty); taken names get a counter: _01, _02, ... _99, _100, ... The folder is created,
// the file is not.
QString makeLutOutputPath(const QString &dir);
QString makeLutOutputPath(const QString &dir, const QDateTime &when);
