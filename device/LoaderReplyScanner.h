#pragma once

#include <QByteArray>

// Finds bootloader reply frames in a byte stream that may carry noise or damaged frames.
// A frame starts with 0x00 (ACK) or 0x80 (NACK); its length field tells where it ends and its
// CRC (high byte first) must match. A candidate whose CRC fails costs one byte, so a good frame
// that follows is still found.
class LoaderReplyScanner
{
public:
    void append(const QByteArray &bytes);

    // Takes the first valid frame; the bytes behind it are discarded with the buffer.
    bool takeReply(QByteArray *reply);

    int bufferedSize() const { return buffer.size(); }

private:
    QByteArray buffer;
};
