// Every input in tests/fuzz/corpus/<target>/ replayed through its target's checks, in the normal
// build: the seeds from the tests' fixtures and every input that once found a fault.
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// A corpus directory name paired with the check that its inputs run through.
struct Target
{
    const char *name;
    FuzzCheck check;
};

// Each name is a directory under the corpus root; a target added here also needs a directory
// holding at least one file, or everyTargetHasSeeds fails.
const Target kTargets[] = {
    {"conf_file", checkConfFile},         {"modbus_frames", checkModbusFrames},
    {"debug_stream", checkDebugStream},   {"lut_health", checkLutHealth},
    {"intel_hex", checkIntelHex},         {"loader_reply", checkLoaderReply},
    {"firmware_meta", checkFirmwareMeta}, {"version_list", checkVersionList},
    {"record_file", checkRecordFile},     {"thickness_link", checkThicknessLink},
    {"lut_table", checkLutTable},         {"owed_replies", checkOwedReplies},
};

QString corpusDir(const char *target)
{
    // ZOR_TEST_SOURCE_DIR is a string literal joined to the path at compile time, so the corpus is
    // read from the source tree, not the build tree.
    return QStringLiteral(ZOR_TEST_SOURCE_DIR "/fuzz/corpus/") + QLatin1String(target);
}

} // namespace

class tst_FuzzCorpusReplay : public QObject
{
    Q_OBJECT
private slots:
    void everyTargetHasSeeds_data()
    {
        QTest::addColumn<QString>("dir");
        for (const Target &t : kTargets)
            QTest::newRow(t.name) << corpusDir(t.name);
    }
    void everyTargetHasSeeds()
    {
        QFETCH(QString, dir);
        QVERIFY2(!QDir(dir).entryList(QDir::Files).isEmpty(), qPrintable(dir));
    }

    // One row per file, named target/file and sorted by name within each target, so the test
    // output names a failing input.
    void replay_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<QString>("path");
        for (int t = 0; t < int(std::size(kTargets)); ++t) {
            const QDir dir(corpusDir(kTargets[t].name));
            for (const QString &file : dir.entryList(QDir::Files, QDir::Name)) {
                const QByteArray row = QByteArray(kTargets[t].name) + '/' + file.toUtf8();
                QTest::newRow(row.constData()) << t << dir.filePath(file);
            }
        }
    }
    // A FuzzPromiseBroken thrown by the check becomes a test failure carrying its message; no
    // other exception is caught here.
    void replay()
    {
        QFETCH(int, target);
        QFETCH(QString, path);
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        try {
            kTargets[target].check(file.readAll());
        } catch (const FuzzPromiseBroken &broken) {
            QFAIL(broken.what());
        }
    }
};

QTEST_GUILESS_MAIN(tst_FuzzCorpusReplay)
#include "tst_FuzzCorpusReplay.moc"
