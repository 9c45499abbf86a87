#pragma once

#include "gauge/TgPair.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class QDateTime;
class QFile;

// Writes thickness pairs as rows of a CSV file (UTF-8 with byte-order mark, CR LF) on a thread
// of its own. Producers on any thread hand pairs to enqueue(); the writer writes the first pair
// after a quiet period at once and then everything that arrives during the next 100 ms as one
// batch with one flush. stop() writes what is still queued, flushes and closes the file.
//
// Rows count as written only once their batch reached the file. A write that fails (full disk,
// medium gone, size limit) counts nothing: the recorder keeps the first error (writeError) and
// drops the rest of the queue, so the file is never reported as complete when it is not.
class TgCsvRecorder : public QThread
{
    Q_OBJECT
public:
    static constexpr int kMaxQueuedPairs = 400000;
    static constexpr unsigned long kStopWaitMs = 5000;

    explicit TgCsvRecorder(QObject *parent = nullptr);
    ~TgCsvRecorder() override;

    // Creates or truncates the file, writes the header and starts the writer. False with the
    // file's error text in `error` when the file cannot be created or the header not written.
    bool open(const QString &path, QString *error);
    // Asks the writer to finish and waits up to 5 s; true when it finished (or never ran).
    bool stop();
    // Queues one pair; false (the pair dropped) after stop or while 400001 pairs wait.
    bool enqueue(const TgPair &pair);

    quint64 rows() const { return rowCount.load(); }
    // The first write error since open, empty when every row reached the file.
    QString writeError() const;
    QString path() const;

    static const char *header(); // "时间,帧号,传感器A_mm,传感器B_mm,厚度_mm\r\n"
    // One row; the time column is the later time stamp of the pair, converted to local wall time
    // as wallNowUs + (timestamp - linkNowUs). The recorder takes the two clocks once, when the
    // recording starts, so that the time column follows the time stamps and never runs backwards.
    static QString rowText(const TgPair &pair, qint64 wallNowUs, qint64 linkNowUs);
    // The name offered for a new recording: "厚度_yyyyMMdd_HHmmss.csv" in ASCII digits.
    static QString defaultFileName(const QDateTime &when);

    // The writer's lock and queue; producers that need the queue under their own lock take
    // queueMutex after theirs.
    QMutex queueMutex;
    QWaitCondition wakeCondition;
    QList<TgPair> rowQueue;
    bool stopRequested = false;

protected:
    void run() override;

private:
    // Formats one row into the batch; commit writes the batch and counts its rows when the
    // whole batch reached the file.
    void writeRow(const TgPair &pair);
    void commit();
    void fail(const QString &text);
    bool takeNext(TgPair *pair);

    QFile *csvFile = nullptr; // unbuffered: every commit is one write to the file
    QByteArray pending;
    qint64 wallAtOpenUs = 0; // wall clock (ms x 1000) and link clock read together by open()
    qint64 linkAtOpenUs = 0;
    quint64 pendingRows = 0;
    std::atomic<quint64> rowCount {0};
    std::atomic<bool> failed {false};
    mutable QMutex errorMutex;
    QString firstError;
};
