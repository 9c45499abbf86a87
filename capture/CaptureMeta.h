#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The metadata object sent as "meta.json" with every CSV file of a capture upload.

struct CaptureMetaFields
{
    QDateTime capturedAtUtc;
    QString scenario;
    QString remark;          // trimmed when the object is built
    int captureMode = 0;
    int filterMode = 0;
    qint64 framesRequested = 0;
    qint64 framesReceived = 0;
    int framesSaved = 0;
    int framesSkipped = 0;
    double durationSec = 0.0;
    int highBaud = 0;
    int partTotal = 0;       // CSV files of this upload
};

// A copy of the device identity with the capture's own keys put over it.
QJsonObject buildCaptureMeta(const QJsonObject &identity, const CaptureMetaFields &fields);
