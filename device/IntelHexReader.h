#pragma once

#include "device/HexImage.h"

#include <QByteArray>
#include <QString>

// Readers of Intel-HEX text (record types 00, 02 and 04; every other type is ignored) and of
// firmware images. Failures raise a runtime error whose UTF-8 text is the message for the user.
// Every reader takes the bytes alike: UTF-8, a leading byte-order mark skipped, each run of CR
// and LF one line break.

// Parses HEX text. Every record's checksum is verified: a wrong one refuses the text, naming the
// line. A zero byte on any line, or a record behind an invisible mark (a byte-order mark other
// than the text's first character, a zero-width space), refuses the text as an illegal
// character of that line.
HexImage parseIntelHex(const QString &text);

HexImage readHexFile(const QString &path);

// True when the first non-blank line of the data (after blanks and invisible marks such as
// byte-order marks, up to the first CR or LF) is a ":" followed only by hexadecimal digits.
bool looksLikeIntelHex(const QByteArray &data);

// Image bytes from downloaded data: HEX text (by a ".hex" name or by its look) is parsed and
// flattened, anything else is taken as a binary image. Empty data gives an empty array.
QByteArray firmwareBytesFromData(const QByteArray &data, const QString &name);

// Image bytes of a local file: a ".hex" file is parsed and flattened, any other file is read raw.
QByteArray loadFirmwareFile(const QString &path);
