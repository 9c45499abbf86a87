#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

// A scratch file in a folder that lives as long as the process, for readers that take a path.
inline QString fuzzScratchPath(const QString &name)
{
    static QTemporaryDir dir;
    return dir.filePath(name);
}

inline QString writeFuzzScratchFile(const QString &name, const QByteArray &bytes)
{
    const QString path = fuzzScratchPath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}
