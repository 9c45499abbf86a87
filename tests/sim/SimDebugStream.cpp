/*
 * Answers the stream start sub-command and builds the stream's frames one at a time.
 * simStartStream checks the request, acknowledges it, and tells the caller how many frames to send
 * and at which rate. The caller then calls simNextStreamFrame once per frame. That call takes the
 * picture from the test's frameSource or from the demo frame, encodes it, and applies at most one
 * fault: a queued fault for that frame index first, otherwise the fault rule. Every built frame is
 * logged in streamFrameLog with a letter: 'x' when nothing is sent, 'd' when the frame's own bytes
 * are altered or cut, 'w' otherwise.
 */
#include "sim/SimDebugStream.h"

#include "sim/SimCrc.h"
#include "sim/SimDebugFrame.h"
#include "sim/SimModbus.h"

// Indexed by the level byte 0..12. simStartStream rejects any other level except 255.
const int kSimBaudTable[13] = {9600, 19200, 38400, 57600, 115200, 230400, 312500,
                               460800, 500000, 625000, 833333, 937500, 1250000};

SimReply simStartStream(const SimRequest &request, SimState &state)
{
    const QByteArray &b = request.bytes;
    // Frames come big-endian from bytes 4-5 and the level from byte 6: 00 0A 04 asks for 10 frames
    // at kSimBaudTable[4] = 115200.
    const int frames = (static_cast<quint8>(b.at(4)) << 8) | static_cast<quint8>(b.at(5));
    const int level = static_cast<quint8>(b.at(6));
    if (frames == 0 || (level > 12 && level != 255))
        return SimReply::of(simExceptionReply(0x42, 0x03));
    // The acknowledgement is the first six request bytes with a fresh CRC, so the level byte is
    // not echoed.
    SimReply r = SimReply::of(simWithCrc16(b.left(6)));
    r.stopStream = true; // a new start replaces a running stream
    r.streamFrames = frames;
    // 255 keeps the sensor's current rate.
    r.baudAfter = level == 255 ? state.sensorBaud : kSimBaudTable[level];
    return r;
}

QVector<SimStreamPiece> simNextStreamFrame(SimState &state, int index)
{
    // counter counts every frame ever built, across streams, while index is the position within
    // this stream. The counter picks the picture and names the log entry; index picks the queued
    // fault.
    const quint32 counter = state.framesSent++;
    const SimDebugFrameData f = state.frameSource ? state.frameSource(counter) : simDemoFrame(counter, state.laserOn);
    QByteArray bytes = simEncodeDebugFrame(f);
    SimState::StreamFault fault;
    bool faulty = false;
    // Only the first queued fault for this index is taken out, so a second one for the same index
    // stays queued.
    for (int i = 0; i < state.streamFaults.size() && !faulty; ++i) {
        if (state.streamFaults.at(i).frame != index)
            continue;
        fault = state.streamFaults.takeAt(i);
        faulty = true;
    }
    // The rule is asked only when no queued fault matched; it fills fault and says whether to
    // apply it.
    if (!faulty && state.streamFaultRule)
        faulty = state.streamFaultRule(counter, index, &fault);
    QVector<SimStreamPiece> pieces;
    char fate = 'w';
    if (faulty) {
        switch (fault.kind) {
        case SimState::StreamFault::Drop:
            state.streamFrameLog.append({counter, 'x'});
            return {};
        case SimState::StreamFault::Hang:
            // Hang marks the stream hung as well as dropping the frame.
            state.stream.hung = true;
            state.streamFrameLog.append({counter, 'x'});
            return {};
        case SimState::StreamFault::Garbage: {
            const int size = bytes.size();
            // Garbage keeps the frame's length: junk is cut to the encoded size (1042 bytes) or
            // zero-padded up to it.
            bytes = fault.junk.left(size);
            bytes.append(QByteArray(size - bytes.size(), '\0'));
            fate = 'd';
            break;
        }
        case SimState::StreamFault::Junk:
            // Junk placed in front leaves the frame itself intact, so the fate stays 'w'.
            bytes.prepend(fault.junk);
            break;
        case SimState::StreamFault::Cut:
            // splitAt is clamped to 0..size, so a negative value sends only fault.before and a
            // large one sends the whole frame.
            bytes.truncate(qBound(0, fault.splitAt, bytes.size()));
            bytes.prepend(fault.before);
            fate = 'd';
            break;
        case SimState::StreamFault::CorruptCrc:
            // Byte 1041 is the CRC's high byte, so flipping bits there breaks only the CRC.
            bytes[1041] = char(bytes.at(1041) ^ 0x5A);
            bytes.prepend(fault.before);
            fate = 'd';
            break;
        case SimState::StreamFault::PauseMidFrame: {
            bytes.prepend(fault.before);
            // The split counts the prefix too and leaves at least one byte in each piece; pauseMs
            // comes before the second piece.
            const int cut = qBound(1, fault.splitAt, bytes.size() - 1);
            pieces.append({bytes.left(cut), 0});
            pieces.append({bytes.mid(cut), fault.pauseMs});
            state.streamFrameLog.append({counter, fate});
            return pieces;
        }
        }
    }
    state.streamFrameLog.append({counter, fate});
    pieces.append({bytes, 0});
    return pieces;
}
