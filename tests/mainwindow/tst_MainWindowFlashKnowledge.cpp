// What the parameter panel knows of the sensor's Flash, checked against the simulated sensor's
// RAM and Flash and driven as a user drives it: an edit where Flash is not known (a connect whose
// reads partly failed, a reset whose reads were stopped or lost) is unsaved, Download saves it and
// closing asks; 重载 never takes the cache for the Flash; and a discard whose answer was lost
// and whose re-read was stopped is never reported done.
#include "mainwindow/ParamPanelRig.h"

#include <QRegularExpression>

using namespace testkit;

class TestMainWindowFlashKnowledge : public QObject, private ParamPanelRig
{
    Q_OBJECT

    static int addr(const char *key) { return findParamDef(QString::fromLatin1(key))->addr; }

    QString tag() const
    {
        return QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z0-9]+"), "_");
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void editAfterPartlyFailedConnect_data()
    {
        QTest::addColumn<bool>("hystRead"); // whether 滞后 itself was read at the connect
        QTest::addColumn<QString>("then");  // close (answer 是) or 重载
        QTest::newRow("row read, close") << true << "close";
        QTest::newRow("row read, reload") << true << "reload";
        QTest::newRow("row not read, close") << false << "close";
        QTest::newRow("row not read, reload") << false << "reload";
    }

    // 滞后 is 0.300 mm in RAM and Flash; some reads of the connect fail; the user types 0.2.
    void editAfterPartlyFailedConnect()
    {
        QFETCH(bool, hystRead);
        QFETCH(QString, then);
        sim->update([](SimState &s) {
            s.setParamRaw(QStringLiteral("hyst"), 300);
            s.flash = s.ram;
        });
        QSet<int> lost{addr("far_thr"), addr("sample_idx"), addr("noise_k_idx")};
        if (!hystRead)
            lost << addr("hyst");
        openLosing(lost);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(isNamedUnread("hyst"), !hystRead);
        QCOMPARE(panelAgainstSensor(), QStringList());

        QVERIFY(typeAndWait("hyst", 200));
        QCOMPARE(sim->state().flashParamRaw("hyst"), 300);
        QVERIFY(isMarked("hyst"));
        QCOMPARE(downloadButton()->text(), QString("下载 ●"));
        QCOMPARE(panelAgainstSensor(), QStringList());
        saveShot(win.data(), QStringLiteral("flash_knowledge_%1_edited").arg(tag()));

        if (then == "close") {
            boxes->answers = {QMessageBox::Yes, QMessageBox::Ok};
            boxes->inspect = [this](QMessageBox *box) {
                saveShot(box, QStringLiteral("flash_knowledge_%1_box%2").arg(tag()).arg(boxes->count()));
            };
            win->close();
            QTRY_VERIFY(!win->isVisible());
            QVERIFY2(boxes->titles().contains(QStringLiteral("参数有未保存修改")), qPrintable(boxTexts().join('\n')));
            QCOMPARE(sim->state().flashParamRaw("hyst"), 200);
            return;
        }
        const int actionsBefore = sim->state().actions.size();
        boxes->answers = {QMessageBox::Yes};
        QVERIFY(press(QStringLiteral("重载")));
        // The discard went first: what is read afterwards is what Flash holds.
        QVERIFY(sim->state().actions.mid(actionsBefore).contains(0xA001));
        QCOMPARE(status(), QString("参数缓存区修改已丢弃，并已重新加载设备参数"));
        QVERIFY(shows(*findParamDef("hyst"), 300));
        QCOMPARE(unreadLabels(), QStringList());
        QVERIFY(!downloadButton()->isEnabled());
        QCOMPARE(panelAgainstSensor(), QStringList());
        // Every read answered: polling, off since the connect's failures, runs again.
        QTRY_COMPARE(runChip(), QString("● RUN"));
        QVERIFY(waitForPolls(2));
    }

    void oldValueTypedBackAfterReset_data()
    {
        QTest::addColumn<QString>("how");   // reads stopped at read 5, some lost, or all answered
        QTest::addColumn<QString>("after"); // close (answer 是) or 下载
        QTest::newRow("stopped, close") << "stop" << "close";
        QTest::newRow("stopped, download") << "stop" << "download";
        QTest::newRow("lossy, close") << "lossy" << "close";
        QTest::newRow("lossy, download") << "lossy" << "download";
        QTest::newRow("clean") << "clean" << "";
    }

    // Every parameter differs from its factory default, in RAM and Flash; 初始化 resets both.
    void oldValueTypedBackAfterReset()
    {
        QFETCH(QString, how);
        QFETCH(QString, after);
        sim->update([](SimState &s) {
            for (const SimParam &p : SimState::params())
                s.setParamRaw(p.key, otherValue(p));
            s.flash = s.ram;
        });
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        if (how == "lossy")
            loseReads({addr("hyst"), addr("zero_display")});
        boxes->answers = {QMessageBox::Yes};
        QTimer ticker;
        int pressed = 0;
        if (how == "stop")
            stopReadsAt(5, ticker, pressed);
        QVERIFY(press(QStringLiteral("初始化")));
        ticker.stop();
        loseNothing();
        QCOMPARE(pressed, how == "stop" ? 1 : 0);
        const SimState st = sim->state();
        for (const SimParam &p : SimState::params())
            QCOMPARE(st.flashParamRaw(p.key), p.defaultValue);
        QCOMPARE(panelAgainstSensor(), QStringList());
        if (how == "clean") {
            QCOMPARE(status(), QString("设备已恢复为出厂默认参数"));
            QCOMPARE(unreadLabels(), QStringList());
            QVERIFY(!downloadButton()->isEnabled());
            return;
        }
        QVERIFY(isNamedUnread("hyst"));
        QVERIFY(!downloadButton()->isEnabled());

        // The row's old value, typed back: RAM holds it, Flash holds the default.
        const qint64 old = otherValue(*SimState::param("hyst"));
        QVERIFY(typeAndWait("hyst", old));
        QVERIFY(isMarked("hyst"));
        QVERIFY(downloadButton()->isEnabled());
        QCOMPARE(panelAgainstSensor(), QStringList());
        saveShot(win.data(), QStringLiteral("flash_knowledge_%1_typed_back").arg(tag()));
        if (after == "close") {
            boxes->answers = {QMessageBox::Yes, QMessageBox::Ok};
            win->close();
            QTRY_VERIFY(!win->isVisible());
            QVERIFY(boxes->titles().contains(QStringLiteral("参数有未保存修改")));
        } else {
            boxes->answers = {QMessageBox::Ok};
            QVERIFY(press(QStringLiteral("下载")));
            QVERIFY(!isMarked("hyst"));
            QCOMPARE(panelAgainstSensor(), QStringList());
        }
        QCOMPARE(sim->state().flashParamRaw("hyst"), old);
    }

    void lostDiscardStoppedReRead_data()
    {
        QTest::addColumn<QString>("key"); // the edited row: read before the stop, or after it
        QTest::newRow("edit read back") << "near_thr";
        QTest::newRow("edit not read back") << "hyst";
    }

    // Closing with an edit, the user declines to save: the discard is carried out but its answer
    // is lost, and the user stops the re-read that follows. The window cannot tell that the edit
    // is gone: it says so, naming the rows not read, and calls nothing discarded.
    void lostDiscardStoppedReRead()
    {
        QFETCH(QString, key);
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        const qint64 edit = otherValue(*SimState::param(key)) + 1;
        QVERIFY(typeAndWait(key, edit));
        loseAlso([](const SimRequest &r) { return isAction(r, 0xA001); });
        boxes->answers = {QMessageBox::No, QMessageBox::Ok};
        QTimer ticker;
        int pressed = 0;
        stopReadsAt(5, ticker, pressed);
        win->close();
        ticker.stop();
        QCOMPARE(pressed, 1);
        QVERIFY(sim->state().actions.contains(0xA001));
        const QStringList texts = boxTexts();
        const QStringList failed = texts.filter(QStringLiteral("丢弃修改失败"));
        QVERIFY2(failed.size() == 1, qPrintable(texts.join('\n')));
        // Named: the rows whose values are not known, the edited one among them when not read.
        QVERIFY2(failed.first().contains(findParamDef("zero_display")->label), qPrintable(failed.first()));
        if (key == "hyst")
            QVERIFY2(failed.first().contains(findParamDef("hyst")->label), qPrintable(failed.first()));
        for (const QString &t : texts)
            QVERIFY2(!t.contains(QStringLiteral("修改已丢弃")), qPrintable(t));
    }

    // 初始化 whose answer never came, though the sensor reset RAM and Flash: no row is shown as
    // the sensor's, nothing calls it done; 重载 then discards and reads what Flash holds.
    void unansweredReset()
    {
        sim->update([](SimState &s) {
            for (const SimParam &p : SimState::params())
                s.setParamRaw(p.key, otherValue(p));
            s.flash = s.ram;
        });
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        loseAlso([](const SimRequest &r) { return isAction(r, 0x4000); });
        boxes->answers = {QMessageBox::Yes, QMessageBox::Ok};
        QVERIFY(press(QStringLiteral("初始化")));
        loseNothing();
        QCOMPARE(sim->state().flashParamRaw("hyst"), SimState::param("hyst")->defaultValue);
        QVERIFY2(boxes->titles().contains(QStringLiteral("初始化结果未知")), qPrintable(boxTexts().join('\n')));
        QStringList labels;
        for (const ParamDef &def : paramDefinitions())
            labels << def.label;
        QCOMPARE(unreadLabels(), labels);
        QVERIFY(!downloadButton()->isEnabled());
        QCOMPARE(panelAgainstSensor(), QStringList());
        saveShot(win.data(), QStringLiteral("flash_knowledge_unanswered_reset"));

        const int actionsBefore = sim->state().actions.size();
        boxes->answers = {QMessageBox::Yes};
        QVERIFY(press(QStringLiteral("重载")));
        QVERIFY(sim->state().actions.mid(actionsBefore).contains(0xA001));
        QCOMPARE(unreadLabels(), QStringList());
        QVERIFY(shows(*findParamDef("hyst"), SimState::param("hyst")->defaultValue));
        QVERIFY(!downloadButton()->isEnabled());
        QCOMPARE(panelAgainstSensor(), QStringList());
    }

    // A stopped 重载 names the rows it did not read on the status line; a poll that recovers
    // from a failure afterwards does not take that line's place.
    void stoppedReloadLineOutlivesRecoveredPoll()
    {
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(runChip(), QString("● RUN"));
        loseAlso([](const SimRequest &r) { return r.code == 0x41; });
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("串口已打开，但通信")), 15000);
        boxes->answers = {QMessageBox::Yes};
        QTimer ticker;
        int pressed = 0;
        stopReadsAt(5, ticker, pressed);
        QVERIFY(press(QStringLiteral("重载")));
        ticker.stop();
        QCOMPARE(pressed, 1);
        const QString line = status();
        QVERIFY2(line.startsWith(QStringLiteral("已停止重载：")), qPrintable(line));
        loseNothing();
        // The poll recovered: the run chip says so.
        QTRY_COMPARE_WITH_TIMEOUT(runChip(), QString("● RUN"), 15000);
        QCOMPARE(status(), line);
    }

    // The sensor's cache changed behind the panel's back (its keys, say): 重载 finds nothing to
    // discard, and what it reads is the cache, not what Flash holds.
    void reloadWithoutDiscardReadsTheCache()
    {
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        const qint64 flash = sim->state().flashParamRaw("hyst");
        sim->update([flash](SimState &s) { s.setParamRaw(QStringLiteral("hyst"), flash + 50); });
        const int actionsBefore = sim->state().actions.size();
        boxes->answers = {QMessageBox::Yes};
        QVERIFY(press(QStringLiteral("重载")));
        QCOMPARE(boxes->seen.last().text, QString("将重新从下位机读取参数，是否继续？"));
        QCOMPARE(sim->state().actions.size(), actionsBefore);
        QVERIFY(shows(*findParamDef("hyst"), flash + 50));
        QVERIFY(isMarked("hyst"));
        QCOMPARE(panelAgainstSensor(), QStringList());
    }

    // A 下载 whose answer never came, though the sensor saved: the edit may be in Flash, so the
    // old value typed back is not taken as saved.
    void unansweredSaveThenOldValueBack()
    {
        openLosing({});
        if (QTest::currentTestFailed())
            return;
        const qint64 old = sim->state().flashParamRaw("hyst");
        QVERIFY(typeAndWait("hyst", old + 100));
        loseAlso([](const SimRequest &r) { return isAction(r, 0xA000); });
        boxes->answers = {QMessageBox::Ok};
        QVERIFY(press(QStringLiteral("下载")));
        loseNothing();
        QVERIFY2(boxes->titles().contains(QStringLiteral("下载到Flash结果未知")), qPrintable(boxTexts().join('\n')));
        QCOMPARE(sim->state().flashParamRaw("hyst"), old + 100);
        QVERIFY(typeAndWait("hyst", old));
        QVERIFY(isMarked("hyst"));
        QCOMPARE(panelAgainstSensor(), QStringList());
        // 下载 again saves it.
        boxes->answers = {QMessageBox::Ok};
        QVERIFY(press(QStringLiteral("下载")));
        QCOMPARE(sim->state().flashParamRaw("hyst"), old);
        QVERIFY(!isMarked("hyst"));
    }
};

QTEST_MAIN(TestMainWindowFlashKnowledge)
#include "tst_MainWindowFlashKnowledge.moc"
