// The hand-over of one file to the collector's uploader and its outcome. The uploader is not
// part of this build yet: an upload ends at once with a failure the user can read, and nothing
// is reported as sent.
#include "capture/DataCaptureDialog.h"

#include "common/Logger.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

void DataCaptureDialog::startUpload(const QByteArray &, const QString &, const QString &)
{
    uploadQueue.clear();
    uploadProgressBar->hide();
    uploadHintLabel->setText(QStringLiteral("上传失败: 上传组件未就绪"));
    Logger::instance().log(LogLevel::Warning, QStringLiteral("capture upload failed at %1/%2: uploader not available")
                                                  .arg(uploadedCount + 1)
                                                  .arg(uploadTotal));
    uploadButton->setEnabled(true);
}

void DataCaptureDialog::onUploaderFinished(const capture_uploader::UploadResult &) {}

void DataCaptureDialog::cancelRunningUploader() {}

void DataCaptureDialog::dropUploader() {}
