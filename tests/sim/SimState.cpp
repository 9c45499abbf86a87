/*
 * Holds the simulated sensor's parameter memory. A fixed table maps each parameter key to a
 * register address, a width of one or two registers, limits and a default. The constructor writes
 * every default into the RAM cache, copies the cache to Flash and fills the demo calibration
 * table. The accessors look a key up in the table and read or write its registers, high word
 * first.
 */
#include "sim/SimState.h"

#include "device/BootloaderSettings.h"
#include "sim/SimLut.h"

namespace {
qint64 readValue(const QVector<quint16> &regs, const SimParam &p)
{
    if (p.regs == 1)
        return regs.value(p.addr);
    const quint32 v = (quint32(regs.value(p.addr)) << 16) | regs.value(p.addr + 1);
    // Two registers are joined high word first. A parameter with a negative minimum is read as
    // signed 32-bit, so 0xFFFFFFFF gives -1 for near_thr but 4294967295 for fgs2_tol.
    return p.min < 0 ? qint64(qint32(v)) : qint64(v);
}
} // namespace

SimState::SimState()
    : ram(kSimRegisterCount, 0)
    , jumpGuard(bootJumpGuard())
    , forceTag(bootForceTag())
{
    for (const SimParam &p : params()) {
        const quint64 v = quint64(p.defaultValue);
        if (p.regs == 1) {
            ram[p.addr] = quint16(v);
        } else {
            ram[p.addr] = quint16(v >> 16);
            ram[p.addr + 1] = quint16(v);
        }
    }
    flash = ram;
    simMakeDemoLut(*this);
}

const QVector<SimParam> &SimState::params()
{
    static const QVector<SimParam> table = {
        {"near_thr", 0, 2, -2147483648LL, 2147483647LL, 5000},
        {"far_thr", 2, 2, -2147483648LL, 2147483647LL, 15000},
        {"fgs2_base", 4, 2, -2147483648LL, 2147483647LL, 10000},
        {"fgs2_tol", 6, 2, 0, 4294967295LL, 500},
        {"sample_idx", 8, 1, 0, 4, 2},
        {"avg_idx", 9, 1, 0, 3, 2},
        {"polarity", 10, 1, 0, 1, 0},
        {"alarm_mode", 11, 1, 0, 1, 0},
        {"hold_cycles", 12, 1, 0, 9999, 0},
        {"display_on", 13, 1, 0, 1, 1},
        {"ext_input_idx", 14, 1, 0, 6, 0},
        {"teach_mode_idx", 15, 1, 0, 2, 2},
        {"sensitivity_idx", 16, 1, 1, 6, 1},
        {"laser_level_idx", 17, 1, 1, 9, 1},
        {"input_filter_ms", 18, 1, 1, 256, 1},
        {"hyst", 19, 1, 0, 65535, 100},
        {"zero_display", 20, 2, -14767, 14767, 0},
        {"wave_pick_idx", 22, 1, 0, 5, 0},
        {"wave_thr_idx", 23, 1, 0, 2, 0},
        {"noise_k_idx", 26, 1, 2, 12, 6},
    };
    return table;
}

const SimParam *SimState::param(const QString &key)
{
    for (const SimParam &p : params())
        if (key == QLatin1String(p.key))
            return &p;
    return nullptr;
}

qint64 SimState::paramRaw(const QString &key) const
{
    const SimParam *p = param(key);
    // An unknown key reads as 0, so it cannot be told apart from a stored zero.
    return p ? readValue(ram, *p) : 0;
}

qint64 SimState::flashParamRaw(const QString &key) const
{
    const SimParam *p = param(key);
    return p ? readValue(flash, *p) : 0;
}

void SimState::setParamRaw(const QString &key, qint64 raw)
{
    const SimParam *p = param(key);
    if (!p)
        return;
    // The raw value is cut to the register width. A two-register parameter keeps only its low 32
    // bits, split high word first. Unknown keys are ignored, and no limit check happens here.
    const quint64 v = quint64(raw);
    if (p->regs == 1) {
        ram[p->addr] = quint16(v);
    } else {
        ram[p->addr] = quint16(v >> 16);
        ram[p->addr + 1] = quint16(v);
    }
}
