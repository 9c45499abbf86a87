#pragma once

#include <QString>

// The simulator's end of a pseudo-terminal pair. The program under test opens slavePath() with a
// QSerialPort; the simulator reads and writes the master descriptor (non-blocking).
//
// Findings on Linux pseudo-terminals (checked with QSerialPort 5.15):
// - Every rate of the sensor's baud table opens and switches, including the non-standard ones
//   (312500, 625000, 833333, 937500, 1250000): QSerialPort sets them through the BOTHER
//   (termios2) interface, which the pty driver accepts.
// - The rate has no effect on the bytes: a pty moves data as fast as both ends read and write, so
//   anything that depends on line time (stream pacing, transfer throughput) is timed by the
//   simulator itself.
// - Master and slave share one set of line settings, so the master side can read the rate that
//   the program set (hostBaud()); the simulator uses that to model a baud mismatch.
// - The slave stays open on the simulator's side as well, in raw mode: without that, the master
//   reports a hang-up whenever the program has the port closed, and while nobody holds the slave
//   in raw mode the line discipline echoes the sensor's bytes back to it as if the program had
//   sent them.
// - Bytes the sensor sends while the program has the port closed stay in the pty and are read
//   after the next open (a USB adapter would mostly lose them). QSerialPort does not flush on
//   open, so the program's drain before each exchange is what keeps them out of its replies.
class SimPty
{
public:
    SimPty();
    ~SimPty();
    SimPty(const SimPty &) = delete;
    SimPty &operator=(const SimPty &) = delete;

    bool isOpen() const { return masterFd >= 0; }
    QString errorString() const { return error; }
    QString slavePath() const { return path; }
    int master() const { return masterFd; }
    // The rate last set on the line by either side (0 when it cannot be read).
    int hostBaud() const;

private:
    int masterFd = -1;
    int slaveFd = -1;
    QString path;
    QString error;
};
