#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

class RequestSecrets;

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

// An entry as the version list shows it, with the server's secrets kept out: the text, the user
// data handed back when it is chosen (invalid: nothing to choose), and the warning to log when a
// part of it was withheld (empty: none).
struct ShownVersion
{
    QString text;
    QVariant version;
    QString warning;
};

// The entries of a version-list body as the list shows them. An entry whose version holds a
// secret of the request becomes the withheld note alone; one whose notes hold one shows its
// version and the note. The notes are searched whole before they are cut for the list, up to
// 4 KiB past what the list shows (nothing further of them is shown or logged), so that a long
// list costs time in proportion to its length.
QList<ShownVersion> shownVersionEntries(const QByteArray &body, const RequestSecrets &secrets);
