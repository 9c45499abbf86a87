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
// the line. A zero byte on any line refuses the text as an illegal character of that line, and so
// does a line that is no clean record line but holds one: a record behind an invisible mark (a
// byte-order mark other than the text's first character, a zero-width space), a line made of a
// record's digits behind at most one stray mark and a ":" ("x:1000...", ";1000..." for
// ":1000...", "1000..."), a ":" behind at most two stray characters and a record's digits but
// for two characters (a changed line end and a changed digit), or a run of hex digits exactly as long as its own count byte asks
// (10 + 2n) and summing to zero as a record does, anywhere on the line (quoted, between stray
// characters, before a comment), or what a burst of two changed bytes at a record's head leaves:
// a line ending in a record's digits without its ":" (the line end before it changed too, so the
// line may be joined to a note), or made of at most two stray characters and a record's digits
// without its ":" and first count digit, the lost digit being what the length asks and the bytes
// summing to zero. Other lines (notes, comments, digits whose count byte or sum says
// they are no record, such as "; build 0012345678") are skipped. DOS end-of-file marks (0x1A) at
// the very end of the text are dropped.
HexImage parseIntelHex(const QString &text);

HexImage readHexFile(const QString &path);

// The one decision whether image data is Intel-HEX text, by what it holds, never by its name.
// Data that is text (valid UTF-8 without control characters other than blanks and line ends) is
// HEX, whatever it holds, so text never becomes an image of its own. Other data, read in single
// bytes or in UTF-16, is HEX text however it was damaged when it holds a record and either most
// of its lines are records, or every stray byte (a control character, a zero byte, a byte of no
// UTF-8 character) stands on one line whose control characters form one run at most (a note saved
// in another encoding, a zero block, a zero-filled tail, a DOS end-of-file mark, a burst of
// changed bytes), or four stray bytes at most stand on two lines at most, each with one run of
// control characters at most (two bursts). A record is a whole record line; where it is the only damaged
// line, a record's ":" and digits around one stretch of stray bytes (two records joined, a record
// with one changed byte); a damaged line that starts with ":" and is a record's digits but for one
// stretch holding two text characters at most (a burst of two changed bytes); or a damaged line
// that is a record's digits but for its first two bytes (its ":" and count digit changed). Among most lines, a line that is a record's digits and
// ":" but for four bytes counts as a record too. A binary image holds stray bytes on many lines: a
// record line or two among them never make it HEX, and it is sent as it is.
bool looksLikeIntelHex(const QByteArray &data);

// Image bytes from downloaded data: HEX text (by a ".hex" name or by what it holds) is parsed and
// flattened, anything else is taken as a binary image. Empty data gives an empty array.
QByteArray firmwareBytesFromData(const QByteArray &data, const QString &name);

// Image bytes of a local file: a ".hex" file is parsed and flattened; any other file is HEX or
// binary by what it holds, as downloaded data is.
QByteArray loadFirmwareFile(const QString &path);

// The text of a refused image file for the user: what failed, the file it failed on, and why
// ("读取固件数据失败（fw.hex）：HEX 第 6 行校验和错误"); without a name, what failed and why.
QString imageReadFailure(const QString &what, const QString &fileName, const QString &reason);
