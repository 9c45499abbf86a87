/*
 * Holds the fixed table of the sensor's parameters (register address, type, range, default and
 * option labels) and converts each value between big-endian register bytes, raw qint64 values and
 * editor values. The table is built once, when paramDefinitions is first called, and findParamDef
 * hands out pointers into that same vector, which stay valid for the rest of the program. Reading
 * goes decodeRaw then toDisplayValue. Writing goes fromEditorValue then encodeRaw, which calls
 * encodeBigEndian. Thousandths scaling is decided by key alone, so every conversion and display
 * bound changes together when isMilliScaled's list changes.
 */
#include "device/ParamTable.h"

#include <cmath>
#include <limits>

namespace {

ParamDef makeDef(const char *key, const QString &label, qint16 addr, ParamType type, qint64 min, qint64 max,
                 qint64 defaultValue, const QStringList &options = QStringList())
{
    ParamDef def;
    def.key = QString::fromLatin1(key);
    def.label = label;
    def.addr = addr;
    def.type = type;
    def.min = min;
    def.max = max;
    def.defaultValue = defaultValue;
    def.options = options;
    // isMilliScaled matches on key, so this check only works because key is assigned above;
    // milli-scaled entries get three decimals and a 0.001 step so the editor moves in thousandths.
    if (def.isMilliScaled()) {
        def.decimals = 3;
        def.step = 0.001;
    }
    return def;
}

QVector<ParamDef> buildTable()
{
    // Bounds are widened to qint64 so that signed and unsigned 32-bit ranges, such as
    // 0..4294967295, fit the same min and max fields.
    const qint64 i32min = std::numeric_limits<qint32>::min();
    const qint64 i32max = std::numeric_limits<qint32>::max();
    const qint64 u32max = std::numeric_limits<quint32>::max();
    QVector<ParamDef> t;
    // The table has exactly 20 entries. Addresses are register offsets: each Int32 or UInt32 entry
    // takes two registers, so near_thr at 0 also covers 1 and far_thr starts at 2. An Enum's min
    // is the raw value of option 0: sensitivity_idx stores option 0 as raw 1, and its default 1
    // shows as index 0. Addresses 24 and 25 belong to no entry.
    t.reserve(20);
    t << makeDef("near_thr", QStringLiteral("近端阈值"), 0, ParamType::Int32, i32min, i32max, 5000)
      << makeDef("far_thr", QStringLiteral("远端阈值"), 2, ParamType::Int32, i32min, i32max, 15000)
      << makeDef("fgs2_base", QStringLiteral("FGS2阈值"), 4, ParamType::Int32, i32min, i32max, 10000)
      << makeDef("fgs2_tol", QStringLiteral("FGS2应差"), 6, ParamType::UInt32, 0, u32max, 500)
      << makeDef("sample_idx", QStringLiteral("采样周期"), 8, ParamType::Enum, 0, 4, 2,
                 {QStringLiteral("333us"), QStringLiteral("500us"), QStringLiteral("1000us"), QStringLiteral("2000us"),
                  QStringLiteral("3333us")})
      << makeDef("avg_idx", QStringLiteral("平均次数"), 9, ParamType::Enum, 0, 3, 2,
                 {QStringLiteral("1次"), QStringLiteral("8次"), QStringLiteral("64次"), QStringLiteral("512次")})
      << makeDef("polarity", QStringLiteral("输出极性"), 10, ParamType::Enum, 0, 1, 0,
                 {QStringLiteral("常开"), QStringLiteral("常闭")})
      << makeDef("alarm_mode", QStringLiteral("异常模式"), 11, ParamType::Enum, 0, 1, 0,
                 {QStringLiteral("输出最大值"), QStringLiteral("输出最后测量值")})
      << makeDef("hold_cycles", QStringLiteral("异常保持"), 12, ParamType::UInt16, 0, 9999, 0)
      << makeDef("display_on", QStringLiteral("显示屏"), 13, ParamType::Enum, 0, 1, 1,
                 {QStringLiteral("关闭"), QStringLiteral("开启")})
      << makeDef("ext_input_idx", QStringLiteral("外部输入"), 14, ParamType::Enum, 0, 6, 0,
                 {QStringLiteral("关闭"), QStringLiteral("激光关闭"), QStringLiteral("示教"), QStringLiteral("采样保持"),
                  QStringLiteral("单脉冲输入"), QStringLiteral("归零"), QStringLiteral("连续输出")})
      << makeDef("teach_mode_idx", QStringLiteral("示教模式"), 15, ParamType::Enum, 0, 2, 2,
                 {QStringLiteral("1点示教"), QStringLiteral("FGS2示教"), QStringLiteral("2点示教")})
      << makeDef("sensitivity_idx", QStringLiteral("灵敏度"), 16, ParamType::Enum, 1, 6, 1,
                 {QStringLiteral("1级"), QStringLiteral("2级"), QStringLiteral("3级"), QStringLiteral("4级"),
                  QStringLiteral("5级"), QStringLiteral("6级")})
      << makeDef("laser_level_idx", QStringLiteral("激光等级"), 17, ParamType::Enum, 1, 9, 1,
                 {QStringLiteral("1级"), QStringLiteral("2级"), QStringLiteral("3级"), QStringLiteral("4级"),
                  QStringLiteral("5级"), QStringLiteral("6级"), QStringLiteral("7级"), QStringLiteral("8级"),
                  QStringLiteral("9级")})
      << makeDef("input_filter_ms", QStringLiteral("输入滤波"), 18, ParamType::UInt16, 1, 256, 1)
      << makeDef("hyst", QStringLiteral("滞后"), 19, ParamType::UInt16, 0, 65535, 100)
      << makeDef("zero_display", QStringLiteral("归零偏置"), 20, ParamType::Int32, -14767, 14767, 0)
      << makeDef("wave_pick_idx", QStringLiteral("波峰选择"), 22, ParamType::Enum, 0, 5, 0,
                 {QStringLiteral("最大峰"), QStringLiteral("第1峰"), QStringLiteral("第2峰"), QStringLiteral("第3峰"),
                  QStringLiteral("第4峰"), QStringLiteral("第5峰")})
      << makeDef("wave_thr_idx", QStringLiteral("波形阈值"), 23, ParamType::Enum, 0, 2, 0,
                 {QStringLiteral("较高"), QStringLiteral("中间"), QStringLiteral("较低")})
      << makeDef("noise_k_idx", QStringLiteral("噪声门K"), 26, ParamType::UInt16, 2, 12, 6);
    return t;
}

// The 32-bit types take 4 bytes in 2 registers; Enum and UInt16 take 2 bytes in 1 register.
bool isWide(ParamType type)
{
    return type == ParamType::Int32 || type == ParamType::UInt32;
}

} // namespace

int ParamDef::byteWidth() const
{
    return isWide(type) ? 4 : 2;
}

int ParamDef::registerCount() const
{
    return isWide(type) ? 2 : 1;
}

bool ParamDef::isEnumeration() const
{
    return type == ParamType::Enum;
}

bool ParamDef::isMilliScaled() const
{
    // These strings must match the keys in buildTable exactly; a key spelled differently there
    // loses its scaling without any error.
    static const char *const keys[] = {"near_thr", "far_thr", "fgs2_base", "fgs2_tol", "hyst", "zero_display"};
    for (const char *k : keys) {
        if (key == QLatin1String(k))
            return true;
    }
    return false;
}

// Bytes are folded in most significant first. For Int32, FE FF FF FE gives 0xFEFFFFFE; the sign
// bit is set, so 2^32 is subtracted, giving -16777218. UInt32 keeps 4278190078 for the same bytes.
// Empty input gives 0.
qint64 ParamDef::decodeRaw(const QByteArray &bytes) const
{
    quint64 value = 0;
    for (char c : bytes)
        value = (value << 8) | static_cast<quint8>(c);
    if (type == ParamType::Int32 && !bytes.isEmpty() && (static_cast<quint8>(bytes.at(0)) & 0x80)) {
        const int bits = 8 * bytes.size();
        if (bits < 64)
            value -= (quint64(1) << bits);
    }
    return static_cast<qint64>(value);
}

// A negative raw keeps its two's complement form when cast, so -2 as Int32 becomes FF FF FF FE,
// which decodeRaw turns back into -2.
QByteArray ParamDef::encodeRaw(qint64 raw) const
{
    return encodeBigEndian(static_cast<quint64>(raw), byteWidth());
}

// For an Enum the result is the index raw - min: laser_level_idx raw 3 gives index 2. For a
// milli-scaled entry it is raw / 1000.0: near_thr raw 5000 gives 5.0.
QVariant ParamDef::toDisplayValue(qint64 raw) const
{
    if (type == ParamType::Enum)
        return QVariant(static_cast<int>(static_cast<qint32>(raw - min)));
    if (isMilliScaled())
        return QVariant(static_cast<double>(raw) / 1000.0);
    return QVariant(static_cast<qlonglong>(raw));
}

QVariant ParamDef::defaultDisplayValue() const
{
    return toDisplayValue(defaultValue);
}

qint64 ParamDef::fromEditorValue(const QVariant &value) const
{
    // Reverses toDisplayValue: index 2 of laser_level_idx gives raw 3, and 5.0 for near_thr gives
    // raw 5000.
    if (type == ParamType::Enum)
        return min + value.toInt();
    if (isMilliScaled()) {
        const double scaled = value.toDouble() * 1000.0;
        // Not a number, or beyond what a 64-bit raw value can hold: treated as no value.
        if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
            return 0;
        // std::llround rounds halves away from zero (qRound64 would take -2.5 to -2).
        return static_cast<qint64>(std::llround(scaled));
    }
    // A value that is not a whole number converts to 0 through QVariant::toLongLong.
    return value.toLongLong();
}

// Bounds are scaled like the values themselves, so zero_display's -14767..14767 becomes
// -14.767..14.767 in the editor.
double ParamDef::displayMinimum() const
{
    return isMilliScaled() ? static_cast<double>(min) / 1000.0 : static_cast<double>(min);
}

double ParamDef::displayMaximum() const
{
    return isMilliScaled() ? static_cast<double>(max) / 1000.0 : static_cast<double>(max);
}

const QVector<ParamDef> &paramDefinitions()
{
    // A function-local static is initialised once, even under concurrent first calls, and is never
    // modified afterwards.
    static const QVector<ParamDef> table = buildTable();
    return table;
}

// Does a linear search over the 20 entries. The returned pointer points into the static table, so
// it never dangles.
const ParamDef *findParamDef(const QString &key)
{
    for (const ParamDef &def : paramDefinitions()) {
        if (def.key == key)
            return &def;
    }
    return nullptr;
}

QByteArray encodeBigEndian(quint64 value, int length)
{
    // A length of zero or less gives an empty array. Bytes are filled from the last one backwards:
    // 0x1234 with length 4 gives 00 00 12 34, and higher bytes that do not fit are dropped.
    QByteArray out(qMax(length, 0), '\0');
    for (int i = length - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}
