/*
 * Writes thickness pairs to a CSV file from one writer thread. open() sets up the file and reads
 * two clocks, then starts run(); producers call enqueue(), and queueMutex guards rowQueue and
 * stopRequested, with wakeCondition waking the writer. run() formats rows into pending, and
 * commit() writes each batch in one call, counting its rows only when the whole batch was written.
 * After a thread has run, stop() leaves the closed file object so path() still answers; the object
 * is deleted by the next open(), by a stop() with no thread running, or by the destructor.
 */
#include "gauge/TgCsvRecorder.h"

#include "gauge/ThicknessSensorLink.h"

#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QLocale>

namespace {
// The idle wait has a limit, so run() checks the queue and stopRequested again at least this
// often.
constexpr unsigned long kIdleWaitMs = 250;
constexpr unsigned long kBatchMs = 100;

QString number4(const TgReading &r)
{
    // Four decimals for a valid reading and the invalid marker otherwise; used for both sensor
    // columns.
    return r.valid ? QString::number(r.value, 'f', 4) : QStringLiteral("无效");
}
} // namespace

TgCsvRecorder::TgCsvRecorder(QObject *parent) : QThread(parent) {}

TgCsvRecorder::~TgCsvRecorder()
{
    // stop() returns false when the writer still runs after its wait; the destructor then waits
    // with no limit, so csvFile is never deleted under run().
    if (!stop())
        wait();
    delete csvFile;
}

const char *TgCsvRecorder::header()
{
    return "时间,帧号,传感器A_mm,传感器B_mm,厚度_mm\r\n";
}

bool TgCsvRecorder::open(const QString &path, QString *error)
{
    auto *file = new QFile(path);
    // Unbuffered, so the return value of each write() in commit() tells whether the batch reached
    // the file.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        if (error)
            *error = file->errorString();
        delete file;
        return false;
    }
    const QByteArray head = QByteArray("\xEF\xBB\xBF") + QByteArray(header());
    if (file->write(head) != head.size()) {
        if (error)
            *error = file->errorString();
        file->close();
        delete file;
        return false;
    }
    // The earlier file object is replaced only once the new file is ready, so a failed open leaves
    // it in place.
    delete csvFile;
    csvFile = file;
    // The two clocks are read back to back, so rowText can map link time stamps onto wall time
    // with one fixed offset.
    wallAtOpenUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    linkAtOpenUs = ThicknessSensorLink::nowUs();
    stopRequested = false;
    rowCount = 0;
    failed = false;
    {
        QMutexLocker lock(&errorMutex);
        firstError.clear();
    }
    start();
    return true;
}

bool TgCsvRecorder::stop()
{
    if (isRunning()) {
        {
            QMutexLocker lock(&queueMutex);
            stopRequested = true;
            wakeCondition.wakeAll();
        }
        // Not deleted here: run() closes the file itself, and it may still be using it when the
        // wait runs out.
        return wait(kStopWaitMs);
    }
    if (csvFile) {
        if (csvFile->isOpen())
            csvFile->close();
        delete csvFile;
        csvFile = nullptr;
    }
    return true;
}

bool TgCsvRecorder::enqueue(const TgPair &pair)
{
    QMutexLocker lock(&queueMutex);
    if (stopRequested || rowQueue.size() > kMaxQueuedPairs)
        return false;
    rowQueue.append(pair);
    wakeCondition.wakeAll();
    return true;
}

QString TgCsvRecorder::writeError() const
{
    QMutexLocker lock(&errorMutex);
    return firstError;
}

QString TgCsvRecorder::path() const
{
    return csvFile ? csvFile->fileName() : QString();
}

bool TgCsvRecorder::takeNext(TgPair *pair)
{
    QMutexLocker lock(&queueMutex);
    if (rowQueue.isEmpty())
        return false;
    *pair = rowQueue.takeFirst();
    return true;
}

void TgCsvRecorder::run()
{
    for (;;) {
        TgPair pair;
        {
            QMutexLocker lock(&queueMutex);
            // Looping covers spurious wakes and timeouts; leaving the loop with an empty queue
            // means a stop was requested.
            while (rowQueue.isEmpty() && !stopRequested)
                wakeCondition.wait(&queueMutex, kIdleWaitMs);
            if (rowQueue.isEmpty())
                break;
            pair = rowQueue.takeFirst();
        }
        // A pair that follows a quiet spell is written at once; the sleep then gathers whatever
        // arrives next into one batch.
        writeRow(pair);
        commit();
        msleep(kBatchMs);
        while (takeNext(&pair))
            writeRow(pair);
        commit();
    }
    TgPair pair;
    // Drains anything still queued, then closes, so the file is complete before wait() in stop()
    // returns.
    while (takeNext(&pair))
        writeRow(pair);
    commit();
    if (csvFile)
        csvFile->close();
}

void TgCsvRecorder::commit()
{
    if (pending.isEmpty())
        return;
    // After a failure nothing more is written, but the batch is still dropped, so pending does not
    // grow.
    if (csvFile && !failed) {
        const qint64 written = csvFile->write(pending);
        if (written == pending.size())
            rowCount += pendingRows;
        else
            fail(csvFile->errorString());
    }
    pending.clear();
    pendingRows = 0;
}

void TgCsvRecorder::fail(const QString &text)
{
    // exchange lets only the first failure set firstError.
    if (failed.exchange(true))
        return;
    QMutexLocker lock(&errorMutex);
    firstError = text.isEmpty() ? QStringLiteral("写入失败") : text;
}

void TgCsvRecorder::writeRow(const TgPair &pair)
{
    if (!csvFile || failed)
        return;
    pending += rowText(pair, wallAtOpenUs, linkAtOpenUs).toUtf8();
    ++pendingRows;
}

QString TgCsvRecorder::defaultFileName(const QDateTime &when)
{
    return QStringLiteral("厚度_%1.csv").arg(QLocale::c().toString(when, QStringLiteral("yyyyMMdd_HHmmss")));
}

QString TgCsvRecorder::rowText(const TgPair &pair, qint64 wallNowUs, qint64 linkNowUs)
{
    const qint64 t = qMax(pair.a.timestampUs, pair.b.timestampUs);
    // Example: with linkNowUs 5000000 and a later stamp of 5250123, w lies 250123 µs after the
    // wall time at open; m takes whole milliseconds and r is 123, added after "zzz", so the column
    // ends in six fractional digits.
    const qint64 w = wallNowUs + t - linkNowUs;
    const qint64 m = w / 1000;
    const qint64 r = w - m * 1000;
    const QString time = QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(m), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                         + QStringLiteral("%1").arg(r, 3, 10, QLatin1Char('0'));
    QString frame = QStringLiteral("无帧号");
    // Sensor A's frame number is preferred; B's is used only when A has none.
    if (pair.a.hasFrameNo)
        frame = QString::number(pair.a.frameNo);
    else if (pair.b.hasFrameNo)
        frame = QString::number(pair.b.frameNo);
    const QString thickness =
        pair.thicknessValid ? QString::number(pair.thickness, 'f', 4) : QStringLiteral("无效");
    return QStringLiteral("%1,%2,%3,%4,%5\r\n").arg(time, frame, number4(pair.a), number4(pair.b), thickness);
}
