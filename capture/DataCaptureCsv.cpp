// The capture's CSV files: opening with the metadata header, rows, roll-over and closing.
#include "capture/DataCaptureDialog.h"

#include "capture/CaptureCsvFormat.h"
#include "common/Logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

namespace {
const char kByteOrderMark[] = "\xEF\xBB\xBF";
} // namespace

bool DataCaptureDialog::openCsv(QString *error)
{
    if (csvFile.isOpen())
        csvFile.close();
    csvFile.setFileName(csvPath);
    if (!csvFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        if (error)
            *error = csvFile.errorString();
        return false;
    }
    csvFile.write(kByteOrderMark, 3);
    csvStream.setDevice(&csvFile);
    csvStream.setCodec("UTF-8");
    csvStream.setGenerateByteOrderMark(false);
    csvStream.resetStatus();
    writeCsvHeader();
    return true;
}

void DataCaptureDialog::writeCsvHeader()
{
    const QJsonObject identity = deviceInfoProvider ? deviceInfoProvider() : QJsonObject();
    const QStringList lines =
        captureMetadataLines(identity, captureMode, filterMode, QDateTime::currentDateTimeUtc());
    for (const QString &line : lines)
        csvStream << line << '\n';
    csvStream << captureColumnLine() << '\n';
}

void DataCaptureDialog::writeCsvRow(const DebugFrameInfo &frame)
{
    const qint64 hostRxMs = captureClock.isValid() ? captureClock.elapsed() : 0;
    csvStream << captureRowText(frame, framesReceived - 1, hostRxMs) << '\n';
    if (csvWriteError.isEmpty() && csvStream.status() == QTextStream::WriteFailed)
        csvWriteError = csvFile.errorString();
}

QString DataCaptureDialog::csvPartPath(int index) const
{
    const QDir folder(saveDirEdit->text().trimmed());
    return QDir::toNativeSeparators(folder.filePath(captureFileName(baseName, index)));
}

QString DataCaptureDialog::firstCsvPath(const QString &folder)
{
    // Two captures started within the same second (a new dialog skips the start guard) would
    // share a name; the earlier capture's files are never overwritten.
    const QDir dir(folder);
    const QString stamp = QStringLiteral("capture_%1").arg(QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyyMMdd_HHmmss")));
    baseName = stamp;
    for (int n = 2; QFileInfo::exists(dir.filePath(captureFileName(baseName, 1))); ++n)
        baseName = QStringLiteral("%1-%2").arg(stamp).arg(n);
    return QDir::toNativeSeparators(dir.filePath(captureFileName(baseName, 1)));
}

bool DataCaptureDialog::rollCsv(QString *error)
{
    closeCsv();
    ++csvFileIndex;
    csvPath = csvPartPath(csvFileIndex);
    if (!openCsv(error)) {
        if (QFileInfo::exists(csvPath))
            QFile::remove(csvPath);
        --csvFileIndex;
        if (!csvFiles.isEmpty())
            csvPath = csvFiles.last();
        return false;
    }
    csvFiles.append(csvPath);
    csvRowsInFile = 0;
    currentFileLabel->setText(
        QStringLiteral("当前文件：%1 (文件 %2)").arg(QFileInfo(csvPath).fileName()).arg(csvFileIndex));
    currentFileLabel->setToolTip(csvPath);
    Logger::instance().log(LogLevel::Info,
                           QStringLiteral("capture: CSV 滚动到 %1 (第 %2 个文件)").arg(csvPath).arg(csvFileIndex));
    return true;
}

void DataCaptureDialog::closeCsv()
{
    if (!csvFile.isOpen())
        return;
    csvStream.flush();
    if (csvWriteError.isEmpty() && (csvStream.status() == QTextStream::WriteFailed || csvFile.error() != QFile::NoError))
        csvWriteError = csvFile.errorString();
    csvStream.setDevice(nullptr);
    csvFile.close();
    if (csvWriteError.isEmpty() && csvFile.error() != QFile::NoError)
        csvWriteError = csvFile.errorString();
}

void DataCaptureDialog::dropEmptyLastPart()
{
    if (csvRowsInFile != 0 || csvFiles.size() <= 1)
        return;
    QFile::remove(csvFiles.takeLast());
    csvPath = csvFiles.last();
}
