#include "common/Logger.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void messageKeepsPlaceholders()
    {
        QTemporaryDir dir;
        Logger::instance().setLogDirForTesting(dir.path());
        Logger::instance().log(LogLevel::Info, QStringLiteral("value %1 stays"));
        QFile f(Logger::instance().currentFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("[INFO] value %1 stays"));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_Logger.moc"
