// A connect to a port on which nothing answers: what the status bar says while the probe runs,
// and the three ways to stop it (the status bar's button, the serial settings dialog's button,
// closing the window), each with the real input path (events as the window system sends them).
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/SerialSettingsDialog.h"
#include "sim/SimModbus.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest/qtestspontaneevent.h>

using namespace testkit;

class TestMainWindowConnectCancel : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QString savedPort()
    {
        return QSettings(QStringLiteral("Zor"), QStringLiteral("Controller")).value("serial/last_port").toString();
    }

    bool probing()
    {
        const QString line = status();
        return line.contains(QStringLiteral("正在读取设备信息")) || line.startsWith(QStringLiteral("设备无响应"));
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void stoppedProbe_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("status bar button") << "bar";
        QTest::newRow("settings dialog button") << "dialog";
        QTest::newRow("window closed") << "close";
    }

    // The probe stops at its next step: the port is closed (its lock file gone), the chip reads
    // "未连接" again and the remembered port is the one from before. While it ran the chip never
    // claimed a connection.
    void stoppedProbe()
    {
        QFETCH(QString, how);
        useProductionConnectLimits();
        sim->addFault(SimFault::make(SimFaultKind::Silent, SimMatch::any(), -1));
        win.reset(new MainWindow);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.data()));
        saveLastPort(QStringLiteral("/dev/ttyUSB7"), 115200);
        win->onSerialPortComboChanged(sim->portPath());
        auto *cancel = win->findChild<QPushButton *>(QStringLiteral("cancelConnectButton"));
        QVERIFY(cancel);
        QVERIFY(!cancel->isVisible());

        QSet<QString> chipsWhileProbing;
        QString cancelLook;
        bool stopped = false;
        int framesAtStop = 0;
        bool okIgnored = false;
        QPointer<SerialSettingsDialog> dialog;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (!probing())
                return;
            chipsWhileProbing << chip(0)->text();
            // One turn of the probe seen first: the chip is painted, then the user acts.
            if (stopped || chipsWhileProbing.isEmpty() || sim->requests().isEmpty())
                return;
            stopped = true;
            // Everything sent so far is taken in: what comes later is the exchange on the line
            // when the user acted, or a step that should not have started.
            QVERIFY(sim->waitForInputHandled());
            framesAtStop = sim->requests().size();
            cancelLook = QStringLiteral("%1 %2").arg(cancel->text()).arg(cancel->isVisible());
            saveShot(win.data(), "mainwindow_probe_" + how);
            if (how == QLatin1String("bar")) {
                QTest::mouseClick(cancel, Qt::LeftButton);
            } else if (how == QLatin1String("dialog")) {
                // Only the way to stop gets through: the dialog's OK waits for the probe.
                QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
                okIgnored = dialog->isVisible();
                QTest::mouseClick(dialog->openCloseButton(), Qt::LeftButton);
            } else {
                QCloseEvent close;
                QSpontaneKeyEvent::setSpontaneous(&close);
                QApplication::sendEvent(win->windowHandle(), &close);
            }
        });
        ticker.start();

        QString dialogAfter;
        if (how == QLatin1String("dialog")) {
            QTimer::singleShot(50, [&] {
                dialog = qobject_cast<SerialSettingsDialog *>(QApplication::activeModalWidget());
                if (!dialog)
                    return;
                dialog->openCloseButton()->click();
                dialogAfter = QStringLiteral("%1 | %2").arg(dialog->openCloseButton()->text(),
                                                          dialog->findChildren<QLabel *>().last()->text());
                saveShot(dialog, "serial_settings_after_cancel");
                dialog->reject();
            });
            win->showSerialSettingsDialog();
        } else {
            win->openSerialPort();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!probing(), 30000);
        ticker.stop();

        QVERIFY(stopped);
        // No step starts after the stop: at most the exchange in progress goes on (its retries
        // repeat its frame).
        QVERIFY(sim->waitForInputHandled());
        QStringList sentAfter;
        const QVector<SimRequest> requests = sim->requests();
        for (int i = framesAtStop; i < requests.size(); ++i) {
            const QString frame = QString::fromLatin1(requests.at(i).bytes.toHex(' ').toUpper());
            if (!sentAfter.contains(frame))
                sentAfter << frame;
        }
        QVERIFY2(sentAfter.size() <= 1, qPrintable(sentAfter.join(" | ")));
        QCOMPARE(chipsWhileProbing, QSet<QString>({QStringLiteral("● 连接中…")}));
        QCOMPARE(cancelLook, QStringLiteral("取消连接 1"));
        QCOMPARE(status(), QStringLiteral("已取消连接：%1").arg(sim->portPath()));
        QCOMPARE(chip(0)->text(), QStringLiteral("● 未连接"));
        QVERIFY(lockFiles(home).isEmpty());
        QCOMPARE(savedPort(), QStringLiteral("/dev/ttyUSB7"));
        if (how == QLatin1String("dialog"))
            QVERIFY(okIgnored);
        if (how == QLatin1String("dialog"))
            QCOMPARE(dialogAfter, QStringLiteral("打开 | 已取消连接，串口已关闭"));
        if (how == QLatin1String("close")) {
            QTRY_VERIFY(!win->isVisible());
        } else {
            QVERIFY(win->isVisible());
            QVERIFY(!cancel->isVisible());
            saveShot(win.data(), "mainwindow_probe_stopped_" + how);
        }
    }
};

QTEST_MAIN(TestMainWindowConnectCancel)
#include "tst_MainWindowConnectCancel.moc"
