// Thickness CSV recorder on real files.
#include "gauge/TgCsvRecorder.h"
#include "gauge/ThicknessSensorLink.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <sys/resource.h>

namespace {
// An invalid reading always carries value 0, so a value passed for an invalid reading never
// reaches the recorder.
TgReading reading(qint64 t, bool valid, double value, bool hasFrame = false, quint32 frame = 0)
{
    TgReading r;
    r.timestampUs = t;
    r.valid = valid;
    r.value = valid ? value : 0;
    r.hasFrameNo = hasFrame;
    r.frameNo = frame;
    return r;
}

// The thickness is likewise zeroed when it is invalid.
TgPair pair(const TgReading &a, const TgReading &b, bool thicknessValid, double thickness)
{
    return TgPair {a, b, thicknessValid, thicknessValid ? thickness : 0};
}

// Both readings are stamped with the link's current time, so the time column lands near the wall
// clock. A carries frame i and the value 1 + i × 0.0001, so every row can be traced back to its
// index; B and the thickness are fixed.
TgPair livePair(int i)
{
    const qint64 now = ThicknessSensorLink::nowUs();
    return pair(reading(now, true, 1.0 + i * 0.0001, true, quint32(i)), reading(now, true, 2.0), true, 3.0);
}

// Returns an empty array when the file cannot be opened, so the comparisons fail rather than the
// test aborting.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray headerBytes()
{
    // The UTF-8 byte order mark comes before the header. This is why the tests skip three bytes
    // with mid(3) before splitting the lines.
    return QByteArray("\xEF\xBB\xBF") + QByteArray(TgCsvRecorder::header());
}

// Limits the size of files this process may write, for the lifetime of the object.
class FileSizeLimit
{
public:
    // Saves the current limit and ignores SIGXFSZ, so a write past the limit fails with an error
    // instead of killing the process. Only the soft limit changes; ok stays false if setrlimit
    // refuses.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved;
        lim.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    // Puts back the saved limit first and then the previous signal handler.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    bool ok = false;

private:
    rlimit saved {};
    void (*previous)(int) = nullptr;
};
} // namespace

class tst_TgCsvRecorder : public QObject
{
    Q_OBJECT

private slots:
    void rowText_data();
    void rowText();
    void timeColumnCarriesMicroseconds();
    void timeColumnFollowsTheTimeStamps();
    void writesHeaderAndRowsAndCompletesOnStop();
    void truncatesAnExistingFile();
    void openErrors_data();
    void openErrors();
    void writeErrorIsReportedNotCounted();
    void queueIsBounded();
    void slowMediumFinishesAfterStopTimedOut();
};

void tst_TgCsvRecorder::rowText_data()
{
    QTest::addColumn<TgPair>("pair");
    // The columns are the frame number, A's value, B's value and the thickness. Values have four
    // decimals, and invalid ones show the marker text.
    QTest::addColumn<QString>("columns"); // columns 2 to 5
    const qint64 t = 1000;
    // A's frame number is used first; B's is used only when A has none. -0.00004 rounds to
    // "-0.0000".
    QTest::newRow("frame of A first")
        << pair(reading(t, true, 1.5, true, 7), reading(t, true, 2.25, true, 9), true, 3.75) << "7,1.5000,2.2500,3.7500";
    QTest::newRow("frame of B when A has none")
        << pair(reading(t, true, 1.5), reading(t, true, 2, true, 42), true, 3.5) << "42,1.5000,2.0000,3.5000";
    QTest::newRow("no frame numbers") << pair(reading(t, true, -0.00004), reading(t, true, 12345.67891), false, 0)
                                      << QStringLiteral("无帧号,-0.0000,12345.6789,无效");
    QTest::newRow("all invalid") << pair(reading(t, false, 9), reading(t, false, 9), false, 9)
                                 << QStringLiteral("无帧号,无效,无效,无效");
    // A's frame is used even though it is 0 and A itself is invalid: what matters is that A has a
    // frame number at all.
    QTest::newRow("frame 0 of A counts")
        << pair(reading(t, false, 0, true, 0), reading(t, true, 1, true, 5), false, 0) << QStringLiteral("0,无效,1.0000,无效");
}

void tst_TgCsvRecorder::rowText()
{
    QFETCH(TgPair, pair);
    QFETCH(QString, columns);
    // The wall-clock and link times are 0 because only columns 2 to 5 are checked here.
    const QString row = TgCsvRecorder::rowText(pair, 0, 0);
    QVERIFY(row.endsWith(QStringLiteral("\r\n")));
    // chopped(2) drops the CR LF before the split, so the last cell holds no line ending.
    const QStringList cells = row.chopped(2).split(QLatin1Char(','));
    QCOMPARE(cells.size(), 5);
    QCOMPARE(cells.mid(1).join(QLatin1Char(',')), columns);
}

void tst_TgCsvRecorder::timeColumnCarriesMicroseconds()
{
    // Local time: the row's time column is expected to be printed in local time.
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7, 123));
    const qint64 wallUs = local.toMSecsSinceEpoch() * 1000 + 4; // 123 ms and 4 µs into the second
    // The later of the two stamps counts; it lies 2.5 s before the link's "now".
    const qint64 linkNow = 900000000;
    const qint64 later = linkNow - 2500000;
    // B is the later of the two stamps. The row time is the wall time passed in minus how long ago
    // that stamp was: (wallUs + 2500000) − (linkNow − later) = wallUs + 2500000 − 2500000 =
    // wallUs, which prints as 05:06:07.123004.
    const TgPair p = pair(reading(later - 3000, true, 1), reading(later, true, 1), true, 0);
    const QString row = TgCsvRecorder::rowText(p, wallUs + 2500000, linkNow);
    QCOMPARE(row.section(QLatin1Char(','), 0, 0), QStringLiteral("2026-03-04 05:06:07.123004"));
}

// A burst of pairs whose time stamps rise by 1 µs each, written by the real writer thread: the
// time column moves by exactly the same steps, so it never runs backwards however long the
// formatting of a row takes.
void tst_TgCsvRecorder::timeColumnFollowsTheTimeStamps()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("steps.csv"));
    TgCsvRecorder recorder;
    QVERIFY(recorder.open(path, nullptr));
    const int count = 3000;
    const qint64 first = ThicknessSensorLink::nowUs();
    for (int i = 0; i < count; ++i)
        QVERIFY(recorder.enqueue(pair(reading(first + i, true, 1), reading(first + i - 500, true, 2), true, 3)));
    QVERIFY(recorder.stop());
    QCOMPARE(recorder.rows(), quint64(count));

    // mid(3) skips the byte order mark, and SkipEmptyParts drops the empty piece after the final
    // CR LF.
    const QStringList lines = QString::fromUtf8(readAll(path).mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), count + 1);
    qint64 firstWallUs = 0;
    for (int i = 0; i < count; ++i) {
        const QString time = lines.at(i + 1).section(QLatin1Char(','), 0, 0);
        // 26 characters: 19 for the date and time, then a dot, three millisecond digits and three
        // microsecond digits.
        QCOMPARE(time.size(), 26);
        const QDateTime ms = QLocale::c().toDateTime(time.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY2(ms.isValid(), qPrintable(time));
        // The first 23 characters give whole milliseconds, and the last three digits add the
        // microseconds.
        const qint64 wallUs = ms.toMSecsSinceEpoch() * 1000 + time.rightRef(3).toInt();
        if (i == 0) {
            firstWallUs = wallUs;
            // Only the first row is compared with the real clock. Every later row must be exactly
            // i µs after it.
            QVERIFY(qAbs(wallUs / 1000 - QDateTime::currentMSecsSinceEpoch()) < 60000);
        }
        QVERIFY2(wallUs - firstWallUs == i, qPrintable(QStringLiteral("row %1: %2").arg(i).arg(time)));
    }
}

void tst_TgCsvRecorder::writesHeaderAndRowsAndCompletesOnStop()
{
    QTemporaryDir dir;
    // A non-ASCII file name checks that the path is passed through intact.
    const QString path = dir.filePath(QStringLiteral("厚度_20260304_050607.csv"));
    TgCsvRecorder recorder;
    QString error;
    QVERIFY2(recorder.open(path, &error), qPrintable(error));
    QVERIFY(recorder.isRunning());
    // open writes the header itself, before any pair is queued.
    QCOMPARE(readAll(path), headerBytes());

    // After a quiet period the first pair is written at once, by the writer thread.
    QVERIFY(recorder.enqueue(livePair(0)));
    // Two line ends mean the header plus the first row.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(path).count("\r\n") == 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.rows(), quint64(1), 5000);

    // A burst is written in batches; stop writes whatever is still queued and closes the file.
    const int burst = 3000;
    for (int i = 1; i <= burst; ++i)
        QVERIFY(recorder.enqueue(livePair(i)));
    QVERIFY(recorder.stop());
    QVERIFY(recorder.isFinished());
    QCOMPARE(recorder.rows(), quint64(burst + 1));
    QVERIFY(recorder.writeError().isEmpty());
    // After stop, enqueue refuses the pair and returns false.
    QVERIFY(!recorder.enqueue(livePair(0))); // stopped: dropped

    const QByteArray bytes = readAll(path);
    QVERIFY(bytes.startsWith(headerBytes()));
    const QStringList lines = QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.size(), burst + 3); // header, rows, and the empty rest after the last CR LF
    QVERIFY(lines.last().isEmpty());
    // After removing every CR LF, no bare line feed may be left.
    QVERIFY(!bytes.mid(3).replace("\r\n", "").contains('\n'));
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i <= burst; ++i) {
        const QStringList cells = lines.at(i + 1).split(QLatin1Char(','));
        QCOMPARE(cells.size(), 5);
        // The frame column equals i because A carries frame i.
        QCOMPARE(cells.at(1), QString::number(i));
        QCOMPARE(cells.at(2), QString::number(1.0 + i * 0.0001, 'f', 4));
        QCOMPARE(cells.at(4), QStringLiteral("3.0000"));
        // Only the first and last rows get their time checked, against a one-minute window around
        // now.
        if (i == 0 || i == burst) {
            const QDateTime t = QDateTime::fromString(cells.at(0).left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            QVERIFY2(t.isValid(), qPrintable(cells.at(0)));
            QVERIFY(qAbs(t.toMSecsSinceEpoch() - nowMs) < 60000);
            QCOMPARE(cells.at(0).size(), 26);
        }
    }
}

void tst_TgCsvRecorder::truncatesAnExistingFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("same.csv"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 100000 'x' bytes that must all be gone once the recorder has opened the file.
        f.write(QByteArray(100000, 'x'));
    }
    TgCsvRecorder recorder;
    QVERIFY(recorder.open(path, nullptr));
    QVERIFY(recorder.enqueue(livePair(1)));
    QVERIFY(recorder.stop());
    const QByteArray bytes = readAll(path);
    QVERIFY(bytes.startsWith(headerBytes()));
    QVERIFY(!bytes.contains('x'));
    QCOMPARE(bytes.count("\r\n"), 2);
}

void tst_TgCsvRecorder::openErrors_data()
{
    QTest::addColumn<QString>("path");
    // A missing parent folder and a path that is a folder must both fail. /dev/full lets open
    // succeed but fails every write, so the header cannot be written.
    QTest::newRow("missing folder") << QStringLiteral("no-such-folder/厚度.csv");
    QTest::newRow("a folder") << QStringLiteral(".");
    QTest::newRow("full device, header not written") << QStringLiteral("/dev/full");
}

void tst_TgCsvRecorder::openErrors()
{
    QFETCH(QString, path);
    QTemporaryDir dir;
    // Absolute paths are used as given; relative ones go into the temporary folder.
    const QString target = path.startsWith(QLatin1Char('/')) ? path : dir.filePath(path);
    if (!QFile::exists(QStringLiteral("/dev/full")) && path == QStringLiteral("/dev/full"))
        QSKIP("no /dev/full here");
    TgCsvRecorder recorder;
    QString error;
    QVERIFY(!recorder.open(target, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!recorder.isRunning());
    // stop on a recorder that never started reports success, and no rows are counted.
    QVERIFY(recorder.stop());
    QCOMPARE(recorder.rows(), quint64(0));
}

void tst_TgCsvRecorder::writeErrorIsReportedNotCounted()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("limited.csv"));
    TgCsvRecorder recorder;
    QVERIFY(recorder.open(path, nullptr));
    QVERIFY(recorder.enqueue(livePair(0)));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.rows(), quint64(1), 5000);
    {
        // The medium fills up after about ten more rows.
        const qint64 size = QFileInfo(path).size();
        FileSizeLimit limit(rlim_t(size + 700));
        QVERIFY(limit.ok);
        for (int i = 1; i <= 500; ++i)
            QVERIFY(recorder.enqueue(livePair(i)));
        // stop is called inside the block, so every write by the writer thread happens while the
        // limit holds.
        QVERIFY(recorder.stop());
    }
    QVERIFY2(!recorder.writeError().isEmpty(), "a failed write must be reported");
    // Not all 501 pairs can have been counted once the medium is full.
    QVERIFY(recorder.rows() < 501);
    // Every row counted is in the file, complete.
    const QByteArray bytes = readAll(path);
    // The file must hold at least the header line plus one line end per counted row.
    QVERIFY(quint64(bytes.count("\r\n")) >= recorder.rows() + 1);
}

void tst_TgCsvRecorder::queueIsBounded()
{
    TgCsvRecorder recorder; // never opened: nothing consumes the queue
    const TgPair p = livePair(1);
    // kMaxQueuedPairs + 1 pairs are accepted. The next one is refused, and the queue size stays
    // the same.
    for (int i = 0; i <= TgCsvRecorder::kMaxQueuedPairs; ++i)
        QVERIFY(recorder.enqueue(p));
    QCOMPARE(recorder.rowQueue.size(), TgCsvRecorder::kMaxQueuedPairs + 1);
    QVERIFY(!recorder.enqueue(p));
    QCOMPARE(recorder.rowQueue.size(), TgCsvRecorder::kMaxQueuedPairs + 1);
}

void tst_TgCsvRecorder::slowMediumFinishesAfterStopTimedOut()
{
    // A pipe stands in for a medium that stops taking data: nothing is read from it until the
    // test lets the reader go.
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("slow.csv")));
    // The FIFO is created with owner-only read and write permissions.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    std::atomic<bool> go {false};
    QByteArray received;
    // Opening a FIFO for reading blocks until a writer opens it, which the recorder's open does.
    // The reader then holds off until go is set, so the recorder's writes block once the pipe
    // buffer is full.
    std::thread reader([&] {
        const int fd = ::open(fifo.constData(), O_RDONLY);
        if (fd < 0)
            return;
        while (!go.load())
            QThread::msleep(10);
        char buf[65536];
        ssize_t n;
        // Reads until end of file, which comes only when the recorder closes its end of the pipe.
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            received.append(buf, int(n));
        ::close(fd);
    });
    // Created on the heap and deleted by hand, only after wait has seen the writer thread finish.
    auto *recorder = new TgCsvRecorder;
    QString error;
    const bool opened = recorder->open(QFile::decodeName(fifo), &error);
    if (!opened) {
        go = true;
        reader.join();
        delete recorder;
        QFAIL(qPrintable(error));
    }
    const int count = 5000; // far more than a pipe holds
    for (int i = 0; i < count; ++i)
        QVERIFY(recorder->enqueue(livePair(i)));
    QVERIFY(!recorder->stop()); // gives up after 5 s; the writer goes on
    // stop has timed out, but the writer thread is still running and blocked on the pipe.
    QVERIFY(recorder->isRunning());
    go = true;
    // Releasing the reader unblocks the writer, which must then drain the queue and finish within
    // 30 s.
    QVERIFY(recorder->wait(30000));
    reader.join();
    // Every pair is still written and counted, even though stop timed out.
    QCOMPARE(recorder->rows(), quint64(count));
    QVERIFY(recorder->writeError().isEmpty());
    delete recorder;
    QVERIFY(received.startsWith(headerBytes()));
    // The header line plus one line per pair.
    QCOMPARE(received.count("\r\n"), count + 1);
}

// No widgets are involved, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(tst_TgCsvRecorder)
#include "tst_TgCsvRecorder.moc"
