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

// The text without what a cut at its end left incomplete: an escape or reference cut short
// ("%4", "\u00", "&#x3", "&#5", also a reference written without its ";" that may have gone on,
// "&#64"; the letters after its digits are text: "&#64Se" is "@Se"), and a U+FFFD (a character
// whose UTF-8 bytes were split; a text read as Latin-1 gets it once read again as UTF-8). In a
// text cut off at its end, this is removed from every form before it is decoded further, so that
// "&#5" is never read as U+0005 and the head of a value cut off there can be recognised.
QString withoutCutEnd(const QString &text);
