#pragma once

#include <QHash>
#include <QString>

// The top-level keys of an INI file (before any section or in "[General]"), read as UTF-8.
// A value is kept whole as written, commas included; surrounding double quotes are removed.
// Keys match without regard to case.
class ConfFile
{
public:
    static ConfFile read(const QString &path);

    bool exists() const { return fileExists; }
    bool contains(const QString &key) const;
    QString value(const QString &key, const QString &fallback = QString()) const;

private:
    bool fileExists = false;
    QHash<QString, QString> values;
};
