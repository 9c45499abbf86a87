#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The top-level keys of an INI file (before any section or in "[General]"), read as UTF-8 with
// CR, LF or CR LF line ends. A value is kept whole as written, commas included; surrounding
// double quotes are removed. Keys match without regard to case.
//
// A line holding a zero byte is damaged, and so is a section header without its closing "]", one
// whose name reads "General" only once look-alike (full-width) letters are folded, one holding an
// invisible character (a zero-width space) and one that mixes Greek, Cyrillic or accented letters
// with Latin ones ("Gеneral" with a Cyrillic е): a damaged key line is dropped, and a damaged
// section header hides every key up to the next header (they may belong to any section). A key is
// written with ASCII letters, digits, "_", "-" and "."; a line whose text before its "=" is no
// such key ("prov_token Qx…==", "prov_token: Qx…", "ｍodel=…") is dropped. Each line dropped so is
// listed in warnings(), and so is every line that is neither a comment, a section header nor a
// key line ("brand Acme", "=value"). A warning names the line, and the key only when it is one of
// knownKeys() (a flawed key by the known key it reads as): no other text of the line is quoted, as
// it may hold a value such as a token.
class ConfFile
{
public:
    static ConfFile read(const QString &path);

    bool exists() const { return fileExists; }
    bool contains(const QString &key) const;
    QString value(const QString &key, const QString &fallback = QString()) const;

    // One log text per dropped key or ignored line, naming its line (and a known key), in file order.
    QStringList warnings() const { return dropped; }

    // The keys this program reads from the file, in lower case: the only key names a warning shows.
    static const QStringList &knownKeys();

private:
    bool fileExists = false;
    QHash<QString, QString> values;
    QStringList dropped;
};
