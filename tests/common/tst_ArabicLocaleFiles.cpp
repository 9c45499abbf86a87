// Under a locale with its own digits (Arabic, Persian) every name and line that tools read back
// keeps ASCII digits: the log file and its lines, LUT read-back names, the capture metadata time
// and the thickness CSV name and time column.

#include "capture/CaptureMeta.h"
#include "common/AppPaths.h"
#include "common/Logger.h"
#include "gauge/TgCsvRecorder.h"
#include "gauge/ThicknessSensorLink.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The system locale is read from the environment once, before the application object exists.
const bool kArabic = [] {
    qputenv("LC_ALL", "ar_EG.UTF-8");
    qputenv("LANG", "ar_EG.UTF-8");
    return true;
}();

bool asciiOnly(const QString &text)
{
    for (const QChar c : text)
        if (c.isDigit() && (c < QLatin1Char('0') || c > QLatin1Char('9')))
            return false;
    return true;
}

} // namespace

class TestArabicLocaleFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(kArabic);
        // The locale really is one with its own digits, so the checks below can fail.
        QCOMPARE(QLocale::system().name(), QStringLiteral("ar_EG"));
        QVERIFY(!asciiOnly(QLocale::system().toString(QDate(2026, 12, 14), QStringLiteral("yyyyMMdd"))));
    }

    void logFileAndLines()
    {
        QTemporaryDir dir;
        Logger &logger = Logger::instance();
        logger.setClockForTesting([] { return QDateTime(QDate(2026, 12, 14), QTime(9, 8, 7, 6)); });
        logger.setLogDirForTesting(dir.filePath(QStringLiteral("log")));
        logger.log(LogLevel::Warning, QStringLiteral("line"));
        const QString path = logger.currentFilePath();
        logger.setClockForTesting({});
        logger.setLogDirForTesting({});
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("zor_20261214.log"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("[2026-12-14 09:08:07.006] [WARNING] line\n"));
    }

    void lutReadBackName()
    {
        QTemporaryDir dir;
        const QString path = makeLutOutputPath(dir.path(), QDateTime(QDate(2026, 12, 14), QTime(23, 4, 5)));
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("lut_20261214_230405.hex"));
    }

    void captureMetadataTime()
    {
        CaptureMetaFields fields;
        fields.capturedAtUtc = QDateTime(QDate(2026, 12, 14), QTime(1, 2, 3, 45), Qt::UTC);
        const QJsonObject meta = buildCaptureMeta(QJsonObject(), fields);
        QCOMPARE(meta.value(QStringLiteral("captured_at")).toString(), QStringLiteral("2026-12-14T01:02:03.045Z"));
    }

    void thicknessCsvNameAndTime()
    {
        QCOMPARE(TgCsvRecorder::defaultFileName(QDateTime(QDate(2026, 12, 14), QTime(8, 9, 10))),
                 QStringLiteral("厚度_20261214_080910.csv"));
        TgPair pair;
        pair.a.timestampUs = 1000;
        pair.b.timestampUs = 1000;
        const qint64 wall = QDateTime(QDate(2026, 12, 14), QTime(8, 9, 10, 123)).toMSecsSinceEpoch() * 1000 + 4;
        const QString row = TgCsvRecorder::rowText(pair, wall, 1000);
        QVERIFY2(row.startsWith(QStringLiteral("2026-12-14 08:09:10.123004,")), qPrintable(row));
        QVERIFY(asciiOnly(row));
    }
};

QTEST_GUILESS_MAIN(TestArabicLocaleFiles)
#include "tst_ArabicLocaleFiles.moc"
