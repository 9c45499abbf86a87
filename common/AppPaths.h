#pragma once

#include <QString>

// The program's folders: the folder of the executable and the working folders inside it.
QString appDirPath();
QString recordDir();
QString lutReadDir();
QString makeLutOutputPath(const QString &dir);
