/*
 * Checks the local firmware upgrade dialog under the program's style sheet. It covers the dialog's
 * title, size, texts and button roles, and that the start and cancel buttons decide the exec
 * result while the trimmed field text becomes the selected path. It also checks that the file
 * chooser opens in the program folder with firmware filters and replaces the typed path only when
 * a file is picked, and that the chooser stays readable in that look. Each test builds its own
 * dialog; choosers are answered by helpers set up before the click that opens them.
 */
#include "common/AppPaths.h"
#include "common/AppStyle.h"
#include "dialogs/FirmwareUpgradeDialog.h"
#include "support/DialogTestUtil.h"
#include "support/TextContrast.h"

#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

class TestFirmwareUpgradeDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Test mode keeps standard paths away from the user's real folders while the dialogs run.
        QStandardPaths::setTestModeEnabled(true);
        // Set once for the whole run, so every dialog and the chooser whose contrast is measured
        // take the program's look.
        qApp->setStyleSheet(appStyleSheet());
    }

    void layout()
    {
        FirmwareUpgradeDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("固件升级"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.minimumSize(), QSize(620, 210));
        QCOMPARE(dialog.findChild<QGroupBox *>()->title(), QStringLiteral("本地固件文件"));
        QCOMPARE(dialog.findChild<QLineEdit *>()->placeholderText(),
                 QStringLiteral("请选择固件文件 (.bin / .hex / .fw / .img)..."));
        QCOMPARE(dialog.findChild<QLabel *>()->text(), QStringLiteral("升级过程中请保持通信稳定, 不要拔出串口或关闭软件."));
        // Each button is looked up by its text and must carry the expected dynamic role property:
        // connect for the start button, secondary for the other two.
        const QList<QPair<QString, QString>> roles{{"浏览...", "secondary"}, {"开始升级", "connect"}, {"取消", "secondary"}};
        for (const auto &role : roles) {
            QPushButton *button = findButton(&dialog, role.first);
            QVERIFY2(button, qPrintable(role.first));
            QCOMPARE(button->property("role").toString(), role.second);
        }
        // The screenshot is taken only after all checks pass, since a failed QCOMPARE returns from
        // the test first.
        saveScreenshot(&dialog, QStringLiteral("firmware_upgrade_dialog"));
    }

    // The dialog leaves the path to the caller: an empty field still accepts.
    void buttonsDecideResult_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("result");
        // The padded row shows that only the reported path is trimmed; the exec result does not
        // depend on the text at all.
        QTest::newRow("start with empty path") << "开始升级" << "" << int(QDialog::Accepted);
        QTest::newRow("start with padded path") << "开始升级" << "  /fw/app.hex " << int(QDialog::Accepted);
        QTest::newRow("cancel") << "取消" << "/fw/app.hex" << int(QDialog::Rejected);
    }

    void buttonsDecideResult()
    {
        QFETCH(QString, button);
        QFETCH(QString, typed);
        QFETCH(int, result);
        FirmwareUpgradeDialog dialog;
        dialog.findChild<QLineEdit *>()->setText(typed);
        // exec() blocks in its own event loop, so the click is queued with a zero timer to fire
        // once that loop runs.
        QTimer::singleShot(0, &dialog, [&] { findButton(&dialog, button)->click(); });
        QCOMPARE(dialog.exec(), result);
        // The path is the field text trimmed, e.g. '  /fw/app.hex ' gives '/fw/app.hex', and it is
        // reported after a reject as well as after an accept.
        QCOMPARE(dialog.selectedFilePath(), typed.trimmed());
    }

    void fileChooser_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("chosen file replaces typed path") << true;
        QTest::newRow("cancel keeps typed path") << false;
    }

    void fileChooser()
    {
        QFETCH(bool, choose);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("app.bin"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The file only needs to exist with some content; the test checks just its path.
        out.write(QByteArray(16, '\x5a'));
        out.close();

        FirmwareUpgradeDialog dialog;
        dialog.show();
        dialog.findChild<QLineEdit *>()->setText(QStringLiteral("typed.bin"));
        SeenModal chooser;
        // An empty answer cancels the chooser, which must leave the typed path in place.
        answerNextFileDialog(&dialog, &chooser, choose ? file : QString());
        QTest::mouseClick(findButton(&dialog, QStringLiteral("浏览...")), Qt::LeftButton);
        QVERIFY(chooser.seen);
        QCOMPARE(chooser.title, QStringLiteral("选择固件文件"));
        // The chooser starts in the program folder, compared in absolute form.
        QCOMPARE(chooser.directory, QDir(appDirPath()).absolutePath());
        QCOMPARE(chooser.nameFilters, (QStringList{"固件文件 (*.bin *.hex *.fw *.img)", "所有文件 (*.*)"}));
        QCOMPARE(dialog.selectedFilePath(), choose ? file : QStringLiteral("typed.bin"));
        // Picking or cancelling a file must not close the upgrade dialog itself.
        QVERIFY(dialog.isVisible());
    }

    // The chooser in the program's look is readable, the completer list its name field pops up
    // included.
    void chooserIsReadable()
    {
        FirmwareUpgradeDialog dialog;
        dialog.show();
        FileDialogLook look;
        // A file of the start folder that the filter shows, so that 打开 is enabled.
        QTemporaryFile file(QDir(appDirPath()).filePath(QStringLiteral("readable_XXXXXX.bin")));
        // QTemporaryFile replaces XXXXXX with a unique part and removes the file when it goes out
        // of scope, so it exists throughout the measurement.
        QVERIFY(file.open());
        const QString present = QFileInfo(file.fileName()).fileName();
        // The bare file name is passed on, not the full path, since the chooser already sits in
        // that folder.
        measureNextFileDialog(&dialog, &look, QStringLiteral("firmware_file_chooser"), present);
        QTest::mouseClick(findButton(&dialog, QStringLiteral("浏览...")), Qt::LeftButton);
        QCOMPARE(look.title, QStringLiteral("选择固件文件"));
        QVERIFY(look.listed);
        // An empty problem text means every measured contrast passed; otherwise the text becomes
        // the failure message.
        const QString problems = fileDialogReadabilityProblems(look.contrasts);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
};

QTEST_MAIN(TestFirmwareUpgradeDialog)
#include "tst_FirmwareUpgradeDialog.moc"
