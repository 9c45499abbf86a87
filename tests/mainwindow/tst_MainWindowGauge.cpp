// The thickness gauge opened from the main window: the port hand-over question when it is shown,
// and the main window refusing a port that the gauge holds; against the simulated sensor and two
// simulated thickness sensors.
#include "mainwindow/DeviceWindowRig.h"

#include "dialogs/NoWheelComboBox.h"
#include "gauge/ThicknessGaugeDialog.h"
#include "gauge/ThicknessSensorLink.h"
#include "sim/SimulatedThicknessSensor.h"

#include <QAction>
#include <QPainter>

#include <memory>

using namespace testkit;

namespace {
void choosePort(NoWheelComboBox *combo, const QString &path)
{
    combo->addItem(path);
    combo->setCurrentIndex(combo->count() - 1);
}
} // namespace

class TestMainWindowGauge : public QObject, private DeviceWindowRig
{
    Q_OBJECT

    QAction *action(const QString &text)
    {
        for (QAction *a : win->findChildren<QAction *>()) {
            if (a->text() == text)
                return a;
        }
        return nullptr;
    }

    ThicknessGaugeDialog *openGauge()
    {
        action(QStringLiteral("双传感器测厚..."))->trigger();
        return win->findChild<ThicknessGaugeDialog *>();
    }

private slots:
    void initTestCase() { setUpSuite(); }

    void init() { setUpCase(); }
    void cleanup() { tearDownCase(); }

    void gaugeAsksForTheMainPortWhenShown_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("portOpenAfter");
        QTest::newRow("keep the port") << int(QMessageBox::No) << true;
        QTest::newRow("hand it over") << int(QMessageBox::Yes) << false;
    }

    void gaugeAsksForTheMainPortWhenShown()
    {
        QFETCH(int, answer);
        QFETCH(bool, portOpenAfter);
        OPEN_WINDOW();
        QTRY_COMPARE(chip(3)->text(), QString("LUT: OK"));

        // Its ports are not the main window's: no question.
        ThicknessGaugeDialog *gauge = openGauge();
        QVERIFY(gauge);
        QTRY_VERIFY(gauge->isVisible());
        QCOMPARE(gauge->parentWidget(), win.data());
        QCOMPARE(boxes->count(), 0);
        QPixmap shot = win->grab();
        {
            QPainter painter(&shot);
            const QPixmap top = gauge->grab();
            painter.drawPixmap(QPoint(qMax(0, shot.width() - top.width() - 20), 40), top);
        }
        if (const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR"); !dir.isEmpty() && QDir().mkpath(dir))
            shot.save(dir + "/mainwindow_with_thickness_gauge.png");

        // Sensor A is now the main window's port: shown again, the gauge asks for it at once.
        choosePort(gauge->sensorA.portCombo, sim->portPath());
        gauge->hide();
        boxes->answers << QMessageBox::StandardButton(answer);
        QCOMPARE(openGauge(), gauge); // the same window
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("串口冲突"));
        QVERIFY(boxes->seen.at(0).text.startsWith(QStringLiteral("主窗口正在使用串口 %1，").arg(sim->portPath())));
        QCOMPARE(chip(0)->text(), portOpenAfter ? QString("● 已连接") : QString("● 未连接"));
        if (!portOpenAfter)
            QCOMPARE(status(), QStringLiteral("主窗口串口已关闭：%1 已交给双传感器测厚窗口").arg(sim->portPath()));
        QCOMPARE(win->findChildren<ThicknessGaugeDialog *>().size(), 1);
    }

    void portHeldByTheGaugeIsRefused()
    {
        SimulatedThicknessSensor simA;
        SimulatedThicknessSensor simB;
        QVERIFY(simA.isValid() && simB.isValid());
        win.reset(new MainWindow); // no saved port: nothing opens by itself
        win->show();
        ThicknessGaugeDialog *gauge = openGauge();
        QVERIFY(gauge);
        choosePort(gauge->sensorA.portCombo, simA.portPath());
        choosePort(gauge->sensorB.portCombo, simB.portPath());
        gauge->connectBoth(); // the main window's port is closed: its handler lets the gauge go on
        QVERIFY(gauge->linkA->isConnected() && gauge->linkB->isConnected());
        QCOMPARE(boxes->count(), 0);

        win->onSerialPortComboChanged(simB.portPath());
        win->openSerialPort();
        QTRY_COMPARE(boxes->count(), 1);
        QCOMPARE(boxes->seen.at(0).title, QString("串口被占用"));
        QCOMPARE(boxes->seen.at(0).text,
                 QStringLiteral("%1 正被“双传感器测厚”窗口使用。\n\n请先在该窗口点“断开连接”，再回主窗口打开串口。")
                     .arg(simB.portPath()));
        QCOMPARE(status(), QStringLiteral("打开串口失败：%1 正被“双传感器测厚”窗口占用").arg(simB.portPath()));
        QCOMPARE(chip(4)->styleSheet(), QString("color: #c42b1c; font-weight: 600;"));
        QCOMPARE(chip(0)->text(), QString("● 未连接"));
        QVERIFY(gauge->linkB->isConnected());

        gauge->disconnectBoth();
        win.reset();
    }
};

QTEST_MAIN(TestMainWindowGauge)
#include "tst_MainWindowGauge.moc"
