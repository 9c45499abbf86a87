#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Result records of the register and sub-command operations of DeviceProtocolClient.
// Each carries a success flag, the values read and a message for the user (empty on success).

// Outcome of a reading Modbus exchange: the reply's data bytes without header, count and CRC.
struct ExchangeResult
{
    bool ok = false;
    QByteArray data;
    QString message;
};

// Identity block (sub-command 0xB003): model code and firmware versions, each shown as high.low.
struct DeviceVersionInfo
{
    bool ok = false;
    quint16 modelCode = 0;
    quint16 userVersion = 0;
    quint16 loaderVersion = 0xFFFF; // 0xFFFF: no loader version reported
    QByteArray raw;
    QString message;
};

struct StringResult
{
    bool ok = false;
    QString value;
    QString message;
};

struct CpuIdResult
{
    bool ok = false;
    QString hex; // 24 upper-case hexadecimal digits
    QByteArray raw;
    QString message;
};

struct MeasureValue
{
    bool ok = false;
    qint32 raw = 0;
    double mm = 0.0;
    QByteArray data;
    QString message;
};

struct JudgeValue
{
    bool ok = false;
    quint16 raw = 0;
    bool outputOn = false;  // bit 0
    bool testValid = false; // bit 4: a target lies within the measuring range
    QByteArray data;
    QString message;
};

struct ExposureCalibStatus
{
    bool ok = false;
    quint8 state = 0; // 0 idle, 1 running, 2 success, 3 failure
    quint8 reason = 0;
    quint16 frames = 0;
    quint16 peak = 0;
    QString message;
};

struct ParamReadResult
{
    bool ok = false;
    qint64 raw = 0;
    QString message;
};
