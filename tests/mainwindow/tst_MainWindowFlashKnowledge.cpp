// What the parameter panel knows of the sensor's Flash, checked against the simulated sensor's
// RAM and Flash and driven as a user drives it: an edit where Flash is not known (a connect whose
// reads partly failed, a reset whose reads were stopped or lost) is unsaved, Download saves it and
// closing asks; 重载 never takes the cache for the Flash; a discard whose answer was lost and
// whose re-read was stopped is never reported done; and a seeded run of panel steps never shows
// a row as saved that Flash does not hold.
#include "mainwindow/ParamPanelRig.h"

#include <QRandomGenerator>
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

    // Opens the window on a line that loses the replies to these reads; the connect's warning box
    // is answered. The line is whole again afterwards.
    void openLosing(const QSet<int> &registers)
    {
        loseReads(registers);
        if (registers.isEmpty()) {
            openWindow();
            QTRY_COMPARE_WITH_TIMEOUT(chip(3)->text(), QString("LUT: OK"), 15000);
        } else {
            openWindow(QStringLiteral("串口已打开，但部分参数读取失败"));
            QTRY_VERIFY(boxes->titles().contains(QStringLiteral("初始通信失败")));
        }
        loseReads({});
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
        loseReads({});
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
        sim->update([](SimState &s) {
            s.replyLost = [](const SimRequest &r) {
                return r.code == 0x42 && r.bytes.mid(2, 2) == QByteArray::fromHex("A001");
            };
        });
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

    void panelStepsNeverCallUnsavedSaved_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed = 1; seed <= 6; ++seed)
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }

    // Seeded runs of the panel's steps on a line that loses some reads; after every step the panel
    // is held against the sensor's RAM and Flash, and at the end the close leaves RAM equal to
    // Flash (saved or discarded, never left to the next power-off).
    void panelStepsNeverCallUnsavedSaved()
    {
        QFETCH(quint32, seed);
        // One try per read of the panel's read-back: a lost reply costs one reply wait, and a read
        // that a loaded machine answers too late is one more failed read, which the property must
        // survive too. The connect keeps its tries, so that it fails exactly the reads lost.
        ConnectTuning tuning = connectTuning();
        tuning.readBackRetries = 1;
        setConnectTuningForTesting(tuning);

        QRandomGenerator rng(seed);
        const QVector<SimParam> &all = SimState::params();
        auto someRegisters = [&](int most) {
            QSet<int> out;
            const int n = int(rng.bounded(most + 1));
            for (int i = 0; i < n; ++i)
                out << all.at(int(rng.bounded(all.size()))).addr;
            return out;
        };
        sim->update([&](SimState &s) {
            for (const SimParam &p : all) {
                if (rng.bounded(2))
                    s.setParamRaw(p.key, otherValue(p));
            }
            s.flash = s.ram;
        });
        const QSet<int> connectLost = someRegisters(3);
        openLosing(connectLost);
        if (QTest::currentTestFailed())
            return;
        QStringList history{QStringLiteral("connect losing %1 reads").arg(connectLost.size())};
        auto check = [&] {
            if (!sim->waitForInputHandled())
                return QStringList{QStringLiteral("simulator did not catch up")};
            return panelAgainstSensor();
        };
        QCOMPARE(check(), QStringList());

        for (int step = 0; step < 8; ++step) {
            const int pick = int(rng.bounded(10));
            QString done;
            if (pick < 5) {
                // An edit: the row's value in Flash, its default, or another value.
                const SimParam &p = all.at(int(rng.bounded(all.size())));
                const ParamDef &def = *findParamDef(QString::fromLatin1(p.key));
                const SimState st = sim->state();
                const qint64 choices[] = {st.flashParamRaw(def.key), p.defaultValue, otherValue(p)};
                const qint64 raw = choices[rng.bounded(3)];
                boxes->answers = {QMessageBox::Ok};
                if (auto *combo = editor<QComboBox>(def.key)) {
                    if (!combo->isEnabled())
                        continue;
                    combo->setCurrentIndex(def.toDisplayValue(raw).toInt());
                } else {
                    auto *box = editor<QAbstractSpinBox>(def.key);
                    if (!box->isEnabled())
                        continue;
                    typeInto(box, editorText(def, raw));
                }
                done = QStringLiteral("edit %1 = %2").arg(def.key).arg(raw);
            } else if (pick < 9) {
                const QString action = pick < 7 ? QStringLiteral("重载") : QStringLiteral("初始化");
                const int stopAt = rng.bounded(2) ? int(rng.bounded(1, 21)) : 0;
                const QSet<int> lost = someRegisters(2);
                loseReads(lost);
                boxes->answers = {QMessageBox::Yes};
                boxes->fallback = QMessageBox::Ok;
                QTimer ticker;
                int pressed = 0;
                if (stopAt > 0)
                    stopReadsAt(stopAt, ticker, pressed);
                const bool pressedIt = press(action);
                ticker.stop();
                loseReads({});
                if (!pressedIt)
                    continue;
                done = QStringLiteral("%1 losing %2 reads, stop at %3 (%4)")
                           .arg(action)
                           .arg(lost.size())
                           .arg(stopAt)
                           .arg(pressed ? "stopped" : "not stopped");
            } else {
                boxes->answers = {QMessageBox::Ok};
                if (!press(QStringLiteral("下载")))
                    continue;
                done = QStringLiteral("下载");
            }
            history << done;
            const QStringList wrong = check();
            QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("seed %1 after:\n  %2\n%3")
                                                     .arg(seed)
                                                     .arg(history.join(QStringLiteral("\n  ")), wrong.join('\n'))));
        }

        // Closing: 是 saves, 否 discards; either way the sensor's RAM and Flash agree afterwards.
        const bool save = rng.bounded(2);
        boxes->answers = {save ? QMessageBox::Yes : QMessageBox::No};
        boxes->fallback = QMessageBox::Ok;
        win->close();
        QTRY_VERIFY(!win->isVisible());
        const SimState st = sim->state();
        for (const SimParam &p : all)
            QVERIFY2(st.paramRaw(p.key) == st.flashParamRaw(p.key),
                     qPrintable(QStringLiteral("seed %1, %2 after closing (%3): RAM %4, Flash %5\n  %6")
                                    .arg(seed)
                                    .arg(p.key, save ? "save" : "discard")
                                    .arg(st.paramRaw(p.key))
                                    .arg(st.flashParamRaw(p.key))
                                    .arg(history.join(QStringLiteral("\n  ")))));
    }
};

QTEST_MAIN(TestMainWindowFlashKnowledge)
#include "tst_MainWindowFlashKnowledge.moc"
