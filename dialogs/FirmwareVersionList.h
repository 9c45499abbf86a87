#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of the provisioning service's version list as the upgrade dialog shows it.
struct FirmwareVersionEntry
{
    QString text;      // the version, followed by "  —  " and the first 60 characters of the notes
    QString notes;     // the notes whole (trimmed), as the server sent them
    QString version;   // the choice handed back (may be empty)
    double uploadedAt; // the sort key; 0 when missing or not a number
};

// The entries of a version-list body ({"versions": [{version, notes, uploaded_at}, ...]}),
// newest first; a body that is not such a document gives no entries.
QList<FirmwareVersionEntry> firmwareVersionEntries(const QByteArray &body);
