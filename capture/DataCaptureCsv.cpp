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
    if (csvFile.write(kByteOrderMark, 3) != 3)
        noteWriteError();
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
    if (csvStream.status() == QTextStream::WriteFailed)
        noteWriteError();
}

namespace {
// The file's own error text, empty when it has none (Qt then only says "Unknown error").
QString fileErrorText(const QFile &file)
{
    static const QString unknown = QFile().errorString();
    if (file.error() == QFileDevice::NoError)
        return QString();
    const QString text = file.errorString();
    return text == unknown ? QString() : text;
}
} // namespace

// Keeps the first write failure of the capture with the system's error text. A short write
// sets no error of its own: writing again (the bytes still held, else one line end into the file
// that is already incomplete) shows the reason, such as a full disk. The text is read while the
// file is open: closing a file forgets it.
void DataCaptureDialog::noteWriteError()
{
    if (!csvWriteError.isEmpty())
        return;
    QString text = fileErrorText(csvFile);
    if (text.isEmpty() && csvFile.isOpen()) {
        csvFile.flush();
        text = fileErrorText(csvFile);
    }
    if (text.isEmpty() && csvFile.isOpen()) {
        csvFile.write("\n", 1);
        csvFile.flush();
        text = fileErrorText(csvFile);
    }
    csvWriteError = text.isEmpty() ? QStringLiteral("%1: 写入不完整").arg(QDir::toNativeSeparators(csvFile.fileName()))
                                   : text;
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
        QStringLiteral("当前文件：%1 (文件 %2)").arg(QFileInfo(csvPath).fileName(), QString::number(csvFileIndex)));
    currentFileLabel->setToolTip(csvPath);
    Logger::instance().log(LogLevel::Info,
                           QStringLiteral("capture: CSV 滚动到 %1 (第 %2 个文件)").arg(csvPath, QString::number(csvFileIndex)));
    return true;
}

void DataCaptureDialog::closeCsv()
{
    if (!csvFile.isOpen())
        return;
    // Stream, then file buffer: each step's failure is seen with its error text before close.
    csvStream.flush();
    if (csvStream.status() == QTextStream::WriteFailed)
        noteWriteError();
    if (!csvFile.flush())
        noteWriteError();
    csvStream.setDevice(nullptr);
    csvFile.close();
    if (csvFile.error() != QFileDevice::NoError)
        noteWriteError();
}

void DataCaptureDialog::dropEmptyLastPart()
{
    if (csvRowsInFile != 0 || csvFiles.size() <= 1)
        return;
    QFile::remove(csvFiles.takeLast());
    csvPath = csvFiles.last();
}
