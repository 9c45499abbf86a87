// Recording the thickness pairs to a CSV file through the recorder thread.

#include "gauge/ThicknessGaugeDialog.h"

#include "common/Logger.h"
#include "gauge/TgCsvRecorder.h"

#include <QDateTime>
#include <QFileDialog>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>

// Starts and stops recording of thickness pairs to CSV through a TgCsvRecorder held in `recorder`
// under `recorderMutex`. `toggleCsv` either stops a running recording or asks for a path, opens a
// new recorder and only then publishes it, so readers never see one that failed to open.
// `csvEnqueue`, `csvActive` and `csvRows` read the pointer under the same mutex. `stopCsv`
// detaches the pointer under the lock and stops the recorder outside it, so a pair arriving during
// the stop finds no recorder rather than one being deleted.
void ThicknessGaugeDialog::toggleCsv()
{
    {
        QMutexLocker lock(&recorderMutex);
        if (recorder) {
            // The lock is released before `stopCsv` because `stopCsv` locks `recorderMutex`
            // itself; a plain QMutex locked twice by one thread deadlocks.
            lock.unlock();
            stopCsv();
            return;
        }
    }
    const QString defaultName = TgCsvRecorder::defaultFileName(QDateTime::currentDateTime());
    const QString path = csvPathChooser ? csvPathChooser()
                                        : QFileDialog::getSaveFileName(this, QStringLiteral("保存厚度记录"), defaultName,
                                                                       QStringLiteral("CSV文件 (*.csv)"));
    // An empty path means the dialog was cancelled, and nothing changes.
    if (path.isEmpty())
        return;
    auto *created = new TgCsvRecorder(this);
    QString error;
    if (!created->open(path, &error)) {
        delete created;
        QMessageBox::critical(this, QStringLiteral("CSV创建失败"), error, QMessageBox::Ok);
        return;
    }
    csvPath = path;
    {
        QMutexLocker lock(&recorderMutex);
        recorder = created;
    }
    // The rate baselines restart here, so the first rate line counts only the rows and pairs since
    // the recording began.
    lastCsvPairUs = 0;
    rateLastCsvRows = 0;
    rateLastPairCount = pairCount;
    rateLastUs = clockUs();
    if (csvButton)
        csvButton->setText(QStringLiteral("停止记录"));
}

void ThicknessGaugeDialog::stopCsv()
{
    TgCsvRecorder *taken = nullptr;
    {
        QMutexLocker lock(&recorderMutex);
        taken = recorder;
        recorder = nullptr;
    }
    if (!taken)
        return;
    // A false return from `stop` means the writer thread did not finish in time, so the recorder
    // cannot be deleted yet.
    if (taken->stop()) {
        const QString error = taken->writeError();
        delete taken;
        if (!error.isEmpty())
            QMessageBox::warning(this, QStringLiteral("CSV 写入失败"),
                                 QStringLiteral("CSV 文件没有完整写入：%1\n\n%2").arg(error, csvPath), QMessageBox::Ok);
    } else {
        Logger::instance().log(LogLevel::Warning,
                               QStringLiteral("CSV 写线程未在限时内收尾, 交由其自行退出后释放"));
        // Without a parent, closing the window cannot delete a recorder whose thread still runs;
        // `deleteLater` on `finished` frees it once the thread ends.
        taken->setParent(nullptr);
        connect(taken, &QThread::finished, taken, &QObject::deleteLater);
        // A writer that ended between the wait and the connection has already sent its signal.
        if (taken->isFinished())
            taken->deleteLater();
        QMessageBox::warning(this, QStringLiteral("CSV 收尾超时"),
                             QStringLiteral("CSV 写盘未在限定时间内完成（介质可能变慢或已断开）。\n\n"
                                            "文件会在后台写完后自动收尾，期间请不要拔出存储介质。"),
                             QMessageBox::Ok);
    }
    if (csvButton)
        csvButton->setText(QStringLiteral("记录 CSV"));
}

void ThicknessGaugeDialog::csvEnqueue(const TgPair &pair)
{
    QMutexLocker lock(&recorderMutex);
    if (recorder)
        recorder->enqueue(pair);
}

bool ThicknessGaugeDialog::csvActive() const
{
    QMutexLocker lock(&recorderMutex);
    return recorder != nullptr;
}

quint64 ThicknessGaugeDialog::csvRows() const
{
    QMutexLocker lock(&recorderMutex);
    return recorder ? recorder->rows() : 0;
}
