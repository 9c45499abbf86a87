#include "capture/CaptureMeta.h"

#include "capture/CaptureCsvFormat.h"
#include <QLocale>

QJsonObject buildCaptureMeta(const QJsonObject &identity, const CaptureMetaFields &f)
{
    QJsonObject meta = identity;
    meta.insert(QStringLiteral("schema_version"), 2);
    meta.insert(QStringLiteral("captured_at"),
                QLocale::c().toString(f.capturedAtUtc.toUTC(), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")));
    meta.insert(QStringLiteral("scenario"), f.scenario);
    meta.insert(QStringLiteral("remark"), f.remark.trimmed());
    meta.insert(QStringLiteral("capture_mode"), captureModeName(f.captureMode));
    meta.insert(QStringLiteral("filter_mode"), filterModeName(f.filterMode));
    meta.insert(QStringLiteral("frames_requested"), f.framesRequested);
    meta.insert(QStringLiteral("frames_received"), f.framesReceived);
    meta.insert(QStringLiteral("frames_saved"), f.framesSaved);
    meta.insert(QStringLiteral("frames_skipped"), f.framesSkipped);
    meta.insert(QStringLiteral("frame_count"), f.framesReceived);
    meta.insert(QStringLiteral("duration_sec"), f.durationSec);
    meta.insert(QStringLiteral("high_baud"), f.highBaud);
    meta.insert(QStringLiteral("part_total"), f.partTotal);
    return meta;
}
