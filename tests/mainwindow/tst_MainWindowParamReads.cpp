// The 20 parameter reads on a line that loses every second reply: the window keeps turning while
// they run, shows which read it is at, and stops them when asked (the status bar's button, or
// closing the window); what a stopped read found later is not applied.
#include "mainwindow/DeviceWindowRig.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest/qtestspontaneevent.h>

#include <memory>

using namespace testkit;

namespace {

// A value of each parameter that differs from its factory default, inside its limits.
qint64 otherValue(const SimParam &p)
{
    return p.defaultValue == p.min ? p.min + 1 : p.min;
}

int registerOf(const SimRequest &r)
{
    return (quint8(r.bytes.at(2)) << 8) | quint8(r.bytes.at(3));
}

} // namespace

class TestMainWindowParamReads : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    // Whether the editor of `def` shows `raw`.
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

    // The registers of the parameters whose editor shows the value the sensor was given.
    QSet<int> showingNewValues()
    {
        QSet<int> out;
        for (const ParamDef &def : paramDefinitions()) {
            if (shows(def, otherValue(*SimState::param(def.key))))
                out << def.addr;
        }
        return out;
    }

    void giveSensorNewValues()
    {
        sim->update([](SimState &s) {
            for (const SimParam &p : SimState::params())
                s.setParamRaw(p.key, otherValue(p));
            s.flash = s.ram;
        });
    }

    // The registers of the parameters whose editor says it was not read.
    QSet<int> namedUnread()
    {
        QSet<int> out;
        for (const ParamDef &def : paramDefinitions()) {
            if (editor<QWidget>(def.key)->toolTip().contains(QStringLiteral("未读取")))
                out << def.addr;
        }
        return out;
    }

    // Every second reply to a parameter read is lost (the request is taken, the answer never
    // comes); with `failing` >= 0 every reply to that register is, so that its read fails.
    void loseEverySecondReadReply(int failing = -1)
    {
        auto replies = std::make_shared<int>(0); // counted on the simulator's thread
        sim->update([replies, failing](SimState &s) {
            s.replyLost = [replies, failing](const SimRequest &r) {
                return r.code == 0x03 && (registerOf(r) == failing || (*replies)++ % 2 == 1);
            };
        });
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void readsKeepTheWindowTurningAndStop_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QString>("how");
        QTest::newRow("connect, stop button") << "connect" << "button";
        QTest::newRow("reload, stop button") << "reload" << "button";
        // A read before the stop fails outright (as a loaded machine can make it on this line).
        QTest::newRow("reload, a read failed, stop button") << "reload, a read failed" << "button";
        QTest::newRow("reload, window closed") << "reload" << "close";
    }

    // While the reads run the window's event loop turns (a timer ticks between reads that are
    // done and reads still to come), the status line tells which read it is at and the button
    // that stops them is there. Once stopped, no other read starts, the read on the line when the
    // user acted is not applied, and the window is in the state the stop leaves: a stopped connect
    // closes the port, a stopped 重载 keeps what was read before the stop, a close closes. Every
    // row then shows the value read from the sensor or says it was not read.
    void readsKeepTheWindowTurningAndStop()
    {
        QFETCH(QString, during);
        QFETCH(QString, how);
        const bool connect = during == QLatin1String("connect");
        const int failing = during.endsWith(QLatin1String("failed")) ? paramDefinitions().at(1).addr : -1;
        if (connect) {
            loseEverySecondReadReply();
            if (how == QLatin1String("button"))
                giveSensorNewValues();
            win.reset(new MainWindow);
            win->show();
            QVERIFY(QTest::qWaitForWindowExposed(win.data()));
            win->onSerialPortComboChanged(sim->portPath());
        } else {
            OPEN_WINDOW();
            QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
            if (how == QLatin1String("button"))
                giveSensorNewValues();
            loseEverySecondReadReply(failing);
            sim->clearRequests();
            boxes->answers = {QMessageBox::Yes};
        }
        auto *stop = win->findChild<QPushButton *>(QStringLiteral("cancelConnectButton"));
        QVERIFY(stop);

        int turns = 0;
        bool stopped = false;
        QSet<int> readAtStop;
        QSet<int> shownAtStop;
        int inFlight = -1;
        QString lookAtStop;
        QString lookAfterStop;
        int nestedUnread = -1;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (stopped)
                return;
            const QSet<int> read = registersRead(*sim);
            if (read.isEmpty() || read.size() >= parameterRegisters().size())
                return;
            ++turns;
            if (turns < 3 || read.size() < 5 || (failing >= 0 && !read.contains(failing)))
                return;
            // Everything sent so far is taken in; the stop comes while a read is on the line (its
            // request seen, its value not shown yet).
            if (!sim->waitForInputHandled())
                return;
            const QVector<SimRequest> reads = sim->requests(SimMatch::user(0x03));
            const int last = registerOf(reads.last());
            const ParamDef *def = nullptr;
            for (const ParamDef &d : paramDefinitions())
                def = d.addr == last ? &d : def;
            if (!def || (how == QLatin1String("button") && shows(*def, otherValue(*SimState::param(def->key)))))
                return;
            stopped = true;
            readAtStop = registersRead(*sim);
            shownAtStop = showingNewValues();
            inFlight = last;
            lookAtStop = QStringLiteral("%1 %2 | %3").arg(stop->text()).arg(stop->isVisible()).arg(status().section(' ', 0, 0));
            saveShot(win.data(), QStringLiteral("mainwindow_param_reads_%1_%2").arg(during, how));
            // Another window's re-read asked meanwhile (the monitor window's timer) reads nothing.
            nestedUnread = monitorHostFor(win.data()).readAllParams(false, 250, 3).size();
            if (how == QLatin1String("button")) {
                QTest::mouseClick(stop, Qt::LeftButton);
            } else {
                QCloseEvent close;
                QSpontaneKeyEvent::setSpontaneous(&close);
                QApplication::sendEvent(win->windowHandle(), &close);
            }
            // The stop is taken at once and said; the window (a closing one too) waits for the read
            // on the line.
            lookAfterStop = QStringLiteral("%1 %2 %3 | %4")
                                .arg(stop->text())
                                .arg(stop->isEnabled())
                                .arg(win->isVisible())
                                .arg(status());
        });
        ticker.start();
        if (connect)
            win->openSerialPort();
        else
            buttonWithText(win.data(), "重载")->click();
        ticker.stop();

        QVERIFY2(stopped, qPrintable(QStringLiteral("turns while reading: %1").arg(turns)));
        QCOMPARE(lookAtStop, (connect ? QString("取消连接") : QString("停止读取")) + QString(" 1 | 正在读取设备参数"));
        QCOMPARE(lookAfterStop, connect ? QString("正在取消… 0 1 | 正在取消连接...") : QString("正在停止… 0 1 | 正在停止读取参数..."));
        QCOMPARE(nestedUnread, paramDefinitions().size());
        // No read starts after the stop: only the one on the line goes on (its retries).
        QVERIFY(sim->waitForInputHandled());
        QCOMPARE(registersRead(*sim), readAtStop);
        QTest::qWait(300);
        if (how == QLatin1String("close")) {
            QTRY_VERIFY(!win->isVisible());
            QVERIFY(lockFiles(home).isEmpty());
            return;
        }
        QVERIFY(!stop->isVisible());
        if (connect) {
            QCOMPARE(status(), QStringLiteral("已取消连接：%1").arg(sim->portPath()));
            QCOMPARE(chip(0)->text(), QString("● 未连接"));
            QVERIFY(lockFiles(home).isEmpty());
            // Nothing of the stopped connect stays in the panel.
            QCOMPARE(showingNewValues(), QSet<int>());
            QCOMPARE(boxes->count(), 0);
        } else {
            QVERIFY2(status().startsWith(QStringLiteral("已停止重载：")), qPrintable(status()));
            QCOMPARE(chip(0)->text(), QString("● 已连接"));
            const QSet<int> shown = showingNewValues();
            const QSet<int> unread = namedUnread();
            // Every row shows the value read from the sensor or says it was not read: the read on
            // the line when the user acted, those not sent and those that failed. What was shown
            // as read before the stop stays.
            QCOMPARE(shown + unread, parameterRegisters());
            QCOMPARE(shown & unread, QSet<int>());
            QVERIFY(unread.contains(inFlight));
            QVERIFY(unread.contains(parameterRegisters() - readAtStop));
            QVERIFY(shown.contains(shownAtStop));
            if (failing >= 0)
                QVERIFY(unread.contains(failing));
            QCOMPARE(status(), QStringLiteral("已停止重载：%1 项参数未重新读取（面板上标为「未读取」）").arg(unread.size()));
            QCOMPARE(boxes->titles(), QStringList{"确认重载参数"});
        }
        saveShot(win.data(), QStringLiteral("mainwindow_param_reads_%1_stopped").arg(during));
    }
};

QTEST_MAIN(TestMainWindowParamReads)
#include "tst_MainWindowParamReads.moc"
