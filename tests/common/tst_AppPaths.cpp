/*
 * Checks the path helpers. makeLutOutputPath picks a free ".hex" name in a given folder from a
 * time stamp, and falls back to a lut_read folder beside the executable. chooseWorkDir creates a
 * named working folder under the program folder, or under a fallback folder when the program
 * folder cannot hold it. Names are taken as "lut_<stamp>.hex", then "_01" to "_99", then three
 * digits, using the first free counter. Both helpers create the folder they return, and both
 * return paths with native separators.
 */
#include "common/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestAppPaths : public QObject
{
    Q_OBJECT
private slots:
    void lutOutputName_data()
    {
        QTest::addColumn<QStringList>("existing"); // names present; a trailing '/' makes a folder
        QTest::addColumn<QString>("expected");
        // The base name expected from the fixed time set in lutOutputName.
        const QString b = QStringLiteral("lut_20260213_153012");
        QStringList upTo99{b + ".hex"};
        for (int i = 1; i <= 99; ++i)
            upTo99 << QStringLiteral("%1_%2.hex").arg(b).arg(i, 2, 10, QLatin1Char('0'));
        QTest::newRow("free") << QStringList() << b + ".hex";
        QTest::newRow("base taken") << QStringList{b + ".hex"} << b + "_01.hex";
        QTest::newRow("base and _01 taken") << QStringList{b + ".hex", b + "_01.hex"} << b + "_02.hex";
        // Counters are tried from "_01" up, so a gap is filled even though "_02" exists.
        QTest::newRow("first free counter wins") << QStringList{b + ".hex", b + "_02.hex"} << b + "_01.hex";
        // A folder with the candidate name counts as taken, just like a file.
        QTest::newRow("a folder takes the name") << QStringList{b + ".hex/"} << b + "_01.hex";
        QTest::newRow("after _99 three digits") << upTo99 << b + "_100.hex";
        // A name from another second does not collide.
        QTest::newRow("other stamps do not matter") << QStringList{"lut_20260213_153011.hex"} << b + ".hex";
    }

    void lutOutputName()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir tmp;
        // A nested folder, to check that the chosen path stays inside it.
        const QString dir = tmp.filePath(QStringLiteral("out/deeper"));
        QVERIFY(QDir().mkpath(dir));
        for (const QString &name : existing) {
            if (name.endsWith(QLatin1Char('/'))) {
                QVERIFY(QDir(dir).mkdir(name.chopped(1)));
            } else {
                QFile f(QDir(dir).filePath(name));
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
        }
        const QDateTime when(QDate(2026, 2, 13), QTime(15, 30, 12));
        const QString path = makeLutOutputPath(dir, when);
        QCOMPARE(path, QDir::toNativeSeparators(QDir(dir).filePath(expected)));
        // Only a name is chosen; the file itself is not created.
        QVERIFY(!QFileInfo::exists(path));
    }

    void lutOutputCreatesFolder()
    {
        QTemporaryDir tmp;
        // The ".." is resolved, so the result lives in "a/c", and that folder is created.
        const QString dir = tmp.filePath(QStringLiteral("a/b/../c"));
        const QString path = makeLutOutputPath(dir);
        QVERIFY(QFileInfo(tmp.filePath(QStringLiteral("a/c"))).isDir());
        QCOMPARE(QFileInfo(path).absolutePath(), tmp.filePath(QStringLiteral("a/c")));
        QVERIFY(QFileInfo(path).fileName().startsWith(QStringLiteral("lut_")));
    }

    void lutOutputDefaultsToLutRead()
    {
        // An empty folder argument selects "lut_read" beside the executable, and lutReadDir
        // reports the same folder in native form.
        const QString path = makeLutOutputPath(QString());
        const QString expectedDir = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/lut_read"));
        QCOMPARE(QFileInfo(path).absolutePath(), expectedDir);
        QVERIFY(QFileInfo(expectedDir).isDir());
        QCOMPARE(lutReadDir(), QDir::toNativeSeparators(expectedDir));
    }

    void workDirFallsBackWhenProgramFolderUnusable()
    {
        QTemporaryDir tmp;
        const QString program = tmp.filePath(QStringLiteral("bin"));
        const QString fallback = tmp.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(program));

        // A trailing "/./" is cleaned away, and the working folder is created under the program
        // folder.
        QCOMPARE(chooseWorkDir(program + QStringLiteral("/./"), fallback, QStringLiteral("record")),
                 QDir::toNativeSeparators(program + QStringLiteral("/record")));
        QVERIFY(QFileInfo(program + QStringLiteral("/record")).isDir());

        // A program "folder" that is a file cannot hold the working folder.
        const QString blocked = tmp.filePath(QStringLiteral("not_a_dir"));
        QFile f(blocked);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // A file stands where the program folder should be, so the working folder is created under
        // the fallback instead.
        QCOMPARE(chooseWorkDir(blocked, fallback, QStringLiteral("log")),
                 QDir::toNativeSeparators(fallback + QStringLiteral("/log")));
        QVERIFY(QFileInfo(fallback + QStringLiteral("/log")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestAppPaths)
#include "tst_AppPaths.moc"
