/*
 * Implements the user program's register and sub-command handlers on SimState. Register writes are
 * made on a copy of the RAM cache and checked against parameter limits before they are stored, so
 * a rejected write leaves RAM as it was. Sub-command 0x42 either reads a data block, built by
 * simSubCommandBlock and padded or cut to the asked length, or performs an action that changes
 * state and is recorded in state.actions.
 */
#include "sim/SimModbus.h"

#include "sim/SimCrc.h"

namespace {
quint8 at(const QByteArray &b, int i) { return static_cast<quint8>(b.at(i)); }
// Big-endian: register fields come high byte first.
quint16 word(const QByteArray &b, int i) { return quint16((at(b, i) << 8) | at(b, i + 1)); }

void putWord(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

void putLong(QByteArray &b, quint32 v)
{
    putWord(b, quint16(v >> 16));
    putWord(b, quint16(v));
}

SimReply exception(const SimRequest &r, quint8 code)
{
    return SimReply::of(simExceptionReply(quint8(r.code), code));
}

// A write of regs into [first, first+count) that would put a parameter outside its limits.
bool violatesLimits(const SimState &state, const QVector<quint16> &regs, int first, int count)
{
    // With range checks off, every write passes.
    if (!state.checkParamRanges)
        return false;
    for (const SimParam &p : SimState::params()) {
        // A parameter is checked only when all of its registers lie inside the written range; a
        // two-register parameter with only one register written is skipped.
        if (p.addr < first || p.addr + p.regs > first + count)
            continue;
        qint64 v;
        if (p.regs == 1) {
            // regs is the whole RAM copy, so it is indexed by absolute address.
            v = regs[p.addr];
        } else {
            const quint32 u = (quint32(regs[p.addr]) << 16) | regs[p.addr + 1];
            // Two-register values are high word first. They are read as signed only when the
            // minimum is negative, so 0xFFFFFFFF is -1 then and 4294967295 otherwise.
            v = p.min < 0 ? qint64(qint32(u)) : qint64(u);
        }
        if (v < p.min || v > p.max)
            return true;
    }
    return false;
}
} // namespace

QByteArray simExceptionReply(quint8 function, quint8 code)
{
    QByteArray f;
    f.append(char(0x01));
    // Bit 7 marks an exception: function 0x03 becomes 0x83.
    f.append(char(function | 0x80));
    f.append(char(code));
    return simWithCrc16(f);
}

QByteArray simCountedReply(quint8 function, const QByteArray &data)
{
    QByteArray f;
    f.append(char(0x01));
    f.append(char(function));
    // The count is one byte. Register reads give at most 250 bytes, and simSubCommand rejects
    // blocks over 255 before calling this.
    f.append(char(data.size()));
    f.append(data);
    return simWithCrc16(f);
}

SimReply simReadRegisters(const SimRequest &request, SimState &state)
{
    const int addr = word(request.bytes, 2);
    const int count = word(request.bytes, 4);
    // 125 registers give 250 data bytes, which fits the one-byte count.
    if (count < 1 || count > 125)
        return exception(request, 0x03);
    // A start address that exists still gets exception 02 when addr + count runs past the end.
    if (addr + count > kSimRegisterCount)
        return exception(request, 0x02);
    QByteArray data;
    for (int i = 0; i < count; ++i)
        putWord(data, state.ram[addr + i]);
    return SimReply::of(simCountedReply(0x03, data));
}

SimReply simWriteRegister(const SimRequest &request, SimState &state)
{
    const int addr = word(request.bytes, 2);
    const quint16 value = word(request.bytes, 4);
    // Matched before the address range check. The reply built here sets only the reset time and
    // the mode after the reset.
    if (addr == kSimJumpRegister) {
        if (value != state.jumpGuard)
            return exception(request, 0x03);
        SimReply r;
        r.resetMs = state.resetMs;
        r.modeAfterReset = SimMode::Loader;
        return r;
    }
    if (addr >= kSimRegisterCount)
        return exception(request, 0x02);
    // The write goes into a copy, so a limit failure leaves state.ram as it was.
    QVector<quint16> regs = state.ram;
    regs[addr] = value;
    if (violatesLimits(state, regs, addr, 1))
        return exception(request, 0x03);
    state.ram = regs;
    return SimReply::of(request.bytes);
}

SimReply simWriteRegisters(const SimRequest &request, SimState &state)
{
    const int addr = word(request.bytes, 2);
    const int count = word(request.bytes, 4);
    const int byteCount = at(request.bytes, 6);
    // byteCount must equal 2*count; 123 registers make a frame of 9 + 246 = 255 bytes.
    if (count < 1 || count > 123 || byteCount != 2 * count)
        return exception(request, 0x03);
    if (addr + count > kSimRegisterCount)
        return exception(request, 0x02);
    QVector<quint16> regs = state.ram;
    for (int i = 0; i < count; ++i)
        regs[addr + i] = word(request.bytes, 7 + 2 * i);
    if (violatesLimits(state, regs, addr, count))
        return exception(request, 0x03);
    state.ram = regs;
    // The reply echoes address and count: the first six request bytes with a new CRC.
    return SimReply::of(simWithCrc16(request.bytes.left(6)));
}

QByteArray simSubCommandBlock(quint16 sub, int wordLength, const SimState &state, bool *known)
{
    QByteArray data;
    *known = true;
    switch (sub) {
    case 0xB001:
        putLong(data, quint32(state.measureRaw));
        break;
    case 0xB002:
        putWord(data, state.judgeRaw);
        break;
    case 0xB003:
        if (wordLength == 2) { // short block of old firmware: model code, user version
            putWord(data, state.modelCode);
            putWord(data, state.userVersion);
        } else if (wordLength == 3) { // status words: 1 = the user program runs
            putWord(data, 1);
            putWord(data, 0);
            putWord(data, 0);
        } else { // long block: 14 bytes although the request says 5 words
            putWord(data, state.versionWord0);
            putWord(data, state.modelCode);
            putWord(data, state.userVersion);
            data.append(state.versionReserved.leftJustified(6, '\0', true));
            putWord(data, state.loaderVersion);
            // Asked for 5 words, the whole 14-byte block goes back unpadded; any other length
            // falls through to the fitting below.
            if (wordLength == 5)
                return data;
        }
        break;
    case 0xB006:
        data = state.cpuId;
        break;
    case 0xB007:
        data.append(char(state.calibState));
        data.append(char(state.calibReason));
        putWord(data, state.calibFrames);
        putWord(data, state.calibPeak);
        break;
    case 0xB00A:
        data = state.modelName.leftJustified(24, '\0', true);
        break;
    default:
        *known = false;
        return data;
    }
    // Zero-padded or cut to 2*wordLength bytes: B001 read with length 1 returns only the high word
    // of measureRaw.
    return data.leftJustified(2 * wordLength, '\0', true);
}

SimReply simSubCommand(const SimRequest &request, SimState &state)
{
    const quint16 sub = quint16(request.sub);
    const int length = word(request.bytes, 4);
    if (length > 0) {
        // Progress is made before the block is built, so the answer already shows this read. After
        // A200, the third read gives frames 48 and peak 1200; from the eighth read the peak stays
        // at 3000.
        if (sub == 0xB007 && state.calibState == 1) { // the calibration moves on with every look
            ++state.calibReads;
            state.calibFrames = quint16(state.calibFrames + 16);
            state.calibPeak = quint16(qMin(3000, 400 * state.calibReads));
            if (state.calibSteps > 0 && state.calibReads >= state.calibSteps) {
                state.calibState = state.calibOutcome;
                state.calibReason = state.calibOutcomeReason;
            }
        }
        bool known = false;
        const QByteArray data = simSubCommandBlock(sub, length, state, &known);
        // Unknown sub-commands, and blocks over 255 bytes such as a long cpuId, get exception 02.
        if (!known || data.size() > 255)
            return exception(request, 0x02);
        return SimReply::of(simCountedReply(0x42, data));
    }
    // Every action, known or not, is recorded in the order received.
    state.actions.append(sub);
    switch (sub) {
    case 0xA000: state.flash = state.ram; break;
    case 0xA001: state.ram = state.flash; break;
    case 0x4000: {
        // The factory defaults go to RAM and to Flash: a restart afterwards keeps them.
        SimState fresh;
        state.ram = fresh.ram;
        state.flash = fresh.ram;
        break;
    }
    case 0xA002: state.laserOn = false; break;
    case 0xA003: state.laserOn = true; break;
    case 0xA100: // the zero offset is taken at the current measurement, into the RAM cache
        state.zeroOn = true;
        // A reading of 20000 stores 14767.
        state.setParamRaw(QStringLiteral("zero_display"), qBound<qint64>(-14767, state.measureRaw, 14767));
        break;
    case 0xA101:
        state.zeroOn = false;
        state.setParamRaw(QStringLiteral("zero_display"), 0);
        break;
    case 0x1105: state.setParamRaw(QStringLiteral("near_thr"), state.measureRaw); break;
    case 0x1106: state.setParamRaw(QStringLiteral("far_thr"), state.measureRaw); break;
    case 0x1107: state.setParamRaw(QStringLiteral("fgs2_base"), state.measureRaw); break;
    case 0xA104: state.keyLockOn = true; break;
    case 0xA105: state.keyLockOn = false; break;
    case 0xA200:
        state.calibState = 1;
        state.calibReason = 0;
        state.calibFrames = 0;
        state.calibPeak = 0;
        state.calibReads = 0;
        break;
    default: break; // other actions are acknowledged and recorded
    }
    SimReply r = SimReply::of(request.bytes);
    if (sub == 0xB021)
        r.stopStream = true;
    return r;
}
