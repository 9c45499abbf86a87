#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

// Value type of a device parameter; the number of holding registers follows from it.
enum class ParamType {
    Enum = 0,   // 1 register, unsigned; raw value min + i stands for option i
    Int32 = 1,  // 2 registers, signed two's complement
    UInt32 = 2, // 2 registers, unsigned
    UInt16 = 3, // 1 register, unsigned
};

// One of the sensor's 20 user parameters, with the codec between register bytes,
// raw values (always qint64) and editor values.
struct ParamDef
{
    QString key;
    QString label;
    qint16 addr = 0;
    ParamType type = ParamType::UInt16;
    qint64 min = 0;
    qint64 max = 0;
    qint64 defaultValue = 0;
    QStringList options;
    int decimals = 0;
    double step = 1.0;

    int byteWidth() const;
    int registerCount() const;
    bool isEnumeration() const;
    // near_thr, far_thr, fgs2_base, fgs2_tol, hyst and zero_display count thousandths.
    bool isMilliScaled() const;

    // Big-endian bytes to raw value; Int32 is sign-extended, the other types stay unsigned.
    qint64 decodeRaw(const QByteArray &bytes) const;
    // byteWidth() big-endian bytes of raw (two's complement, higher bytes dropped).
    QByteArray encodeRaw(qint64 raw) const;

    // Enum: option index (int); milli-scaled: raw / 1000.0 (double); otherwise raw (qlonglong).
    QVariant toDisplayValue(qint64 raw) const;
    QVariant defaultDisplayValue() const;
    // Inverse of toDisplayValue; milli values are rounded half away from zero.
    qint64 fromEditorValue(const QVariant &value) const;
    double displayMinimum() const;
    double displayMaximum() const;
};

// The 20 parameters in register order; built once, never changed.
const QVector<ParamDef> &paramDefinitions();
// The entry with exactly this key (case-sensitive), or null.
const ParamDef *findParamDef(const QString &key);
// The low-order `length` bytes of value, most significant first.
QByteArray encodeBigEndian(quint64 value, int length);
