#include "common/AppPaths.h"

#include <QCoreApplication>
#include <QDir>

QString appDirPath()
{
    return QCoreApplication::applicationDirPath();
}

static QString workDir(const QString &name)
{
    const QString path = appDirPath() + QLatin1Char('/') + name;
    QDir().mkpath(path);
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

QString recordDir() { return workDir(QStringLiteral("record")); }

QString lutReadDir() { return workDir(QStringLiteral("lut_read")); }

QString makeLutOutputPath(const QString &dir)
{
    Q_UNUSED(dir);
    return QString();
}
