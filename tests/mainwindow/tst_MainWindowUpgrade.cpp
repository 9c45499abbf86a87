// LUT upgrades and LUT read-back started from the main window against the simulated sensor, the
// refusals before any upgrade starts, the About box and the clean-up of finished workers.
#include "mainwindow/UpgradeWindowRig.h"
#include "mainwindow/WorkerLifetime.h"

#include "capture/DataCaptureDialog.h"
#include "capture/MonitorWindow.h"
#include "common/AppPaths.h"
#include "common/Crc16.h"
#include "device/IntelHexReader.h"

#include <QSemaphore>

using namespace testkit;

namespace {

// A thread that runs until the test lets it end: it outlives any wait of the worker clean-up.
class GatedThread : public QThread
{
public:
    QSemaphore gate;

protected:
    void run() override { gate.acquire(); }
};

} // namespace

class TestMainWindowUpgrade : public QObject, private UpgradeWindowRig
{
    Q_OBJECT

    QString runChip()
    {
        for (QLabel *label : win->findChild<QWidget *>("mainRightPanel")->findChildren<QLabel *>()) {
            if (label->text().startsWith(QStringLiteral("● ")))
                return label->text();
        }
        return QString();
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownUpgradeCase(); }

    void nothingStartsWithoutPortOrFile_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("lut");
        QTest::addColumn<QString>("path"); // "<dir>": the folder of the test files
        QTest::addColumn<QString>("text");
        QTest::newRow("firmware, port closed") << false << false << "fw.hex" << "请先打开串口。";
        QTest::newRow("LUT, port closed") << false << true << "lut.hex" << "请先打开串口。";
        QTest::newRow("firmware, empty path") << true << false << "" << "请先选择有效的固件文件。";
        QTest::newRow("firmware, a folder") << true << false << "<dir>" << "请先选择有效的固件文件。";
        QTest::newRow("firmware, missing file") << true << false << "none.hex" << "请先选择有效的固件文件。";
        QTest::newRow("LUT, missing file") << true << true << "none.hex" << "请先选择有效的 LUT 文件。";
        QTest::newRow("LUT, a folder") << true << true << "<dir>" << "请先选择有效的 LUT 文件。";
    }

    void nothingStartsWithoutPortOrFile()
    {
        QFETCH(bool, open);
        QFETCH(bool, lut);
        QFETCH(QString, path);
        QFETCH(QString, text);
        if (open) {
            OPEN_WINDOW();
        } else {
            win.reset(new MainWindow);
            win->show();
        }
        const QString full = path.isEmpty() ? QString() : path == "<dir>" ? files.path() : files.filePath(path);
        sim->clearRequests();
        if (!open) // no dialog opens: the box comes at once
            action(lut ? QStringLiteral("LUT 参数...") : QStringLiteral("固件升级..."))->trigger();
        else if (lut)
            useLutDialog(QStringLiteral("更新"), full);
        else
            upgradeFirmwareFrom(full);

        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("无法升级"));
        QCOMPARE(boxes->seen.at(0).text, text);
        QCOMPARE(boxes->seen.at(0).icon, QMessageBox::Warning);
        QVERIFY(!progressWindow<UpgradeProgressDialog>());
        QVERIFY(win->centralWidget()->isEnabled());
        QVERIFY(sim->requests(SimMatch::loader(-1)).isEmpty());
        QCOMPARE(sim->state().firmwareWrites + sim->state().lutWrites, 0);
    }

    void lutUpgradeSucceeds()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        useLutDialog(QStringLiteral("更新"), lutPath);
        QVERIFY(!win->centralWidget()->isEnabled()); // busy while the worker runs
        QVERIFY(progressWindow<UpgradeProgressDialog>());
        // The window manager keeps it with the main window, which it blocks.
        QCOMPARE(progressWindow<UpgradeProgressDialog>()->windowHandle()->transientParent(), win->windowHandle());
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级完成"), 120000);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #107c10; font-weight: 600;"));
        QVERIFY(win->centralWidget()->isEnabled());
        const SimState after = sim->state();
        QCOMPARE(after.lutWrites, 2);
        QVERIFY(after.lut[0] == kLutSeg1);
        QVERIFY(after.lut[1] == kLutSeg2);
        QCOMPARE(after.firmwareWrites, 0);
        QVERIFY(waitForPolls(3)); // polling is back
        QCOMPARE(chip(2)->text(), QString("机型：ZOR-S30  User：1.2  Loader：1.5"));
        saveShot(progressWindow<UpgradeProgressDialog>(), "mainwindow_lut_upgrade_done");
        QCOMPARE(boxes->count(), 0);
    }

    void lutChipTellsTheTableNow_data()
    {
        QTest::addColumn<QByteArray>("record"); // empty: no answer
        QTest::addColumn<QString>("chipAfter");
        QTest::addColumn<QString>("tipStart");
        QTest::newRow("new table erased") << healthRecord(0x87654321u, 100, -1, -1, 0x03) << "LUT: 异常" << "key=0x87654321";
        QTest::newRow("record unreadable") << QByteArray() << "LUT: --" << "启动校验跳过: ";
    }

    // After a LUT upgrade the chip tells the new table, checked as at a connect (with its one
    // warning box), not the one the sensor held before; while the upgrade runs it claims nothing.
    void lutChipTellsTheTableNow()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, chipAfter);
        QFETCH(QString, tipStart);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        if (record.isEmpty())
            sim->setHandler(SimMatch::user(0x52), [](const SimRequest &, SimState &) { return SimReply::none(); });
        else
            serveLutHealth(*sim, record);
        useLutDialog(QStringLiteral("更新"), lutPath);
        QCOMPARE(chip(3)->text(), QString("LUT: --"));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级完成"), 120000);
        // The check's own word is its tooltip ("LUT: --" reads the same while it runs).
        QTRY_VERIFY2_WITH_TIMEOUT(chip(3)->toolTip().startsWith(tipStart), qPrintable(chip(3)->toolTip()), 20000);
        QCOMPARE(chip(3)->text(), chipAfter);
        QCOMPARE(boxes->titles(), record.isEmpty() ? QStringList() : QStringList{"设备 LUT 异常"});
        saveShot(win.data(), QStringLiteral("mainwindow_lut_chip_after_upgrade_%1").arg(chipAfter == "LUT: --" ? "unread" : "bad"));
    }

    // The plot's run chip tells whether this window polls: STOP while anything else has the port
    // (a worker, the monitor window, the capture dialog), RUN again once it is given back.
    void runChipTellsWhetherTheWindowPolls_data()
    {
        QTest::addColumn<QString>("borrower");
        QTest::newRow("LUT upgrade") << "LUT upgrade";
        QTest::newRow("LUT read-back") << "LUT read-back";
        QTest::newRow("monitor window") << "monitor window";
        QTest::newRow("capture dialog") << "capture dialog";
    }

    void runChipTellsWhetherTheWindowPolls()
    {
        QFETCH(QString, borrower);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        QVERIFY(waitForPolls(2));
        QCOMPARE(runChip(), QString("● RUN"));
        sim->setHandler(SimMatch::user(0x52), {}); // the whole LUT from the simulator's tables
        // A read-back ends as soon as the table's last segment is whole: its first segment's reply
        // is held until the program asks for that segment again (once its own wait for the reply
        // has run out), so that the read-back lends the port for a while.
        SimFault heldSegment = SimFault::make(SimFaultKind::Held, SimMatch::user(0x52));
        heldSegment.releaseOn = SimMatch::user(0x52);
        if (borrower == "LUT read-back") {
            sim->addFault(heldSegment);
            QVERIFY(sim->waitForInputHandled());
            sim->clearRequests(); // the connect's LUT health read among them
        }

        if (borrower == "LUT upgrade")
            useLutDialog(QStringLiteral("更新"), lutPath);
        else if (borrower == "LUT read-back")
            useLutDialog(QStringLiteral("读取"));
        else if (borrower == "monitor window")
            action(QStringLiteral("监控窗口..."))->trigger();
        else
            action(QStringLiteral("数据采集..."))->trigger();
        QCOMPARE(runChip(), QString("● STOP"));
        // The read-back ends by itself: no poll came while it held the port (told by the log below).
        if (borrower != "LUT read-back") {
            QVERIFY(pollsStayOff());
            QCOMPARE(runChip(), QString("● STOP"));
        }
        saveShot(win.data(), QString("mainwindow_run_chip_%1").arg(QTest::currentDataTag()).replace(' ', '_'));

        if (borrower == "LUT upgrade") {
            QTRY_COMPARE_WITH_TIMEOUT(status(), QString("升级完成"), 120000);
        } else if (borrower == "LUT read-back") {
            QTRY_VERIFY_WITH_TIMEOUT(status().startsWith("LUT 读取完成：") || status().startsWith("LUT 读取失败："), 120000);
            QVERIFY2(status().startsWith("LUT 读取完成："), qPrintable(status()));
            QFile::remove(status().mid(QStringLiteral("LUT 读取完成：").size()));
            // From the first segment request to the last, and on until the last reply was taken
            // (the program asks nothing between), no poll.
            QVERIFY(sim->waitForInputHandled());
            const QVector<SimRequest> log = sim->requests();
            int first = -1, last = -1;
            for (int i = 0; i < log.size(); ++i) {
                if (SimMatch::user(0x52).matches(log[i])) {
                    first = first < 0 ? i : first;
                    last = i;
                }
            }
            QVERIFY(first >= 0);
            for (int i = first; i <= last; ++i)
                QVERIFY2(!SimMatch::user(0x41).matches(log[i]), qPrintable(QString::number(i)));
        } else if (borrower == "monitor window") {
            QPointer<QWidget> monitor = win->findChild<MonitorWindow *>();
            monitor->close();
            QTRY_VERIFY(monitor.isNull());
        } else {
            win->findChild<DataCaptureDialog *>()->reject();
        }
        QVERIFY(waitForPolls(2));
        QTRY_COMPARE(runChip(), QString("● RUN"));
        QCOMPARE(boxes->count(), 0);
    }

    void lutReadBack_data()
    {
        QTest::addColumn<bool>("deviceAnswers");
        QTest::newRow("success") << true;
        QTest::newRow("sensor does not answer") << false;
    }

    void lutReadBack()
    {
        QFETCH(bool, deviceAnswers);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        // The whole LUT from the simulator's own tables, or nothing at all.
        SimulatedSensor::Handler silent = [](const SimRequest &, SimState &) { return SimReply::none(); };
        sim->setHandler(SimMatch::user(0x52), deviceAnswers ? SimulatedSensor::Handler() : silent);
        useLutDialog(QStringLiteral("读取"));
        QVERIFY(progressWindow<LutReadProgressDialog>());
        QCOMPARE(progressWindow<LutReadProgressDialog>()->windowHandle()->transientParent(), win->windowHandle());
        QVERIFY(!win->centralWidget()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(deviceAnswers ? "LUT 读取完成：" : "LUT 读取失败："), 120000);
        QCOMPARE(chip(4)->styleSheet(), QString("color: #5c5c5c;"));
        QVERIFY(win->centralWidget()->isEnabled());
        if (deviceAnswers) {
            const QString path = status().mid(QStringLiteral("LUT 读取完成：").size());
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
            QVERIFY(QFileInfo(path).fileName().startsWith("lut_"));
            QFile::remove(path);
        } else {
            QVERIFY(status().size() > QStringLiteral("LUT 读取失败：").size());
        }
        sim->setHandler(SimMatch::user(0x52), {});
        QVERIFY(waitForPolls(3)); // polling is back either way
        QCOMPARE(boxes->count(), 0);
    }

    // A read-back that does not check against its own header (the two segments swapped) is
    // saved only when the user says so; the default is not to save.
    void lutReadBackThatDoesNotCheck_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("not saved") << false;
        QTest::newRow("saved on request") << true;
    }

    void lutReadBackThatDoesNotCheck()
    {
        QFETCH(bool, keep);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        sim->setHandler(SimMatch::user(0x52), [](const SimRequest &r, SimState &s) {
            const int segment = quint8(r.bytes.at(3));
            return segment > 1 ? SimReply::none() : SimReply::of(appendCrc16(s.lut[1 - segment]));
        });
        const QStringList before = QDir(lutReadDir()).entryList(QDir::Files);
        boxes->answers << (keep ? QMessageBox::Yes : QMessageBox::No);
        QString buttons;
        boxes->inspect = [&buttons](QMessageBox *box) {
            buttons = box->button(QMessageBox::Yes)->text() + "|" + box->button(QMessageBox::No)->text() + "|"
                      + box->defaultButton()->text();
            saveShot(box, "mainwindow_lut_unchecked_question");
        };
        useLutDialog(QStringLiteral("读取"));
        QTRY_COMPARE_WITH_TIMEOUT(boxes->count(), 1, 120000);
        QCOMPARE(boxes->seen[0].title, QString("LUT 校验未通过"));
        QVERIFY2(boxes->seen[0].text.startsWith("读取的 LUT 未通过表头校验：段0 表头 key=0x"), qPrintable(boxes->seen[0].text));
        QCOMPARE(boxes->seen[0].icon, QMessageBox::Warning);
        QCOMPARE(buttons, QString("仍然保存|不保存|不保存"));
        QVERIFY(win->centralWidget()->isEnabled());
        QCOMPARE(progressWindow<LutReadProgressDialog>()->windowTitle(), QString("LUT校验未通过"));

        // Once the box is answered no read-back of this run waits for its check any more.
        const auto added = [&before] {
            QStringList names = QDir(lutReadDir()).entryList(QDir::Files);
            for (const QString &name : before)
                names.removeAll(name);
            return names;
        };
        QTRY_VERIFY(added().filter(".unchecked").isEmpty());
        if (keep) {
            QTRY_VERIFY(status().startsWith("LUT 已保存（未通过表头校验）："));
            const QString path = status().mid(QStringLiteral("LUT 已保存（未通过表头校验）：").size());
            QCOMPARE(added(), QStringList{QFileInfo(path).fileName()});
            const HexImage image = readHexFile(path);
            QCOMPARE(extractHexWindow(image, 0x0800E800u, 0x10000), sim->state().lut[1]);
            QFile::remove(path);
        } else {
            QVERIFY(status().startsWith("LUT 读取失败：读取的 LUT 未通过表头校验：段0 表头 key=0x"));
            QCOMPARE(added(), QStringList{});
        }
        sim->setHandler(SimMatch::user(0x52), {});
        QVERIFY(waitForPolls(3));
        QCOMPARE(boxes->count(), 1);
    }

    void aboutBox()
    {
        win.reset(new MainWindow);
        win->show();
        action(QStringLiteral("关于 ZOR Controller..."))->trigger();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("关于 ZOR Controller"));
        QCOMPARE(boxes->seen.at(0).text,
                 QString("<h3>ZOR Controller v1.1.0</h3><p>激光位移传感器上位机控制软件</p>"
                         "<p>UI 设计：Windows 11 风格</p><p>基于 Qt 5/6 + QCustomPlot 构建</p>"));
    }

    void workerStillRunningIsDeletedOnlyWhenItEnds()
    {
        QPointer<GatedThread> thread(new GatedThread);
        thread->start();
        retireWorkerThread(thread, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(thread); // not destroyed while running
        QVERIFY(thread->isRunning());
        thread->gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 10000);

        QPointer<GatedThread> done(new GatedThread);
        done->start();
        done->gate.release();
        QVERIFY(done->wait(10000));
        retireWorkerThread(done, 50);
        QTRY_VERIFY(done.isNull());
    }
};

QTEST_MAIN(TestMainWindowUpgrade)
#include "tst_MainWindowUpgrade.moc"
