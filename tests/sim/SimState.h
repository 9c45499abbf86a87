#pragma once

#include "sim/SimTypes.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// One debug frame as the sensor produces it (the 1042-byte wire form is built by SimDebugFrame).
struct SimDebugFrameData
{
    float xc = 0;
    float yFitXc = 0;
    qint32 posLut = 0;
    qint16 sens = 0;
    qint16 aese = 0;
    QVector<quint16> waveform; // 512 samples; missing ones are sent as 0
};

// One of the sensor's 20 parameters: its registers, width and factory default.
struct SimParam
{
    const char *key;
    int addr;
    int regs;       // 1 or 2 (32-bit values, high word first)
    qint64 min;
    qint64 max;
    qint64 defaultValue;
};

// Number of holding registers that read and write like memory (parameters live in 0..26).
constexpr int kSimRegisterCount = 28;
// Register of the jump-to-loader order.
constexpr int kSimJumpRegister = 0x003C;

// Everything the simulated sensor knows. Tests read a copy (SimulatedSensor::state) and change it
// through SimulatedSensor::update; handlers get it by reference while it is locked.
struct SimState
{
    SimState();

    SimMode mode = SimMode::User;

    // Parameters: the RAM cache that reads and writes reach, and the Flash copy (action 0xA000
    // saves RAM to Flash, 0xA001 reloads RAM from Flash, 0x4000 sets RAM and Flash to the factory
    // defaults). Every restart (either jump, SimulatedSensor::simulateReset, a Reset fault) reloads RAM from
    // Flash, as the sensor's program does when it starts.
    QVector<quint16> ram;
    QVector<quint16> flash;
    bool checkParamRanges = true; // writes outside a parameter's limits get exception 03

    // Identity (sub-commands 0xB003, 0xB00A, 0xB006). The short version block is the model code and
    // the user version; its second byte doubles as the mode byte of the boot-mode query (at most
    // 0x0F means the user program), so keep the model code's low byte at or below 0x0F.
    quint16 versionWord0 = 0x0001;  // bytes 0-1 of the long block
    quint16 modelCode = 0x0301;
    quint16 userVersion = 0x0102;   // shown as 1.2
    QByteArray versionReserved = QByteArray(6, '\0'); // bytes 6-11 of the long block
    quint16 loaderVersion = 0x0105;
    QByteArray modelName = "ZOR-S30";      // up to 24 bytes; zero-padded on the wire
    QByteArray cpuId = QByteArray::fromHex("0123456789ABCDEF00112233");

    // Live values (sub-commands 0xB001, 0xB002, 0xB007).
    qint32 measureRaw = 12345;     // thousandths of a millimetre
    quint16 judgeRaw = 0x0010;
    // Exposure calibration (state 0 idle, 1 running, 2 success, 3 failure): action 0xA200 starts it;
    // while it runs each status read counts 16 more frames, and after calibSteps reads it ends with
    // calibOutcome (and calibOutcomeReason). calibSteps 0: it runs until a test ends it.
    quint8 calibState = 0;
    quint8 calibReason = 0;
    quint16 calibFrames = 0;
    quint16 calibPeak = 0;
    int calibSteps = 8;
    int calibReads = 0;
    quint8 calibOutcome = 2;
    quint8 calibOutcomeReason = 0;

    // Switches set by actions. Zero (0xA100/0xA101) also writes zero_display into the RAM cache
    // (the current measurement, or 0), and 0x1105/0x1106/0x1107 write the current measurement as
    // near_thr/far_thr/fgs2_base.
    bool laserOn = true;
    bool zeroOn = false;
    bool keyLockOn = false;
    QVector<quint16> actions;      // every action sub-command received, in order

    // Device constants of the loader protocol (jump-to-loader guard, force-loader tag); they start
    // as the program's settings (boot_jump_guard, boot_force_tag) so both sides agree.
    quint16 jumpGuard = 0x5A5A;
    QByteArray forceTag = "ZORB";
    int resetMs = 300;             // silence after a restart (jump to loader or to user)
    // > 0: after a restart that the jump-to-loader order did not ask for (SimulatedSensor::
    // simulateReset into the loader, as at power-up), the bootloader waits this long for the
    // force-loader grab (0x10) and then starts the user program.
    int loaderWaitMs = 0;

    // Line: the sensor's own rate; with baudCheck, bytes exchanged while the program's port runs at
    // another rate are garbled (requests dropped, replies scrambled). linePacing sends every reply
    // no faster than the sensor's rate allows (a pty has no line speed of its own).
    int sensorBaud = 115200;
    bool baudCheck = false;
    bool linePacing = false;
    int replyDelayMs = 0;          // every answer leaves this much later
    // Extra delay of each answer, chosen per request (a seeded random delay, say). Answers still
    // leave in the order of their requests, so a late one holds back those behind it.
    std::function<int(const SimRequest &request)> replyDelay;
    // Chosen per request: true when its answer is lost (the request is applied, nothing leaves and
    // nothing is held back behind it).
    std::function<bool(const SimRequest &request)> replyLost;
    // Chosen per request: true when its answer leaves damaged (its last byte changed, so that its
    // CRC fails), asked after replyDelay.
    std::function<bool(const SimRequest &request)> replyDamaged;

    // Bootloader. A transfer runs from its start command to its end command; data blocks must carry
    // the frame numbers 1, 2, ... (mod 256) when checkFrameNumbers is set. The end command commits
    // the received bytes: a firmware image to `firmware`, a LUT segment (id 1 or 2) to lut[id - 1].
    struct LoaderTransfer
    {
        int kind = 0;            // 0 none, 1 firmware, 2 LUT segment
        int segmentId = 0;       // LUT: 1 or 2
        quint32 expected = 0;    // firmware: the length announced by the start command
        QByteArray received;
        int nextNo = 1;
    };
    LoaderTransfer transfer;
    bool checkFrameNumbers = true;
    // Another loader generation: the reply to a data block carries the block's number plus this
    // (mod 256), and the next block must carry the reply's number + 1.
    int loaderReplyNoShift = 0;
    QByteArray firmware;           // the last firmware image accepted
    int firmwareWrites = 0;
    int lutWrites = 0;
    quint8 loaderModeByte = 0x10;  // second byte of the short version block while the loader runs
    quint16 loaderStateWord = 0x0002; // state word of the status poll while the loader runs (1 = user)

    // The calibration table as two segments (loader LUT ids 1 and 2; raw read segments 0 and 1),
    // filled with SimLut's demo table at start. Segment 2 of the raw read (function 0x52) is the
    // 32-byte health record, worked out from the table (see SimLut) unless lutHealthOverride holds
    // bytes to send instead. lutHealthSegment false: segment 2 is not answered (older firmware).
    // The raw read is answered for a request with its CRC high byte first and/or low byte first
    // as the two switches say.
    QByteArray lut[2];
    QByteArray lutHealthOverride;
    bool lutHealthSegment = true;
    bool lutAnswerCrcHighFirst = true;
    bool lutAnswerCrcLowFirst = true;

    // Debug frames (0x41 and the stream): frameSource gives the frame with a given index (empty:
    // the demo picture of SimDebugFrame); framesSent counts the frames handed out so far.
    std::function<SimDebugFrameData(quint32 index)> frameSource;
    quint32 framesSent = 0;

    // Debug stream (0xB020 start, 0xB021 stop). After its acknowledgement the sensor changes to the
    // selected rate, waits streamLeadMs, and then sends one frame per frame time at that rate
    // (1042 x 10 / baud seconds) until `total` frames are out or a stop arrives; then it goes back
    // to the rate it had before (normalBaud). When the rate changes, the first frame also waits
    // until the program's port has been at the new rate for streamLeadMs (at most 2 s): the
    // program drops whatever arrived before its own switch, and a loaded test machine may take a
    // while to get there.
    struct Stream
    {
        bool active = false;
        int total = 0;
        int sent = 0;
        int baud = 0;
        int normalBaud = 0;
        double intervalMs = 0;
        double nextDueMs = 0;
        bool waitForHost = false;  // first frame held until the program's port runs at `baud`
        double giveUpWaitMs = 0;
        bool hung = false;         // sends nothing more, but stays at `baud` until a stop or start
    };
    Stream stream;
    int streamLeadMs = 60;
    int streamsStarted = 0;
    // Misbehaviour of single stream frames, by their number within the stream (0-based); each is
    // used once. Hang: from this frame on the stream is stuck, silent at its rate (the firmware's
    // hung stream), until a stop or a new start reaches the sensor at that rate. Garbage: the
    // frame's 1042 bytes are replaced by `junk` (cut or padded with zeros to that length). Cut:
    // only the first `splitAt` bytes of the frame are sent.
    struct StreamFault
    {
        enum Kind { Junk, CorruptCrc, PauseMidFrame, Drop, Hang, Garbage, Cut };
        Kind kind = Junk;
        int frame = 0;
        QByteArray junk = QByteArray::fromHex("A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5");
        int pauseMs = 40;
        int splitAt = 500;
        QByteArray before; // stray bytes sent before a broken or paused frame
    };
    QVector<StreamFault> streamFaults;
    // Recurring misbehaviour: asked for every stream frame without a listed fault, with the
    // sensor's frame counter and the frame's number within its stream; a fault it fills in (and
    // returns true for) applies to that frame.
    std::function<bool(quint32 counter, int index, StreamFault *fault)> streamFaultRule;
    // What became of every stream frame, by its counter, in order: 'w' sent whole (stray bytes
    // before it or a pause inside it change nothing), 'd' sent damaged, 'x' never sent (dropped,
    // or the hang began there).
    QVector<QPair<quint32, char>> streamFrameLog;

    // Parameter helpers (key as in the program's parameter table).
    static const QVector<SimParam> &params();
    static const SimParam *param(const QString &key);
    qint64 paramRaw(const QString &key) const;        // from RAM
    qint64 flashParamRaw(const QString &key) const;   // from Flash
    void setParamRaw(const QString &key, qint64 raw); // into RAM
};
