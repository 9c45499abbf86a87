#pragma once

#include <QByteArray>

// Finds bootloader reply frames in a byte stream that may carry noise or damaged frames.
// A frame starts with 0x00 (ACK) or 0x80 (NACK); its length field tells where it ends and its
// CRC (high byte first) must match.
//
// Every position that could start a frame is a candidate. A candidate whose CRC fails, or whose
// length field exceeds the largest frame, is dropped; a candidate still waiting for its last
// bytes does not hold back a complete, valid frame that starts after it (a stray 0x00 in front of
// a reply reads as a start with a plausible length). The earliest valid frame wins.
class LoaderReplyScanner
{
public:
    void append(const QByteArray &bytes);

    // Takes the first valid frame; the bytes behind it are discarded with the buffer.
    bool takeReply(QByteArray *reply);

    int bufferedSize() const { return buffer.size(); }

private:
    QByteArray buffer;
    // Candidates ending at or before this offset were checked by an earlier call and failed; the
    // bytes they cover have not changed since.
    int checkedEnd = 0;
    bool changed = false;
};
