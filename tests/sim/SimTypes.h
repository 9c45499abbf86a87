#pragma once

#include <QByteArray>
#include <QString>

// Value types shared by the simulated sensor's parts.

// Which program of the sensor runs: the user program (Modbus-style frames) or the bootloader.
enum class SimMode { User, Loader };

// One request as the simulator took it off the line.
struct SimRequest
{
    qint64 timeMs = 0;         // simulator clock (SimulatedSensor::elapsedMs) when its last byte arrived
    QByteArray bytes;          // the exact frame, CRC included
    SimMode mode = SimMode::User;
    int code = -1;             // Modbus function code, or the loader's command code
    int sub = -1;              // sub-command of function 0x42 (bytes 2-3), else -1
    bool crcHighFirst = false; // the CRC came high byte first (loader frames, 0x52, the loader status poll)
    bool ignored = false;      // arrived while the sensor was resetting; nothing was done with it
    bool modbus = true;        // a Modbus-style frame (starts with address 0x01); false: a loader frame

    // Loader frames: the payload between the 4-byte header and the CRC.
    QByteArray loaderPayload() const { return bytes.mid(4, bytes.size() - 6); }
};

// What a handler wants done in answer to a request.
struct SimReply
{
    QByteArray bytes;              // sent as they are (empty: no answer)
    int delayMs = 0;               // wait before the first byte
    int resetMs = -1;              // >= 0: after sending, the sensor restarts and is silent this long
    SimMode modeAfterReset = SimMode::User;
    int baudAfter = 0;             // > 0: the sensor's line rate changes to this after sending
    int streamFrames = 0;          // > 0: after sending, stream this many debug frames
    bool stopStream = false;       // stop a running debug stream before sending

    static SimReply none() { return SimReply(); }
    static SimReply of(const QByteArray &bytes)
    {
        SimReply r;
        r.bytes = bytes;
        return r;
    }
};

// Selects requests: by program, frame kind, function (or loader command) and sub-command; -1
// matches any.
struct SimMatch
{
    int mode = -1;   // -1 any, else int(SimMode)
    int code = -1;
    int sub = -1;
    int modbus = -1; // -1 any, 1 Modbus-style frames, 0 loader frames

    static SimMatch any() { return SimMatch(); }
    // A Modbus-style request to the user program.
    static SimMatch user(int code, int sub = -1) { return SimMatch{int(SimMode::User), code, sub, 1}; }
    // A loader command (a loader frame while the bootloader runs).
    static SimMatch loader(int code) { return SimMatch{int(SimMode::Loader), code, -1, 0}; }
    // A Modbus-style request while the bootloader runs (the status poll, the boot-mode query).
    static SimMatch loaderModbus(int code, int sub = -1) { return SimMatch{int(SimMode::Loader), code, sub, 1}; }
    bool matches(const SimRequest &r) const
    {
        return (mode < 0 || mode == int(r.mode)) && (code < 0 || code == r.code)
               && (sub < 0 || sub == r.sub) && (modbus < 0 || modbus == int(r.modbus));
    }
};

// Misbehaviour injected for selected requests.
enum class SimFaultKind {
    Silent,      // the request is ignored: not applied, not answered
    LostReply,   // applied, but the reply never leaves (a lost echo)
    Exception,   // not applied; Modbus exception reply with `code` (in the loader: a NACK with error `code`)
    CorruptCrc,  // applied; the reply's last CRC byte is flipped
    NoisePrefix, // applied; `noise` is sent in front of the reply
    SlowPieces,  // applied; the reply leaves in pieces of `pieceSize` bytes, `pauseMs` apart
    Delay,       // applied; the reply leaves after `pauseMs`
    Chatter,     // applied and answered; then bytes of `noise` are sent without pause for `durationMs` (0: until stopChatter)
    Reset,       // not applied; the sensor restarts and answers nothing for `durationMs`
    WrongCrc32,  // loader CRC-32 query only: the reported value is off by one
    Held,        // applied; the reply, and every answer behind it, waits until a request matching
                 // `releaseOn` comes, and then leaves just before that request's own answer
};

struct SimFault
{
    SimFaultKind kind = SimFaultKind::Silent;
    SimMatch match;            // which requests it applies to
    int count = 1;             // how many matching requests it hits; -1 = until clearFaults()
    int skip = 0;              // matching requests let through untouched before it starts
    int code = 0x02;           // Exception: exception code / NACK error code
    QByteArray noise = QByteArray::fromHex("FFAA5500"); // NoisePrefix, Chatter
    int pieceSize = 3;         // SlowPieces
    int pauseMs = 30;          // SlowPieces, Delay
    int durationMs = 500;      // Chatter, Reset
    int chatterGapMs = 0;      // Chatter: 0 without pause, else one byte every chatterGapMs
    SimMatch releaseOn;        // Held: the request that lets the held replies go
    int releaseAfter = 0;      // Held: requests matching releaseOn that pass before that one

    static SimFault make(SimFaultKind kind, SimMatch match = SimMatch(), int count = 1)
    {
        SimFault f;
        f.kind = kind;
        f.match = match;
        f.count = count;
        return f;
    }
};
