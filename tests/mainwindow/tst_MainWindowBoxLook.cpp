// The message boxes of the main window and of the monitor window as a user sees them: each text
// readable against what is drawn behind it, and the standard buttons in the program's language.
#include "mainwindow/DeviceWindowRig.h"

#include "capture/MonitorWindow.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "support/DialogTestUtil.h"
#include "support/TextContrast.h"

#include <QRegularExpression>

using namespace testkit;

class TestMainWindowBoxLook : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QStringList problems;
    QStringList buttonTexts;

    // Measures every box before it is answered, and keeps its picture.
    void lookAtEveryBox()
    {
        boxes->inspect = [this](QMessageBox *box) {
            box->repaint();
            const QString title = box->windowTitle();
            const QList<TextContrast> contrasts = measureTextContrast(box);
            if (contrasts.isEmpty())
                problems << QStringLiteral("%1: nothing measured").arg(title);
            for (const TextContrast &c : contrasts) {
                if (c.ratio < 4.5)
                    problems << QStringLiteral("%1: %2 \"%3\" %4:1").arg(title, c.kind, c.what).arg(c.ratio, 0, 'f', 2);
            }
            for (QAbstractButton *b : box->buttons()) {
                buttonTexts << b->text();
                if (QRegularExpression(QStringLiteral("[A-Za-z]{2,}")).match(QString(b->text()).remove(QRegularExpression("\\(&.\\)"))).hasMatch())
                    problems << QStringLiteral("%1: button \"%2\" not in Chinese").arg(title, b->text());
            }
            saveShot(box, QStringLiteral("box_%1").arg(boxes->count(), 2, 10, QLatin1Char('0')));
        };
    }

private slots:
    void initTestCase() { setUpSuite(); }
    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void everyBoxIsReadableInChinese()
    {
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));
        lookAtEveryBox();

        win->showAboutDialog();

        // The monitor window: a failed action, then closing it with an unsaved edit.
        win->showMonitorWindow();
        QPointer<MonitorWindow> monitor = win->findChild<MonitorWindow *>();
        QVERIFY(monitor);
        QTRY_VERIFY_WITH_TIMEOUT(monitor->findChild<QLabel *>("monitorStatusLabel")->text().startsWith("测量值"), 10000);
        sim->addFault(SimFault::make(SimFaultKind::Exception, SimMatch::user(0x42, 0xA100), -1));
        findButton(monitor, "归零")->click();
        sim->clearFaults();
        auto *near = editor<NoWheelDoubleSpinBox>("near_thr");
        typeInto(near, "1.5");
        QTRY_COMPARE(sim->state().paramRaw("near_thr"), 1500);
        boxes->answers = {QMessageBox::No};
        monitor->close();
        QTRY_VERIFY(monitor.isNull());

        // The main window: download, reload question, a refused value, no port, a port that fails.
        buttonWithText(win.data(), "下载 ●")->click();
        boxes->answers = {QMessageBox::No};
        buttonWithText(win.data(), "重载")->click();
        forceText(near, "abc");
        win->closeSerialPort();
        win->showFirmwareUpgradeDialog();
        win->onSerialPortComboChanged(home.filePath("no-such-port"));
        win->openSerialPort();

        QCOMPARE(boxes->titles(), (QStringList{"关于 ZOR Controller", "归零设定失败", "参数有未保存修改", "下载到Flash完成",
                                               "确认重载参数", "参数修改失败", "无法升级", "打开串口失败"}));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // Qt's own buttons speak the program's language.
        QVERIFY2(buttonTexts.contains("是(&Y)") && buttonTexts.contains("否(&N)") && buttonTexts.contains("取消"),
                 qPrintable(buttonTexts.join(" | ")));
    }
};

QTEST_MAIN(TestMainWindowBoxLook)
#include "tst_MainWindowBoxLook.moc"
