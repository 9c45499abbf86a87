// Seeded runs of the parameter panel's steps as a user takes them (a connect that loses some
// reads, edits, 重载, 初始化 and 下载, reads lost or stopped at any point), held after every step
// against the simulated sensor's RAM and Flash: no row is shown as saved that Flash does not hold,
// every other row is marked or named as not read, and a value in RAM that Flash lacks keeps 下载
// lit (and so the close's question).
#include "mainwindow/ParamPanelRig.h"

#include <QRandomGenerator>

using namespace testkit;

class TestMainWindowFlashSteps : public QObject, private ParamPanelRig
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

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
        // The panel's read-back at the program's own reply limit and with one try: a lost reply
        // costs one reply wait, and a read that a loaded machine answers too late is one more
        // failed read, which the property must survive too. The connect keeps its roomy limits,
        // so that it fails exactly the reads lost.
        ConnectTuning tuning = connectTuning();
        tuning.readBackTimeoutMs = ConnectTuning().readBackTimeoutMs;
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

        for (int step = 0; step < 10; ++step) {
            const int pick = int(rng.bounded(10)); // edit 5, 重载 2, 初始化 2, 下载 1
            QString done;
            if (pick < 5) {
                // An edit, half the time of a spin box named as not read (what a user does next):
                // the value it shows confirmed, or the row's value in Flash, its default or
                // another value.
                QStringList unread;
                for (const SimParam &q : all) {
                    const QString k = QString::fromLatin1(q.key);
                    if (isNamedUnread(k) && editor<QAbstractSpinBox>(k))
                        unread << k;
                }
                const bool ofUnread = !unread.isEmpty() && rng.bounded(2);
                const QString key = ofUnread ? unread.at(int(rng.bounded(unread.size())))
                                             : QString::fromLatin1(all.at(int(rng.bounded(all.size()))).key);
                const SimParam &p = *SimState::param(key);
                const ParamDef &def = *findParamDef(key);
                const SimState st = sim->state();
                const qint64 choices[] = {st.flashParamRaw(def.key), p.defaultValue, otherValue(p)};
                const bool confirmShown = ofUnread && rng.bounded(2);
                const qint64 raw = choices[rng.bounded(3)];
                boxes->answers = {QMessageBox::Ok};
                if (auto *combo = editor<QComboBox>(def.key)) {
                    if (!combo->isEnabled())
                        continue;
                    combo->setCurrentIndex(def.toDisplayValue(raw).toInt());
                    done = QStringLiteral("edit %1 = %2").arg(key).arg(raw);
                } else {
                    auto *box = editor<QAbstractSpinBox>(def.key);
                    if (!box->isEnabled())
                        continue;
                    const QString text = confirmShown ? box->text().section(' ', 0, 0) : editorText(def, raw);
                    typeInto(box, text);
                    done = QStringLiteral("edit %1 = %2").arg(key, text);
                }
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
                loseNothing();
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

QTEST_MAIN(TestMainWindowFlashSteps)
#include "tst_MainWindowFlashSteps.moc"
