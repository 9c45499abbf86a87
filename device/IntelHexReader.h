#pragma once

#include "device/HexImage.h"

#include <QByteArray>
#include <QString>

// Readers of Intel-HEX text (record types 00, 02 and 04; every other type is ignored) and of
// firmware images. Failures raise a runtime error whose UTF-8 text is the message for the user.
// Every reader takes the bytes alike: UTF-8, a leading byte-order mark skipped, each run of CR
// and LF one line break.

// Parses HEX text. Lines are numbered as an editor shows them (blank lines count; CR LF, CR and
// LF each end a line). Every record's checksum is verified: a wrong one refuses the text, naming
// the line. A zero byte on any line, a record behind an invisible mark (a byte-order mark other
// than the text's first character, a zero-width space) or behind visible stray characters
// ("x:1000...", ";1000..." for ":1000...", a run of ten or more hex digits after a ":" that does
// not start the line), refuses the text as an illegal character of that line. Lines without a
// record shape (notes, comments) are skipped.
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

// The text of a refused image file for the user: what failed, the file it failed on, and why
// ("读取固件数据失败（fw.hex）：HEX 第 6 行校验和错误"); without a name, what failed and why.
QString imageReadFailure(const QString &what, const QString &fileName, const QString &reason);
