#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// Hunts one Modbus reply in a byte stream: a frame starts with the slave address 0x01 and the
// expected function code, or that code with bit 7 set for a 5-byte exception reply. Its length is
// fixed (expectedTotal) or counted (byte 2 + 5). A candidate whose CRC fails costs one byte, and
// the hunt goes on at the next possible start; a candidate still waiting for bytes does not hold
// back a complete frame with a good CRC behind it. The protocol-detail log lines of the serial
// reader are written here.
class ModbusFrameHunter
{
public:
    ModbusFrameHunter(quint8 expectedFunc, int expectedTotal, bool dynamicLength);

    void append(const QByteArray &bytes) { buffer.append(bytes); }

    // Parses what is buffered; true with the frame when one was found. The frame leaves the buffer;
    // what followed it stays for the next call. elapsedMs goes into the log lines only.
    bool take(QByteArray *frame, qint64 elapsedMs);

    // What is still buffered: nothing, a lone 0x01, or the start of a frame.
    const QByteArray &buffered() const { return buffer; }

    // Bytes that have left the front of the buffer since the start: the offset, in everything
    // appended, of what is buffered now (just past the last frame taken, after a take).
    qint64 consumed() const { return dropped; }

    // A candidate of full length whose CRC failed (a reply that came damaged), and where it
    // started in everything appended.
    struct Damaged
    {
        QByteArray bytes;
        qint64 offset = 0;
    };
    // The damaged candidates since the last call, one per stretch of bytes, in the order they
    // came; the list is emptied.
    QVector<Damaged> takeDamaged();

private:
    // Length of a complete frame with a good CRC at `at`, or -1.
    int completeFrameLength(int at) const;
    // Drops the bytes before the first complete frame with a good CRC; false when there is none.
    bool skipToCompleteFrame();
    void removeFront(int n);
    void noteDamaged(const QByteArray &candidate);

    quint8 expectedFunc;
    quint8 exceptionFunc;
    int expectedTotal;
    bool dynamicLength;
    QByteArray buffer;
    qint64 dropped = 0;
    QVector<Damaged> damaged;
    int damagedSpan = 0; // bytes at the front that belong to the last damaged candidate
};
