// The per-row knowledge of the sensor's RAM and Flash: scripts of the panel's steps, each ending
// in what the row says (saved, marked, not read), whether it still asks to be saved, and whether
// a reload must discard first.
#include "device/ParamFlashStates.h"

#include <QtTest>

class TestParamFlashStates : public QObject
{
    Q_OBJECT

    // One step of a script: "flash:V" read with the cache equal to Flash, "ram:V" read of the cache,
    // "write:V", "miss" (read failed or stopped), "discard", "reset", "reset?" (unanswered reset),
    // "restart", "save",
    // "save?" (unanswered save). Row "a" gets the step; row "b" is read from Flash (100) at first.
    static void apply(ParamFlashStates &s, const QString &step)
    {
        const QString verb = step.section(':', 0, 0);
        const qint64 value = step.section(':', 1, 1).toLongLong();
        if (verb == "flash")
            s.readFromFlash("a", value);
        else if (verb == "ram")
            s.readFromRam("a", value);
        else if (verb == "write")
            s.written("a", value);
        else if (verb == "miss")
            s.notRead("a");
        else if (verb == "discard")
            s.discarded();
        else if (verb == "reset")
            s.factoryReset();
        else if (verb == "reset?")
            s.factoryResetUnknown();
        else if (verb == "restart")
            s.restarted();
        else if (verb == "save")
            s.saved();
        else if (verb == "save?")
            s.saveUnknown();
        else
            QFAIL(qPrintable("unknown step " + step));
    }

    static QString lookOf(const ParamFlashStates &s, const QString &key)
    {
        if (s.isUnread(key))
            return "unread";
        return s.isUnsaved(key) ? "marked" : "saved";
    }

private slots:
    void scripts_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("look");        // saved, marked or unread
        QTest::addColumn<bool>("holdsUnsaved");   // 下载 lit, closing asks
        QTest::addColumn<bool>("mayDiffer");      // 重载 discards first
        QTest::addColumn<qint64>("shown");

        // A connect whose read of the row failed: its Flash is unknown, and a value written
        // there is unsaved even when it is the one Flash happens to hold.
        QTest::newRow("connect missed, nothing written") << "miss" << "unread" << false << true << qint64(0);
        QTest::newRow("connect missed, written") << "miss write:300" << "marked" << true << true << qint64(300);
        QTest::newRow("connect read, edit") << "flash:300 write:200" << "marked" << true << true << qint64(200);
        QTest::newRow("connect read, edit, old value back") << "flash:300 write:200 write:300" << "saved" << false << false
                                                            << qint64(300);
        // A reset leaves every row unknown until read; the old value typed back is unsaved.
        QTest::newRow("reset, not read") << "flash:300 reset miss" << "unread" << false << true << qint64(300);
        QTest::newRow("reset, not read, old value typed") << "flash:300 reset miss write:300" << "marked" << true << true
                                                          << qint64(300);
        QTest::newRow("reset, read") << "flash:300 reset flash:100" << "saved" << false << false << qint64(100);
        // A discard shows the Flash value; a row never known in Flash is not read afterwards.
        QTest::newRow("edit, discard") << "flash:300 write:200 discard" << "saved" << false << false << qint64(300);
        QTest::newRow("edit, discard, read stopped") << "flash:300 write:200 discard miss" << "unread" << false << false
                                                     << qint64(300);
        QTest::newRow("unknown, written, discard") << "miss write:200 discard" << "unread" << false << true
                                                   << qint64(200);
        // An edit whose re-read failed may still sit in RAM: it is still asked about.
        QTest::newRow("edit, read of the cache missed") << "flash:300 write:200 miss" << "unread" << true << true
                                                        << qint64(200);
        QTest::newRow("edit, read of the cache") << "flash:300 write:200 ram:200" << "marked" << true << true
                                                 << qint64(200);
        QTest::newRow("cache changed by the sensor") << "flash:300 ram:250" << "marked" << true << true << qint64(250);
        // Saves: a row whose RAM value is known is in Flash; an edit not read back is unknown.
        QTest::newRow("edit, save") << "flash:300 write:200 save" << "saved" << false << false << qint64(200);
        QTest::newRow("edit missed, save") << "flash:300 write:200 miss save" << "unread" << false << true
                                           << qint64(200);
        QTest::newRow("discard stopped, save") << "flash:300 discard miss save" << "unread" << false << false
                                               << qint64(300);
        // A save without an answer: the edit may be in Flash, so the old value typed back is no
        // longer taken as saved.
        QTest::newRow("unanswered save, old value back") << "flash:300 write:200 save? write:300" << "marked" << true
                                                         << true << qint64(300);
        QTest::newRow("unanswered save of nothing") << "flash:300 save?" << "saved" << false << false << qint64(300);
        // A reset without an answer: maybe done, maybe not; an edit may still be in RAM.
        QTest::newRow("edit, unanswered reset") << "flash:300 write:200 reset?" << "unread" << true << true
                                                << qint64(200);
        QTest::newRow("unanswered reset, read") << "flash:300 reset? ram:100" << "marked" << true << true
                                                << qint64(100);
        QTest::newRow("restart, not read") << "flash:300 restart miss" << "unread" << false << true << qint64(300);
    }

    void scripts()
    {
        QFETCH(QString, steps);
        QFETCH(QString, look);
        QFETCH(bool, holdsUnsaved);
        QFETCH(bool, mayDiffer);
        QFETCH(qint64, shown);

        ParamFlashStates s;
        s.clear({{"a", 0}, {"b", 0}});
        s.readFromFlash("b", 100);
        for (const QString &step : steps.split(' '))
            apply(s, step);
        // Row b follows the sensor-wide steps only.
        const bool bUnknown = steps.contains("reset") || steps.contains("restart");
        if (!bUnknown)
            s.readFromFlash("b", s.row("b").shown);
        QCOMPARE(lookOf(s, "a"), look);
        QCOMPARE(s.holdsUnsaved("a"), holdsUnsaved);
        QCOMPARE(s.anyUnsaved(), holdsUnsaved);
        QCOMPARE(s.mayDifferFromFlash(), mayDiffer || bUnknown);
        QCOMPARE(s.row("a").shown, shown);
        QCOMPARE(s.unsavedValues().contains("a"), look == "marked");
    }

    void idleRowsClaimNothing()
    {
        ParamFlashStates s;
        s.clear({{"a", 7}});
        QCOMPARE(lookOf(s, "a"), QString("saved"));
        QVERIFY(!s.anyUnsaved());
        QVERIFY(s.mayDifferFromFlash());
        // A discard before any read: the row is not read, not shown as saved.
        QVERIFY(s.discarded().isEmpty());
        QCOMPARE(lookOf(s, "a"), QString("unread"));
    }
};

QTEST_MAIN(TestParamFlashStates)
#include "tst_ParamFlashStates.moc"
