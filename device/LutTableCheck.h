#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct LutHealth;

// Checks a LUT read back from the sensor against the table's own header.
//
// Segment 0 starts with the 16-byte header (little-endian): the key 0x87654321, the pair count K
// (2..8190), the CRC word (CRC-16 of pairs_rst << 16 | CRC-16 of pairs_stg) and the tag "2CRC";
// pairs_stg (K pairs of 8 bytes) follows it. Segment 1 has no header of its own: it starts with
// pairs_rst (K pairs of 8 bytes), which the high half of the CRC word covers.
//
// The segments are taken as the read-back file keeps them: a byte past a segment's end reads
// 0xFF (the file leaves out trailing 0xFF). Bytes behind the two pair tables are covered by
// nothing and are not judged. A table without the tag carries no CRCs of its own: it is checked
// by what it holds against the sensor's health record, when one is given that was read and says
// the table stores no CRCs (status bit 1 clear): its pair count and the CRC-16 the firmware reports
// for each pair table. Without such a record it cannot be checked and does not pass.
class LutTableCheck
{
public:
    static constexpr quint32 kKey = 0x87654321u;
    static constexpr quint32 kCrcTag = 0x43524332u; // "2CRC"
    static constexpr int kHeaderSize = 16;
    static constexpr int kPairSize = 8;
    static constexpr quint32 kMinPairs = 2;
    static constexpr quint32 kMaxPairs = 8190;

    static LutTableCheck check(const QByteArray &segment0, const QByteArray &segment1,
                               const LutHealth *health = nullptr);
    // The two segments of a LUT read-back file (the windows at 0x0800E800 and 0x0801E800).
    // A file that cannot be read does not pass; the reason is the problem.
    static LutTableCheck checkHexFile(const QString &path, const LutHealth *health = nullptr);

    bool ok() const { return problems_.isEmpty(); }
    // The table has a valid header without the CRC tag and was not checked against a record.
    bool needsHealth() const { return needsHealth_; }
    // What does not check, one line each, in Chinese for the user; empty when the table checks.
    const QStringList &problems() const { return problems_; }
    // The problems on one line, joined by "；".
    QString problemText() const;

private:
    QStringList problems_;
    bool needsHealth_ = false;
};
