#include "capture/CaptureCsvFormat.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

QString identityText(const QJsonObject &identity, const char *key)
{
    const QJsonValue value = identity.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Truncation toward zero into 32 bits; values no sample can have are kept inside the range.
qint32 sampleValue(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(std::numeric_limits<qint32>::max()))
        return std::numeric_limits<qint32>::max();
    if (v <= double(std::numeric_limits<qint32>::min()))
        return std::numeric_limits<qint32>::min();
    return qint32(v);
}

} // namespace

QString captureModeName(int captureMode)
{
    switch (captureMode) {
    case 0:
        return QStringLiteral("frame_count");
    case 1:
        return QStringLiteral("duration");
    default:
        return QStringLiteral("manual");
    }
}

QString filterModeName(int filterMode)
{
    switch (filterMode) {
    case 1:
        return QStringLiteral("pos_lut_invalid");
    case 2:
        return QStringLiteral("waveform");
    case 3:
        return QStringLiteral("any");
    default:
        return QStringLiteral("none");
    }
}

QString captureFileName(const QString &baseName, int index)
{
    if (index <= 1)
        return baseName + QStringLiteral(".csv");
    return QStringLiteral("%1_part%2.csv").arg(baseName).arg(index, 2, 10, QLatin1Char('0'));
}

QStringList captureMetadataLines(const QJsonObject &identity, int captureMode, int filterMode,
                                 const QDateTime &openedUtc)
{
    return {
        QStringLiteral("# schema_version=2"),
        QStringLiteral("# captured_at_utc=") + openedUtc.toUTC().toString(Qt::ISODateWithMs),
        QStringLiteral("# device_sn=") + identityText(identity, "device_sn"),
        QStringLiteral("# firmware_version=") + identityText(identity, "firmware_version"),
        QStringLiteral("# controller_build=") + identityText(identity, "controller_build"),
        QStringLiteral("# capture_mode=") + captureModeName(captureMode),
        QStringLiteral("# filter_mode=") + filterModeName(filterMode),
    };
}

QString captureColumnLine()
{
    QString line = QStringLiteral("frame_idx,host_rx_ms,xc,y_fit_xc,pos_lut,sens,aese");
    for (int i = 0; i < kCaptureSampleColumns; ++i)
        line += QStringLiteral(",p%1").arg(i);
    return line;
}

QString captureRowText(const DebugFrameInfo &frame, qint64 frameIndex, qint64 hostRxMs)
{
    QString row;
    row.reserve(7 * 12 + kCaptureSampleColumns * 5);
    const QChar comma(QLatin1Char(','));
    row += QString::number(frameIndex);
    row += comma;
    row += QString::number(hostRxMs);
    row += comma;
    row += QString::number(frame.xc, 'f', 6);
    row += comma;
    row += QString::number(frame.y_fit_xc, 'f', 6);
    row += comma;
    row += QString::number(frame.pos_lut);
    row += comma;
    row += QString::number(frame.sens);
    row += comma;
    row += QString::number(frame.aese);
    const int samples = qMin(frame.waveform.size(), kCaptureSampleColumns);
    for (int i = 0; i < kCaptureSampleColumns; ++i) {
        row += comma;
        if (i < samples)
            row += QString::number(sampleValue(frame.waveform.at(i)));
    }
    return row;
}
