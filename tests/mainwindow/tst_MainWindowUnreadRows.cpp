// Reads of the whole panel that were stopped or failed (重载, 初始化, the close's save after them)
// on a line that loses replies: afterwards every row either shows the value the sensor holds or
// says it was not read, a row not read is no edit, and no text calls such a read done or the
// rows it did not read saved.
#include "mainwindow/DeviceWindowRig.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>

#include <memory>

using namespace testkit;

namespace {

// A value of each parameter that differs from its factory default, inside the editor's range.
qint64 otherValue(const SimParam &p)
{
    return p.defaultValue == p.max ? p.max - 1 : p.defaultValue + 1;
}

const char kUnread[] = "未读取";
const char kModified[] = "此项已改动";

} // namespace

class TestMainWindowUnreadRows : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    bool shows(const ParamDef &def, qint64 raw)
    {
        const QVariant value = def.toDisplayValue(raw);
        if (auto *combo = editor<QComboBox>(def.key))
            return combo->currentIndex() == value.toInt();
        if (auto *milli = editor<QDoubleSpinBox>(def.key))
            return qFuzzyCompare(milli->value() + 1.0, value.toDouble() + 1.0);
        if (auto *spin = editor<QSpinBox>(def.key))
            return spin->value() == value.toLongLong();
        return false;
    }

    QString runChipAtStop;

    QString runChip()
    {
        for (QLabel *l : win->findChildren<QLabel *>()) {
            if (l->text() == QStringLiteral("● RUN") || l->text() == QStringLiteral("● STOP"))
                return l->text();
        }
        return QString();
    }

    QString tipOf(const QString &key) { return editor<QWidget>(key)->toolTip(); }

    QStringList unreadLabels()
    {
        QStringList out;
        for (const ParamDef &def : paramDefinitions()) {
            if (tipOf(def.key).contains(QString::fromUtf8(kUnread)))
                out << def.label;
        }
        return out;
    }

    // Every row against the sensor: a row not named as not read shows the sensor's RAM value and,
    // with `flashToo`, is marked as an unsaved edit exactly when the sensor's Flash holds another
    // value. The Download button is lit exactly when a row is marked.
    QStringList rowsAgainstSensor(bool flashToo)
    {
        QStringList out;
        const SimState st = sim->state();
        bool anyMarked = false;
        for (const ParamDef &def : paramDefinitions()) {
            const QString tip = tipOf(def.key);
            const bool marked = tip.contains(QString::fromUtf8(kModified));
            anyMarked = anyMarked || marked;
            if (tip.contains(QString::fromUtf8(kUnread)))
                continue;
            if (!shows(def, st.paramRaw(def.key)))
                out << QStringLiteral("%1 shows no RAM value (RAM %2)").arg(def.key).arg(st.paramRaw(def.key));
            if (flashToo && marked != (st.paramRaw(def.key) != st.flashParamRaw(def.key)))
                out << QStringLiteral("%1 marked %2, RAM %3, Flash %4")
                           .arg(def.key)
                           .arg(marked)
                           .arg(st.paramRaw(def.key))
                           .arg(st.flashParamRaw(def.key));
        }
        if (downloadButton()->isEnabled() != anyMarked)
            out << QStringLiteral("下载 enabled %1 with a marked row %2").arg(downloadButton()->isEnabled()).arg(anyMarked);
        return out;
    }

    QPushButton *downloadButton()
    {
        QPushButton *b = buttonWithText(win.data(), "下载");
        return b ? b : buttonWithText(win.data(), "下载 ●");
    }

    // Texts that call the stopped or failed reads done, or call rows not read saved.
    QStringList falseClaims(const QStringList &texts, const QStringList &unread)
    {
        QStringList out;
        for (const QString &t : texts) {
            for (const char *done : {"设备已恢复为出厂默认参数", "已重新加载设备参数", "已重新从设备加载参数"}) {
                if (t.contains(QString::fromUtf8(done)))
                    out << t;
            }
            if (t.contains(QStringLiteral("已下载到"))) {
                for (const QString &label : unread) {
                    if (!t.contains(label))
                        out << QStringLiteral("%1 (names not %2)").arg(t, label);
                }
            }
        }
        return out;
    }

    QStringList boxTexts()
    {
        QStringList out;
        for (const BoxResponder::Seen &s : boxes->seen)
            out << s.title + QStringLiteral(" | ") + s.text;
        return out;
    }

    // Presses the status bar's stop button once the window's progress line says that read `n` of
    // its run is on the line: by the window's own state, not by time.
    void stopReadsAt(int n, QTimer &ticker, int &pressed)
    {
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this, n, &pressed] {
            auto *stop = win->findChild<QPushButton *>(QStringLiteral("cancelConnectButton"));
            if (!stop || !stop->isVisible() || !stop->isEnabled())
                return;
            if (!status().startsWith(QStringLiteral("正在读取设备参数 %1/").arg(n)))
                return;
            ++pressed;
            runChipAtStop = runChip();
            QTest::mouseClick(stop, Qt::LeftButton);
        });
        ticker.start();
    }

    void loseReadReplies(const QSet<int> &alwaysLost)
    {
        auto replies = std::make_shared<int>(0); // counted on the simulator's thread
        sim->update([replies, alwaysLost](SimState &s) {
            s.replyLost = [replies, alwaysLost](const SimRequest &r) {
                if (r.code != 0x03)
                    return false;
                const int reg = (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
                return alwaysLost.contains(reg) || (alwaysLost.isEmpty() && (*replies)++ % 2 == 1);
            };
        });
    }

    bool typeAndWait(const QString &key, const QString &text, qint64 raw)
    {
        typeInto(editor<QAbstractSpinBox>(key), text);
        return QTest::qWaitFor([&] { return sim->state().paramRaw(key) == raw; }, 10000);
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void stoppedOrFailedReadsLeaveRowsNamed_data()
    {
        QTest::addColumn<QString>("action"); // 重载 or 初始化
        QTest::addColumn<QString>("how");    // stop at read 5, or some reads never answered
        QTest::addColumn<QString>("after");  // what the user does next
        QTest::newRow("reload stopped, download") << "重载" << "stop" << "download";
        QTest::newRow("reload stopped, edit, close and save") << "重载" << "stop" << "close";
        QTest::newRow("init stopped, edit, download") << "初始化" << "stop" << "edit";
        QTest::newRow("init with failed reads") << "初始化" << "fail" << "none";
    }

    void stoppedOrFailedReadsLeaveRowsNamed()
    {
        QFETCH(QString, action);
        QFETCH(QString, how);
        QFETCH(QString, after);
        const bool reload = action == QStringLiteral("重载");
        // 重载: 滞后 is 0.300 mm in the sensor's RAM and Flash. 初始化: every parameter differs
        // from its factory default, in RAM and Flash alike.
        sim->update([reload](SimState &s) {
            if (reload) {
                s.setParamRaw(QStringLiteral("hyst"), 300);
            } else {
                for (const SimParam &p : SimState::params())
                    s.setParamRaw(p.key, otherValue(p));
            }
            s.flash = s.ram;
        });
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        QCOMPARE(rowsAgainstSensor(true), QStringList());
        if (reload) {
            // 滞后 0.2 mm in RAM, 0.3 mm in Flash: marked; 重载 discards it.
            QVERIFY(typeAndWait("hyst", "0.2", 200));
            QVERIFY(tipOf("hyst").contains(QString::fromUtf8(kModified)));
        }

        const int hystRegister = findParamDef("hyst")->addr;
        loseReadReplies(how == "stop" ? QSet<int>() : QSet<int>{8, hystRegister, 22});
        sim->clearRequests();
        const int actionsBefore = sim->state().actions.size();
        boxes->answers = {QMessageBox::Yes};
        QTimer ticker;
        int pressed = 0;
        if (how == "stop")
            stopReadsAt(5, ticker, pressed);
        buttonWithText(win.data(), action)->click();
        ticker.stop();
        QCOMPARE(pressed, how == "stop" ? 1 : 0);
        QCOMPARE(sim->state().actions.size(), actionsBefore + 1);
        QVERIFY2(!registersRead(*sim).contains(hystRegister) || how == "fail", "滞后 read before the stop");
        QVERIFY(sim->waitForInputHandled());
        QTest::qWait(100);

        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_");
        saveShot(win.data(), QStringLiteral("unread_rows_%1").arg(tag));
        QCOMPARE(rowsAgainstSensor(true), QStringList());
        // Polling was paused for the reads, and the run chip said so; it runs again afterwards.
        if (how == "stop")
            QCOMPARE(runChipAtStop, QString("● STOP"));
        QTRY_COMPARE(runChip(), QString("● RUN"));
        QStringList unread = unreadLabels();
        QVERIFY(unread.contains(findParamDef("hyst")->label));
        QVERIFY(!unread.contains(findParamDef("near_thr")->label));
        // The discarded edit is not shown, not even on a row not read.
        if (reload)
            QVERIFY(shows(*findParamDef("hyst"), 300));
        // No edit is left after a discard or a reset: nothing is marked, 下载 is not lit.
        QVERIFY(!downloadButton()->isEnabled());
        QStringList texts = boxTexts();
        texts << status();
        QCOMPARE(falseClaims(texts, unread), QStringList());

        if (after == "download" || after == "edit") {
            boxes->inspect = [tag](QMessageBox *box) { saveShot(box, QStringLiteral("unread_rows_%1_box").arg(tag)); };
            if (after == "edit") {
                // An edit of a row read, saved while other rows are not read: those are named.
                QVERIFY(typeAndWait("near_thr", "1.5", 1500));
                boxes->answers = {QMessageBox::Ok};
                QVERIFY(downloadButton()->isEnabled());
                QTest::mouseClick(downloadButton(), Qt::LeftButton);
                QCOMPARE(rowsAgainstSensor(true), QStringList());
                texts = boxTexts();
                texts << status();
                QCOMPARE(falseClaims(texts, unread), QStringList());
                // The box names the rows not read (the status line may since tell of a poll).
                QVERIFY(boxes->seen.last().text.contains(findParamDef("hyst")->label));
            }
            // An edit of a row not read (after a reset: the very value it still shows from before)
            // is written; the row holds it, unsaved until 下载.
            const qint64 hyst = reload ? 250 : otherValue(*SimState::param("hyst"));
            QVERIFY(typeAndWait("hyst", QString::number(hyst / 1000.0, 'f', 3), hyst));
            QVERIFY(!unreadLabels().contains(findParamDef("hyst")->label));
            QCOMPARE(rowsAgainstSensor(true), QStringList());
            unread = unreadLabels();
            boxes->answers = {QMessageBox::Ok};
            QVERIFY(downloadButton()->isEnabled());
            QTest::mouseClick(downloadButton(), Qt::LeftButton);
            QCOMPARE(sim->state().flashParamRaw("hyst"), hyst);
            QCOMPARE(rowsAgainstSensor(true), QStringList());
            texts = boxTexts();
            texts << status();
            QCOMPARE(falseClaims(texts, unread), QStringList());
        } else if (after == "close") {
            QVERIFY(typeAndWait("near_thr", "1.5", 1500));
            QCOMPARE(rowsAgainstSensor(true), QStringList());
            boxes->answers = {QMessageBox::Yes, QMessageBox::Ok};
            win->close();
            QTRY_VERIFY(!win->isVisible());
            QCOMPARE(sim->state().flashParamRaw("near_thr"), 1500);
            QCOMPARE(sim->state().flashParamRaw("hyst"), 300);
            texts = boxTexts();
            QVERIFY2(texts.filter(QStringLiteral("已下载到")).size() == 1, qPrintable(texts.join('\n')));
            QCOMPARE(falseClaims(texts, unread), QStringList());
        }
    }
};

QTEST_MAIN(TestMainWindowUnreadRows)
#include "tst_MainWindowUnreadRows.moc"
