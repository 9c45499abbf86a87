#pragma once

#include <QByteArray>
#include <QString>

// Hunts the sensor's answer to the debug-stream start (0xB020) in the bytes that come back:
// - 01 42 B0 20 and four more bytes anywhere is the acknowledgement (its last four bytes are not
//   checked);
// - any other 8-byte 01 42 frame with a good CRC is an answer that does not match;
// - a 5-byte 01 C2 exception reply with a good CRC is a refusal.
// Stray bytes in front are skipped. When the time is up without any of these, verdictAtTimeout
// judges the first eight bytes received as they stand.
class StreamStartAckHunter
{
public:
    StreamStartAckHunter();

    void append(const QByteArray &bytes);
    // True once the answer is found: `accepted` tells whether it acknowledges the start, and
    // `failure` gets the user text when it does not.
    bool take(bool *accepted, QString *failure);
    // The user text when nothing was found in time.
    QString verdictAtTimeout() const;

private:
    QByteArray all;
    int nextFrom = 0; // the first start position not ruled out yet
};
