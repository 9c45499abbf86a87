// The hand-over of one file to the collector's uploader and its outcome.
#include "capture/DataCaptureDialog.h"

#include "capture/CaptureUploader.h"
#include "common/Logger.h"

#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

void DataCaptureDialog::startUpload(const QByteArray &meta, const QString &csvPath, const QString &lutPath)
{
    // Each file gets its own uploader; on the path through onUploaderFinished the previous one has
    // already been released, so the next file starts with a fresh object.
    uploader = new CaptureUploader(this);
    connect(uploader, &CaptureUploader::progress, this, &DataCaptureDialog::onUploadProgress);
    connect(uploader, &CaptureUploader::retrying, this, &DataCaptureDialog::onUploaderRetrying);
    connect(uploader, &CaptureUploader::finished, this, &DataCaptureDialog::onUploaderFinished);
    // A range of 0 to 0 shows a busy bar until the uploader's first progress report sets a real
    // range.
    uploadProgressBar->setRange(0, 0);
    const QString suffix =
        uploadTotal < 2 ? QString() : QStringLiteral(" (文件 %1/%2)").arg(uploadedCount + 1).arg(uploadTotal);
    const QString name = QFileInfo(csvPath).fileName();
    uploadHintLabel->setText(lutPath.isEmpty() ? QStringLiteral("正在上传 %1%2...").arg(name, suffix)
                                               : QStringLiteral("正在上传 %1 + LUT%2...").arg(name, suffix));
    uploader->upload(meta, csvPath, lutPath);
}

void DataCaptureDialog::onUploaderFinished(const capture_uploader::UploadResult &result)
{
    // deleteLater, not delete: this runs inside the uploader's own finished signal.
    if (uploader) {
        uploader->deleteLater();
        uploader = nullptr;
    }
    // A success counts the file and pulls the next one from the queue; an empty queue ends with
    // the success hint.
    if (result.ok) {
        ++uploadedCount;
        Logger::instance().log(LogLevel::Info, QStringLiteral("capture uploaded %1/%2 id=%3")
                                                   .arg(uploadedCount)
                                                   .arg(uploadTotal)
                                                   .arg(result.captureId));
        startNextUpload();
        return;
    }
    // A failure does not start any of the files still queued; e.g. with 1 of 3 sent, the hint
    // shows 1/3 and the log names file 2/3.
    uploadProgressBar->hide();
    uploadHintLabel->setText(uploadTotal < 2 ? QStringLiteral("上传失败: %1").arg(result.message)
                                             : QStringLiteral("上传失败 (已成功 %1/%2): %3")
                                                   .arg(uploadedCount)
                                                   .arg(uploadTotal)
                                                   .arg(result.message));
    Logger::instance().log(LogLevel::Warning, QStringLiteral("capture upload failed at %1/%2: %3")
                                                  .arg(uploadedCount + 1)
                                                  .arg(uploadTotal)
                                                  .arg(result.message));
    // A newer capture saved meanwhile is offered now.
    if (uploadOffered() && uploadingCapture != captureSerial)
        uploadHintLabel->setText(uploadHintLabel->text() + QLatin1Char('\n') + readyHint());
    uploadButton->setToolTip(QString());
    uploadButton->setEnabled(uploadOffered());
}

void DataCaptureDialog::cancelRunningUploader()
{
    // Only asks the uploader to cancel; its signals stay connected to this dialog.
    if (uploader)
        uploader->cancel();
}

void DataCaptureDialog::dropUploader()
{
    if (!uploader)
        return;
    // Unlike cancelRunningUploader, the uploader is disconnected first, so nothing it emits
    // reaches the dialog before it is deleted at once.
    disconnect(uploader, nullptr, this, nullptr);
    delete uploader; // aborts a request in flight without reporting
    uploader = nullptr;
}
