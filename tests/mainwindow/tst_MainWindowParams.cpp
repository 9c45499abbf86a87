// The parameter panel against the simulated sensor: writes, Download, Reload, Init.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "app/StartUp.h"
#include "device/DebugPollThread.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QToolTip>


using namespace testkit;

namespace {
QWidget *visibleToolTip()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->inherits("QTipLabel") && w->isVisible())
            return w;
    }
    return nullptr;
}
} // namespace

class TestMainWindowParams : public QObject, private DeviceWindowRig
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void editWritesCacheAndDownloadSavesFlash_data()
    {
        QTest::addColumn<bool>("lateReply");
        QTest::newRow("replies in time") << false;
        // The write is sent again, as a loaded machine may make any reply: still one write.
        QTest::newRow("write reply late") << true;
    }

    void editWritesCacheAndDownloadSavesFlash()
    {
        QFETCH(bool, lateReply);
        OPEN_WINDOW();
        // Polling goes on between the steps, and a poll that a busy machine delays past its limit
        // reports on the same status line: each step's line is looked for among those painted.
        PaintLog lines;
        chip(4)->installEventFilter(&lines);
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        sim->clearRequests();
        if (lateReply)
            answerOnlyWhenAskedAgain(*sim, SimMatch::user(0x10));

        typeInto(near, "1.5");
        QTRY_VERIFY(logged(*sim, "01 10 00 00 00 02 04 00 00 05 DC F1 66"));
        QCOMPARE(distinctWrites(*sim), QStringList{"01 10 00 00 00 02 04 00 00 05 DC F1 66"});
        QCOMPARE(sim->state().paramRaw("near_thr"), 1500);
        QCOMPARE(near->text(), QString("1.500 mm"));
        QVERIFY(near->styleSheet().contains("#e07b00"));
        QPushButton *download = buttonWithText(win.data(), "下载 ●");
        QVERIFY(download && download->isEnabled());
        QVERIFY2(!lines.painted.filter(QRegularExpression("^参数已更新：近端阈值")).isEmpty(),
                 qPrintable(lines.painted.join(" | ")));
        // The long status line leaves the chips their full width.
        for (int i = 0; i < 4; ++i)
            QTRY_VERIFY2(chip(i)->width() >= chip(i)->sizeHint().width(),
                         qPrintable(QString("%1: %2 < %3").arg(chip(i)->text()).arg(chip(i)->width()).arg(chip(i)->sizeHint().width())));
        saveShot(win.data(), "mainwindow_unsaved_parameter");

        // The same value again sends nothing.
        sim->clearRequests();
        typeInto(near, "1.5");
        QTest::qWait(100);
        QCOMPARE(writeCount(*sim), 0);

        lines.painted.clear();
        download->click();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("下载到Flash完成"));
        QVERIFY(logged(*sim, "01 42 A0 00 00 00 5B C5"));
        QCOMPARE(sim->state().flashParamRaw("near_thr"), 1500);
        QCOMPARE(download->text(), QString("下载"));
        QVERIFY(!download->isEnabled());
        QCOMPARE(near->styleSheet(), QString());
        QVERIFY2(lines.painted.contains("参数缓存区内容已下载到Flash"), qPrintable(lines.painted.join(" | ")));
        saveShot(win.data(), "mainwindow_after_download");
    }

    void writingTheOldValueBackClearsTheMarker()
    {
        OPEN_WINDOW();
        auto *hold = editor<NoWheelSpinBox>("hold_cycles");
        typeInto(hold, "77");
        QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 77);
        QVERIFY(buttonWithText(win.data(), "下载 ●"));
        typeInto(hold, "0");
        QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 0);
        QVERIFY(buttonWithText(win.data(), "下载"));
        QCOMPARE(hold->styleSheet(), QString());
    }

    void editorInput_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addColumn<qint64>("raw");
        QTest::newRow("milli value out of range") << "zero_display" << "20" << "超出范围，允许范围：-14.767 ~ 14.767" << 0LL;
        QTest::newRow("integer out of range") << "noise_k_idx" << "13" << "超出范围，允许范围：2 ~ 12" << 6LL;
        QTest::newRow("empty text") << "hold_cycles" << "" << "非法输入" << 0LL;
        QTest::newRow("negative integer") << "hold_cycles" << "-5" << "非法输入" << 0LL;
        QTest::newRow("not a number") << "far_thr" << "abc" << "非法输入" << 15000LL;
        QTest::newRow("comma grouping") << "far_thr" << "1,000" << "" << 1000000LL;
        QTest::newRow("plain integer") << "hold_cycles" << "9999" << "" << 9999LL;
    }

    void editorInput()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(QString, refusal);
        QFETCH(qint64, raw);
        OPEN_WINDOW();
        // A refused text sends nothing, and polling goes on meanwhile. On a busy machine a poll may
        // fail and put its own report in the status line before the test looks: the line checked
        // here is the refusal's, so polling is stopped (and its last reports delivered) first.
        auto *poller = win->findChild<DebugPollThread *>();
        QVERIFY(poller);
        poller->setEnabled(false);
        QCoreApplication::sendPostedEvents();
        sim->clearRequests();
        const QString label = byAccessibleName<QLabel>(win.data(), key + "_label")->text();

        forceText(editor<QAbstractSpinBox>(key), text);
        if (refusal.isEmpty()) {
            QTRY_COMPARE(sim->state().paramRaw(key), raw);
            QCOMPARE(boxes->count(), 0);
            return;
        }
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("参数修改失败"));
        QCOMPARE(boxes->seen[0].text, QString("“%1”修改失败。\n\n%2").arg(label, refusal));
        QCOMPARE(status(), QString("参数更新失败：%1").arg(label));
        QCOMPARE(writeCount(*sim), 0);
        QCOMPARE(sim->state().paramRaw(key), raw);
    }

    // A device value outside the table's range is shown clamped to the bound, with a red marker.
    // Focus passing through writes nothing, but the bound typed and confirmed is written: it is no
    // value of the device's.
    void confirmedBoundReplacesAClampedDeviceValue_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("deviceRaw");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("written");
        QTest::newRow("integer above its range") << "input_filter_ms" << 257LL << "256" << 256LL;
        QTest::newRow("milli value below its range") << "zero_display" << -20000LL << "-14.767" << -14767LL;
    }

    void confirmedBoundReplacesAClampedDeviceValue()
    {
        QFETCH(QString, key);
        QFETCH(qint64, deviceRaw);
        QFETCH(QString, typed);
        QFETCH(qint64, written);
        sim->update([&](SimState &s) {
            s.setParamRaw(key, deviceRaw);
            s.flash = s.ram;
        });
        OPEN_WINDOW();
        sim->clearRequests();
        auto *box = editor<QAbstractSpinBox>(key);
        const QString shown = box->text();
        QVERIFY(box->styleSheet().contains("#c42b1c"));

        typeInto(box, typed);
        QTRY_COMPARE(sim->state().paramRaw(key), written);
        QCOMPARE(distinctWrites(*sim).size(), 1);
        QCOMPARE(box->text(), shown);
        QVERIFY(!box->styleSheet().contains("#c42b1c"));
        QVERIFY(win->needsSaveBeforeClose());
        QCOMPARE(boxes->count(), 0);
    }

    // The editors' markers colour the editors only: their tooltips keep the program's dark look.
    void markerTooltipsKeepTheProgramsLook()
    {
        applyLook(*qApp); // the start-up's tooltip palette and rule
        const auto restore = qScopeGuard([] { applyAppLook(); });
        sim->update([](SimState &s) {
            s.setParamRaw("hold_cycles", 12000);
            s.flash = s.ram;
        });
        OPEN_WINDOW();
        typeInto(editor<QAbstractSpinBox>("near_thr"), "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        editor<QWidget>("far_thr")->setFocus();

        for (const char *key : {"hold_cycles", "near_thr"}) {
            auto *box = editor<QAbstractSpinBox>(key);
            QVERIFY(!box->toolTip().isEmpty());
            QToolTip::showText(box->mapToGlobal(box->rect().center()), box->toolTip(), box);
            QWidget *tip = nullptr;
            QTRY_VERIFY((tip = visibleToolTip()) != nullptr);
            const QImage image = tip->grab().toImage();
            saveShot(tip, QString("mainwindow_marker_tooltip_%1").arg(key));
            // Inside the border, in the padding: the tooltip's own background.
            const QColor background = image.pixelColor(3, 3);
            QVERIFY2(background == QColor("#16181c"), qPrintable(QString("%1: %2").arg(key, background.name())));
            QToolTip::hideText();
            QTRY_VERIFY(!visibleToolTip());
        }
    }

    // Destroying the window takes the focus from an editor in the middle of an edit: the edit it
    // finishes reaches no part of the window any more (the window's members are gone by then).
    void destroyingTheWindowDuringAnEditReachesNoWindowPart()
    {
        OPEN_WINDOW();
        QApplication::setActiveWindow(win.data());
        QVERIFY(QTest::qWaitForWindowActive(win.data()));
        auto *hold = editor<QAbstractSpinBox>("hold_cycles");
        QObject *window = win.data();
        bool finished = false;
        bool windowListening = false;
        connect(hold, &QAbstractSpinBox::editingFinished, [&] {
            finished = true;
            windowListening = QObject::disconnect(hold, nullptr, window, nullptr);
        });
        hold->setFocus();
        QTRY_VERIFY(hold->hasFocus());
        hold->selectAll();
        QTest::keyClicks(hold->findChild<QLineEdit *>(), "77");
        sim->clearRequests();
        win.reset();
        QVERIFY(finished); // the edit did finish, in the window's destruction
        QVERIFY(!windowListening);
        QCOMPARE(writeCount(*sim), 0);
        QCOMPARE(sim->state().paramRaw("hold_cycles"), 0);
    }

    void decimalCommaLocaleStillReadsDot()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        openWindow();
        QLocale::setDefault(QLocale::c());
        if (QTest::currentTestFailed())
            return;
        typeInto(editor<NoWheelDoubleSpinBox>("near_thr"), "1.5");
        QTRY_VERIFY(logged(*sim, "01 10 00 00 00 02 04 00 00 05 DC F1 66"));
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("1.500 mm"));
    }

    void comboEditWritesOneRegister()
    {
        OPEN_WINDOW();
        sim->clearRequests();
        editor<NoWheelComboBox>("sensitivity_idx")->setCurrentIndex(5);
        QTRY_COMPARE(sim->state().paramRaw("sensitivity_idx"), 6);
        const QStringList writes = distinctWrites(*sim);
        QCOMPARE(writes.size(), 1);
        QVERIFY2(writes.first().startsWith("01 06 00 10 00 06 "), qPrintable(writes.first()));
    }

    void reload_data()
    {
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("lateDiscard");
        QTest::newRow("unsaved, confirmed") << true << true << false;
        // Asked again, as a loaded machine may make any reply: still one discard.
        QTest::newRow("unsaved, discard reply late") << true << true << true;
        QTest::newRow("nothing unsaved") << false << true << false;
        QTest::newRow("declined") << true << false << false;
    }

    void reload()
    {
        QFETCH(bool, unsaved);
        QFETCH(bool, confirm);
        QFETCH(bool, lateDiscard);
        OPEN_WINDOW();
        if (unsaved) {
            typeInto(editor<NoWheelSpinBox>("hold_cycles"), "77");
            QTRY_COMPARE(sim->state().paramRaw("hold_cycles"), 77);
        }
        sim->clearRequests();
        if (lateDiscard)
            answerOnlyWhenAskedAgain(*sim, SimMatch::user(0x42, 0xA001));
        boxes->answers = {confirm ? QMessageBox::Yes : QMessageBox::No};
        buttonWithText(win.data(), "重载")->click();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen[0].title, QString("确认重载参数"));
        QCOMPARE(boxes->seen[0].text, unsaved ? QString("将丢弃参数缓存区当前未固化的修改，并重新从下位机读取参数，是否继续？")
                                             : QString("将重新从下位机读取参数，是否继续？"));
        if (!confirm) {
            QTest::qWait(100);
            QCOMPARE(countOf(*sim, 0x03) + countOf(*sim, 0x42), 0);
            return;
        }
        QTRY_COMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(distinctRequests(*sim, SimMatch::user(0x42, 0xA001)).size(), unsaved ? 1 : 0);
        QCOMPARE(sim->state().paramRaw("hold_cycles"), 0); // the sensor's cache holds its Flash again
        QTRY_COMPARE(status(), unsaved ? QString("参数缓存区修改已丢弃，并已重新加载设备参数")
                                       : QString("已重新从设备加载参数"));
        QCOMPARE(editor<QAbstractSpinBox>("hold_cycles")->text(), QString("0"));
        QVERIFY(buttonWithText(win.data(), "下载"));
    }

    void factoryReset_data()
    {
        QTest::addColumn<bool>("lateReply");
        QTest::newRow("replies in time") << false;
        // Asked again, as a loaded machine may make any reply: still one reset.
        QTest::newRow("reset reply late") << true;
    }

    void factoryReset()
    {
        QFETCH(bool, lateReply);
        sim->update([](SimState &s) {
            s.setParamRaw("near_thr", 2500);
            s.flash = s.ram;
        });
        OPEN_WINDOW();
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("2.500 mm"));
        sim->clearRequests();
        if (lateReply)
            answerOnlyWhenAskedAgain(*sim, SimMatch::user(0x42, 0x4000));
        boxes->answers = {QMessageBox::Yes};
        buttonWithText(win.data(), "初始化")->click();
        QTRY_COMPARE(status(), QString("设备已恢复为出厂默认参数"));
        QCOMPARE(boxes->seen[0].title, QString("确认初始化"));
        QCOMPARE(boxes->seen[0].text, QString("初始化会将设备参数恢复为出厂默认值，是否继续？"));
        QCOMPARE(distinctRequests(*sim, SimMatch::user(0x42, 0x4000)).size(), 1);
        QCOMPARE(sim->state().paramRaw("near_thr"), 5000);
        QCOMPARE(registersRead(*sim), parameterRegisters());
        QCOMPARE(editor<QAbstractSpinBox>("near_thr")->text(), QString("5.000 mm"));
        // The defaults are the new baseline: nothing is marked unsaved.
        QVERIFY(buttonWithText(win.data(), "下载"));
    }
};

QTEST_MAIN(TestMainWindowParams)
#include "tst_MainWindowParams.moc"
