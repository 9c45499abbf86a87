/*
 * Checks the LUT dialog under the program's style sheet. Its update button accepts only with a
 * non-blank path and sets mode to update, and its read button always accepts with mode read.
 * Closing it, by its button or as a window, rejects and leaves mode empty. The tests also cover
 * the HEX file chooser's start folder, filters and effect on the path field, and the chooser's
 * readability. The mode field, empty until an action button sets it, is what callers read to learn
 * which action was asked for.
 */
#include "common/AppPaths.h"
#include "common/AppStyle.h"
#include "dialogs/LutDialog.h"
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

class TestLutDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Keeps standard paths in test locations so no real user folder is touched.
        QStandardPaths::setTestModeEnabled(true);
        // The program's style sheet applies to every dialog and chooser the tests create.
        qApp->setStyleSheet(appStyleSheet());
    }

    void layout()
    {
        LutDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("LUT"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.minimumSize(), QSize(700, 250));
        // mode starts empty; only the update and read buttons fill it, as later tests confirm.
        QVERIFY(dialog.mode.isEmpty());
        QCOMPARE(dialog.findChild<QLineEdit *>()->placeholderText(), QStringLiteral("请选择用于更新的 LUT HEX 文件..."));
        QStringList groups;
        for (auto *group : dialog.findChildren<QGroupBox *>())
            groups << group->title();
        // The group order is the order findChildren returns them in, so it pins the dialog's
        // layout order too.
        QCOMPARE(groups, (QStringList{"选择文件更新", "读取 LUT 到程序目录"}));
        const QList<QPair<QString, QString>> roles{
            {"浏览...", "secondary"}, {"更新", "connect"}, {"读取", "connect"}, {"关闭", "secondary"}};
        for (const auto &role : roles) {
            QPushButton *button = findButton(&dialog, role.first);
            QVERIFY2(button, qPrintable(role.first));
            QCOMPARE(button->property("role").toString(), role.second);
        }
        saveScreenshot(&dialog, QStringLiteral("lut_dialog"));
    }

    // Blank text, tabs included, counts as no file; a path with inner spaces keeps them and loses
    // only outer padding, e.g. '  /data/lut v2.hex  ' gives '/data/lut v2.hex'.
    void startUpdate_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("blanks only") << "   \t " << false << "";
        QTest::newRow("padded path") << "  /data/lut v2.hex  " << true << "/data/lut v2.hex";
    }

    void startUpdate()
    {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(QString, path);
        LutDialog dialog;
        dialog.show();
        dialog.findChild<QLineEdit *>()->setText(typed);
        SeenModal box;
        // The warning box is answered only on rows meant to be refused, because an accepted update
        // shows none.
        if (!accepted)
            answerNextMessageBox(&dialog, &box, QStringLiteral("lut_dialog_no_file"));
        QTest::mouseClick(findButton(&dialog, QStringLiteral("更新")), Qt::LeftButton);
        // The reported path is trimmed even when the update is refused, so blank rows report an
        // empty string.
        QCOMPARE(dialog.updateFilePath(), path);
        if (accepted) {
            QCOMPARE(dialog.mode, QStringLiteral("update"));
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            // Accepting hides the shown dialog; a refusal keeps it open with mode still empty.
            QVERIFY(!dialog.isVisible());
        } else {
            QVERIFY(box.seen);
            QCOMPARE(box.title, QStringLiteral("无法更新"));
            QCOMPARE(box.text, QStringLiteral("请先选择 LUT 文件。"));
            QVERIFY(dialog.mode.isEmpty());
            QVERIFY(dialog.isVisible());
        }
    }

    // Read needs no file: a filled path field neither blocks it nor turns it into an update.
    void readAcceptsEvenWithPath()
    {
        LutDialog dialog;
        dialog.show();
        dialog.findChild<QLineEdit *>()->setText(QStringLiteral("/data/lut.hex"));
        QTest::mouseClick(findButton(&dialog, QStringLiteral("读取")), Qt::LeftButton);
        QCOMPARE(dialog.mode, QStringLiteral("read"));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void closingRejects_data()
    {
        QTest::addColumn<bool>("byButton");
        QTest::newRow("close button") << true;
        QTest::newRow("window close") << false;
    }

    void closingRejects()
    {
        QFETCH(bool, byButton);
        LutDialog dialog;
        // Both ways are queued so they run inside exec()'s loop; closing the window must end in
        // Rejected just as the close button does.
        QTimer::singleShot(0, &dialog, [&] {
            if (byButton)
                findButton(&dialog, QStringLiteral("关闭"))->click();
            else
                dialog.close();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // Rejecting never sets mode, so a caller can tell a close from either action.
        QVERIFY(dialog.mode.isEmpty());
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
        const QString file = dir.filePath(QStringLiteral("table.hex"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The content is only there so the file is not empty; the test checks its path alone.
        out.write(":00000001FF\n");
        out.close();

        LutDialog dialog;
        dialog.show();
        dialog.findChild<QLineEdit *>()->setText(QStringLiteral("typed.hex"));
        SeenModal chooser;
        // An empty answer cancels the chooser, which must leave the typed path.
        answerNextFileDialog(&dialog, &chooser, choose ? file : QString());
        QTest::mouseClick(findButton(&dialog, QStringLiteral("浏览...")), Qt::LeftButton);
        QVERIFY(chooser.seen);
        QCOMPARE(chooser.title, QStringLiteral("选择 LUT HEX 文件"));
        // The chooser opens in the program folder, compared as an absolute path.
        QCOMPARE(chooser.directory, QDir(appDirPath()).absolutePath());
        QCOMPARE(chooser.nameFilters, (QStringList{"HEX 文件 (*.hex)", "所有文件 (*.*)"}));
        // A picked file replaces the field text wholly; a cancel keeps typed.hex.
        QCOMPARE(dialog.updateFilePath(), choose ? file : QStringLiteral("typed.hex"));
        // Browsing never closes the LUT dialog.
        QVERIFY(dialog.isVisible());
    }

    // The chooser in the program's look is readable, the completer list its name field pops up
    // included.
    void chooserIsReadable()
    {
        LutDialog dialog;
        dialog.show();
        FileDialogLook look;
        // A file of the start folder that the filter shows, so that 打开 is enabled.
        QTemporaryFile file(QDir(appDirPath()).filePath(QStringLiteral("readable_XXXXXX.hex")));
        // QTemporaryFile fills in the XXXXXX part and deletes the file at scope end, after the
        // measurement.
        QVERIFY(file.open());
        const QString present = QFileInfo(file.fileName()).fileName();
        // Only the bare name is passed, as the chooser already lists that folder.
        measureNextFileDialog(&dialog, &look, QStringLiteral("lut_file_chooser"), present);
        QTest::mouseClick(findButton(&dialog, QStringLiteral("浏览...")), Qt::LeftButton);
        QCOMPARE(look.title, QStringLiteral("选择 LUT HEX 文件"));
        QVERIFY(look.listed);
        const QString problems = fileDialogReadabilityProblems(look.contrasts);
        // An empty problem text means every measured contrast passed.
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }
};

QTEST_MAIN(TestLutDialog)
#include "tst_LutDialog.moc"
