// The upload queue: every CSV file of the last capture goes to the collector, one after the
// other, with the capture's metadata and, optionally, the LUT read back just before.
#include "capture/DataCaptureDialog.h"

#include "capture/CaptureMeta.h"
#include "common/Logger.h"
#include "device/DeviceProtocolClient.h"
#include "device/LutReadWorker.h"
#include "dialogs/NoWheelComboBox.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace {
const QString kUploadWaitsText = QStringLiteral("上一次采集正在上传, 结束后可上传本次采集.");
}

QJsonObject DataCaptureDialog::buildBaseMeta() const
{
    CaptureMetaFields fields;
    fields.capturedAtUtc = QDateTime::currentDateTimeUtc();
    fields.scenario = scenarioCombo->currentText();
    fields.remark = remarkEdit->text();
    fields.captureMode = captureMode;
    fields.filterMode = filterMode;
    fields.framesRequested = framesRequested;
    fields.framesReceived = framesReceived;
    fields.framesSaved = framesSaved;
    fields.framesSkipped = framesSkipped;
    fields.durationSec = captureDurationSec; // the capture's own length, not up to this click
    fields.highBaud = highBaud;
    fields.partTotal = uploadTotal;
    const QJsonObject identity = deviceInfoProvider ? deviceInfoProvider() : QJsonObject();
    return buildCaptureMeta(identity, fields);
}

void DataCaptureDialog::onUploadClicked()
{
    // The files of a capture still running are incomplete, and those of a capture that failed
    // may be truncated: only the last capture saved whole is sent.
    if (!uploadOffered())
        return;
    QStringList files;
    for (const QString &path : csvFiles)
        if (!path.isEmpty() && QFileInfo::exists(path))
            files << path;
    if (files.isEmpty()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("没有可上传的 CSV 文件."));
        return;
    }
    if (isUploading())
        return;

    uploadQueue = files;
    uploadingCapture = captureSerial;
    uploadTotal = files.size();
    uploadedCount = 0;
    baseMeta = buildBaseMeta();

    const bool wantLut = uploadLutCheck->isChecked();
    uploadButton->setEnabled(false);
    uploadProgressBar->show();

    if (!wantLut) {
        uploadLutPath.clear();
        uploadedCount = 0;
        startNextUpload();
        return;
    }
    if (!client || !client->isOpen()) {
        uploadHintLabel->setText(QStringLiteral("LUT 读取需要串口打开."));
        uploadProgressBar->hide();
        uploadButton->setToolTip(QString());
        uploadButton->setEnabled(uploadOffered());
        return;
    }
    lutReadPath = QFileInfo(files.first()).absolutePath() + QLatin1Char('/') + baseName + QStringLiteral(".lut.hex");
    lutReadWorker = new LutReadWorker(client, lutReadPath, this);
    connect(lutReadWorker, &LutReadWorker::statusChanged, this, &DataCaptureDialog::onUploadLutReadStatus);
    connect(lutReadWorker, &LutReadWorker::progressChanged, this, &DataCaptureDialog::onUploadLutReadProgress);
    connect(lutReadWorker, &LutReadWorker::resultReady, this, &DataCaptureDialog::onUploadLutReadFinished);
    uploadProgressBar->setRange(0, 100);
    uploadProgressBar->setValue(0);
    uploadHintLabel->setText(QStringLiteral("正在从设备读取 LUT..."));
    Logger::instance().log(LogLevel::Info, QStringLiteral("capture upload: starting LUT read to %1").arg(lutReadPath));
    lutReadWorker->start();
}

void DataCaptureDialog::onUploadLutReadStatus(QString status)
{
    uploadHintLabel->setText(QStringLiteral("读取 LUT: %1").arg(status));
}

void DataCaptureDialog::onUploadLutReadProgress(int pct)
{
    uploadProgressBar->setRange(0, 100);
    uploadProgressBar->setValue(std::clamp(pct, 0, 100));
}

void DataCaptureDialog::onUploadLutReadFinished(QString resultCode, QString message, QString outputPath)
{
    if (lutReadWorker) {
        lutReadWorker->quit();
        lutReadWorker->wait(1000);
        lutReadWorker->deleteLater();
        lutReadWorker = nullptr;
    }
    if (resultCode == QLatin1String("success")) {
        Logger::instance().log(LogLevel::Info,
                               QStringLiteral("capture upload: LUT read ok, file=%1, starting queue").arg(outputPath));
        uploadProgressBar->setValue(0);
        uploadLutPath = outputPath;
        lutReadPath.clear();
        uploadedCount = 0;
        startNextUpload();
        return;
    }
    // A table that does not check against its own header is not sent as the sensor's LUT, and
    // the capture is not sent without the LUT the user asked for: nothing goes out, the hint says why.
    if (resultCode == QLatin1String("check_fail"))
        LutReadWorker::discardUncheckedRead(outputPath);
    uploadHintLabel->setText(QStringLiteral("LUT 读取失败: %1 — 上传未启动").arg(message));
    uploadProgressBar->hide();
    uploadButton->setToolTip(QString());
    uploadButton->setEnabled(uploadOffered());
    lutReadPath.clear();
    Logger::instance().log(LogLevel::Warning, QStringLiteral("capture upload: LUT read failed %1").arg(message));
}

void DataCaptureDialog::offerUpload()
{
    if (isUploading()) {
        // The newer capture's files wait for the older upload: the button is off and says why.
        uploadButton->setEnabled(false);
        uploadButton->setToolTip(kUploadWaitsText);
        uploadHintLabel->setText(kUploadWaitsText);
        return;
    }
    uploadButton->setToolTip(QString());
    uploadButton->setEnabled(uploadOffered());
    if (uploadOffered())
        uploadHintLabel->setText(readyHint());
}

void DataCaptureDialog::startNextUpload()
{
    if (uploadQueue.isEmpty()) {
        uploadProgressBar->hide();
        uploadedCapture = uploadingCapture;
        QString hint = uploadTotal < 2 ? QStringLiteral("上传成功.")
                                       : QStringLiteral("全部 %1 个文件上传成功.").arg(uploadTotal);
        // A newer capture saved meanwhile stays offered.
        if (uploadOffered())
            hint += QLatin1Char('\n') + readyHint();
        uploadHintLabel->setText(hint);
        uploadButton->setToolTip(QString());
        uploadButton->setEnabled(uploadOffered());
        return;
    }
    const QString path = uploadQueue.takeFirst();
    QJsonObject meta = baseMeta;
    meta.insert(QStringLiteral("csv_filename"), QFileInfo(path).fileName());
    meta.insert(QStringLiteral("part_index"), uploadedCount + 1);
    startUpload(QJsonDocument(meta).toJson(QJsonDocument::Compact), path, uploadLutPath);
}

void DataCaptureDialog::onUploadProgress(qlonglong sent, qlonglong total)
{
    if (total <= 0) {
        uploadProgressBar->setRange(0, 0);
        return;
    }
    const int pct = int(sent * 100 / total);
    uploadProgressBar->setRange(0, 100);
    uploadProgressBar->setValue(pct);
    const QString suffix =
        uploadTotal < 2 ? QString() : QStringLiteral(" [文件 %1/%2]").arg(uploadedCount + 1).arg(uploadTotal);
    uploadHintLabel->setText(QStringLiteral("正在上传%4... %1 / %2 KB (%3%)")
                                 .arg(QString::number(sent / 1024), QString::number(total / 1024),
                                      QString::number(pct), suffix));
}

void DataCaptureDialog::onUploaderRetrying(int attempt, int maxAttempts, int delayMs, const QString &reason)
{
    uploadProgressBar->setRange(0, 0);
    // All placeholders at once: the reason is the server's text and may hold a "%1" of its own.
    uploadHintLabel->setText(QStringLiteral("上传失败 (%1), %2s 后自动重试 (%3/%4)…")
                                 .arg(reason, QString::number((delayMs + 999) / 1000), QString::number(attempt),
                                      QString::number(maxAttempts)));
    Logger::instance().log(LogLevel::Info, QStringLiteral("capture upload retrying %1/%2 in %3ms: %4")
                                               .arg(QString::number(attempt), QString::number(maxAttempts),
                                                    QString::number(delayMs), reason));
}

void DataCaptureDialog::cancelUpload()
{
    uploadQueue.clear();
    if (lutReadWorker) {
        // A LUT read cannot be interrupted; it finishes on its own and its result is dropped.
        disconnect(lutReadWorker, nullptr, this, nullptr);
        lutReadWorker->setParent(nullptr);
        // Nobody will ask about a read-back that did not check: its file goes with the worker.
        const QString dropped = lutReadPath;
        connect(lutReadWorker, &QThread::finished, lutReadWorker,
                [dropped] { LutReadWorker::discardUncheckedRead(dropped); });
        connect(lutReadWorker, &QThread::finished, lutReadWorker, &QObject::deleteLater);
        if (lutReadWorker->isFinished()) {
            LutReadWorker::discardUncheckedRead(dropped);
            lutReadWorker->deleteLater();
        }
        lutReadWorker = nullptr;
        lutReadPath.clear();
        uploadProgressBar->hide();
        uploadHintLabel->setText(QStringLiteral("上传已取消."));
        uploadButton->setToolTip(QString());
        uploadButton->setEnabled(uploadOffered());
    }
    cancelRunningUploader();
}
