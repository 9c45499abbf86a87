/*
 * Works out the program's writable working folders and the names of new LUT read-back files. A
 * working folder goes beside the executable when it can be created and written, otherwise under
 * the same name in the per-user data location. The test override replaces the program folder and
 * removes that fallback. makeLutOutputPath builds a timestamped name and counts up until no file
 * of that name exists.
 */
#include "common/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLocale>

namespace {

QString nativeClean(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

// mkpath's result is not relied on; the check afterwards decides, because a folder that already
// exists may still be read-only.
bool usableDir(const QString &path)
{
    QDir().mkpath(path);
    const QFileInfo info(path);
    return info.isDir() && info.isWritable();
}

QString &workDirBaseOverride()
{
    static QString base;
    return base;
}

} // namespace

void setWorkDirBaseForTesting(const QString &dir)
{
    workDirBaseOverride() = dir;
}

QString appDirPath()
{
    return QCoreApplication::applicationDirPath();
}

QString chooseWorkDir(const QString &programDir, const QString &fallbackBase, const QString &name)
{
    const QString beside = programDir + QLatin1Char('/') + name;
    // With no fallback base (the test override, or no data location), the folder beside the
    // program is returned even when it cannot be used.
    if (usableDir(beside) || fallbackBase.isEmpty())
        return nativeClean(beside);
    const QString fallback = fallbackBase + QLatin1Char('/') + name;
    QDir().mkpath(fallback);
    return nativeClean(fallback);
}

QString appWorkDir(const QString &name)
{
    if (!workDirBaseOverride().isEmpty())
        return chooseWorkDir(workDirBaseOverride(), QString(), name);
    return chooseWorkDir(appDirPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), name);
}

QString recordDir() { return appWorkDir(QStringLiteral("record")); }

QString lutReadDir() { return appWorkDir(QStringLiteral("lut_read")); }

QString makeLutOutputPath(const QString &dir)
{
    return makeLutOutputPath(dir, QDateTime::currentDateTime());
}

QString makeLutOutputPath(const QString &dir, const QDateTime &when)
{
    const QString folder = dir.isEmpty() ? lutReadDir() : dir;
    QDir().mkpath(folder);
    const QDir out(folder);
    // The C locale keeps the timestamp digits and format independent of the user's locale
    // settings.
    const QString base = QStringLiteral("lut_%1").arg(QLocale::c().toString(when, QStringLiteral("yyyyMMdd_HHmmss")));
    QString candidate = out.filePath(base + QStringLiteral(".hex"));
    // If base.hex and base_01.hex exist, the candidate becomes base_02.hex. The width of 2 only
    // pads, so after _99 comes _100.
    for (int counter = 1; QFileInfo::exists(candidate); ++counter)
        candidate = out.filePath(QStringLiteral("%1_%2.hex").arg(base).arg(counter, 2, 10, QLatin1Char('0')));
    return nativeClean(candidate);
}
