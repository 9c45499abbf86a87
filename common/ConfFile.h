#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The top-level keys of an INI file (before any section or in "[General]"), read as UTF-8 with
// CR, LF or CR LF line ends. A value is kept whole as written, commas included; surrounding
// double quotes are removed. Keys match without regard to case.
//
// A line holding a zero byte is damaged, and so is a section header without its closing "]" or
// one whose name reads "General" only once look-alike (full-width) letters are folded: a damaged
// key line is dropped, and a damaged section header hides every key up to the next header (they
// may belong to any section). Each key dropped so is listed in warnings(), and so is every line
// that is neither a comment, a section header nor a key line ("brand Acme", "=value").
class ConfFile
{
public:
    static ConfFile read(const QString &path);

    bool exists() const { return fileExists; }
    bool contains(const QString &key) const;
    QString value(const QString &key, const QString &fallback = QString()) const;

    // One log text per dropped key or ignored line, naming the key and its line, in file order.
    QStringList warnings() const { return dropped; }

private:
    bool fileExists = false;
    QHash<QString, QString> values;
    QStringList dropped;
};
