#pragma once

#include <QByteArray>

// Hunts the reply to one debug-frame request (function 0x41) in the bytes that come back. The
// frame has no header, so a start is found by its CRC alone: the first offset whose 1042 bytes
// pass the check is the frame; stray bytes in front of it are skipped. Every offset is checked
// once, as soon as 1042 bytes from it are there, and a frame that fails its CRC is never taken.
class DebugReplyHunter
{
public:
    void append(const QByteArray &bytes);
    // True with the 1042-byte frame once one is found; the next call hunts behind it.
    bool take(QByteArray *frame);
    // Every byte received so far (for the log of a failed request).
    const QByteArray &received() const { return all; }
    // Where the last frame taken ended in received(), 0 before the first.
    int lastFrameEnd() const { return frameEnd; }

private:
    QByteArray all;
    int nextOffset = 0; // the first offset of `all` not checked yet
    int frameEnd = 0;
};
