#pragma once

#include <QString>
#include <QStringList>

// The forms a text from a server may stand for: the text itself and what it decodes to as
// percent-encoding (UTF-8, or Latin-1 where the bytes are no UTF-8), form encoding ("+" for a
// blank), JSON string escapes ("\/", "\u003d", surrogate pairs), HTML character references
// (named, decimal, hexadecimal), and each of these nested as servers write them (a JSON echo of a
// percent-encoded value, say), up to maxDepth decodings deep. Each form once, the text first.
QStringList serverTextForms(const QString &text, int maxDepth = 3);

// The text without an escape that its end cut short ("%4", "\u00", "&#x3"), so that the head of
// a value cut off there can still be recognised.
QString withoutCutEscape(const QString &text);
