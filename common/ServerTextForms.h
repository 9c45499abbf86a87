#pragma once

#include <QString>
#include <QStringList>

// Whether a text is taken as it stands, or as cut off at its end (by a length limit of the
// server, the network or the display): then every form loses what the cut left incomplete
// before it is decoded further (see withoutCutEnd).
enum class TextEnd { AsIs, CutOff };

// The forms a text from a server may stand for: the text itself and what it decodes to as
// percent-encoding (UTF-8, or Latin-1 where the bytes are no UTF-8), form encoding ("+" for a
// blank), JSON string escapes ("\/", "\u003d", surrogate pairs), HTML character references
// (named, decimal, hexadecimal), UTF-8 text that was read as Latin-1 ("QxÃ¤" for "Qxä", as the
// network layer reads a reason phrase), and each of these nested as servers write them (a JSON
// echo of a percent-encoded value, say), up to maxDepth decodings deep. Each form once, the text
// first.
QStringList serverTextForms(const QString &text, int maxDepth = 3, TextEnd end = TextEnd::AsIs);

// The text without what a cut at its end left incomplete, repeatedly: an escape or reference cut
// short ("%4", "\u00", "&#x3", "&#5"), a U+FFFD or a high surrogate without its low half (a
// character whose bytes or code units were split), and a UTF-8 lead byte read as Latin-1 with
// fewer continuation bytes than it needs. The head of a value cut off there can then be
// recognised.
QString withoutCutEnd(const QString &text);
