/*
 * Exercises the LUT read-back dialog and the upgrade dialog through their shared
 * ProgressDialogBase, mostly as data-driven tests where each _data slot feeds rows to the slot of
 * the same name. makeDialog picks the concrete class from a kind string, and finish routes a
 * result code to the matching concrete finishWithResult. The helpers find widgets by object name
 * or by type, so these tests depend on each dialog keeping its label names and having a single
 * push button. The checks cover the running state, result codes, titles after finishing, contrast
 * and clipping, the keep-unchecked-table question, refusal to close while running, and minimising
 * relative to an owner window.
 */
#include "common/AppStyle.h"
#include "dialogs/LutReadProgressDialog.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "support/DialogTestUtil.h"
#include "support/TextContrast.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <memory>

namespace {
// Colours that the result label's style sheet must contain for success and failure rows; the tests
// match them as substrings, not as the whole sheet.
const char kGreen[] = "#107c10";
const char kRed[] = "#c42b1c";

// Returns null when no label has that object name, so a renamed label ends a test at the
// dereference that follows rather than at a comparison.
QLabel *label(QWidget *dialog, const char *name)
{
    return dialog->findChild<QLabel *>(QLatin1String(name));
}

QProgressBar *bar(QWidget *dialog)
{
    return dialog->findChild<QProgressBar *>();
}

QPushButton *closeButton(QWidget *dialog)
{
    // Takes whichever QPushButton findChild meets first, so the tests assume the close button is
    // the dialog's only push button.
    return dialog->findChild<QPushButton *>();
}

// Only lower-case "lut" selects the read-back dialog; every other kind, including upper-case
// "LUT", is passed on to UpgradeProgressDialog as its kind.
std::unique_ptr<ProgressDialogBase> makeDialog(const QString &kind, QWidget *owner = nullptr)
{
    if (kind == QLatin1String("lut"))
        return std::make_unique<LutReadProgressDialog>(owner);
    return std::make_unique<UpgradeProgressDialog>(kind, owner);
}

// The minimised state a window went through, one entry per state change, as it arrived.
class StateLog : public QObject
{
public:
    // The log keeps the raw window pointer, so the window must outlive it; each test declares the
    // log after its dialog, so the log is destroyed first.
    explicit StateLog(QWidget *window) : window(window) { window->installEventFilter(this); }
    QList<bool> minimised;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Records isMinimized at the moment each state change arrives, so a minimise that the
        // dialog undoes at once is logged as {true, false}.
        if (watched == window && event->type() == QEvent::WindowStateChange)
            minimised << window->isMinimized();
        // Returning false lets the event carry on to the window, so the log only observes and
        // never alters the dialog's own handling.
        return false;
    }

private:
    QWidget *window;
};

// Runs what was queued until now, zero-delay timers included (they fire in order).
bool settle()
{
    bool ran = false;
    // Zero-delay timers fire in the order they were queued, so once this one has run, everything
    // queued before it has run too; qWaitFor gives false if that takes longer than its default
    // timeout.
    QTimer::singleShot(0, [&ran] { ran = true; });
    return QTest::qWaitFor([&ran] { return ran; });
}

void finish(ProgressDialogBase *dialog, const QString &code, const QString &message)
{
    // finishWithResult is called on the concrete type, so the LUT cast is tried first and any
    // other dialog is treated as an upgrade dialog.
    if (auto *lut = qobject_cast<LutReadProgressDialog *>(dialog))
        lut->finishWithResult(code, message);
    else
        qobject_cast<UpgradeProgressDialog *>(dialog)->finishWithResult(code, message);
}
} // namespace

class TestProgressDialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Sends whatever the dialogs write through QStandardPaths to test locations instead of the
        // user's own folders.
        QStandardPaths::setTestModeEnabled(true);
        // The program's style sheet is set once for the whole run, so the contrast and screenshot
        // checks see the look that users see.
        qApp->setStyleSheet(appStyleSheet());
    }

    void construction_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("titleBarClose");
        QTest::addColumn<int>("startMaximum");
        // A maximum of 0 with a minimum of 0 makes QProgressBar show a busy indicator, so only the
        // LUT read starts with a determinate bar; it is also the only kind with a title-bar close
        // button.
        QTest::newRow("lut") << "lut" << "LUT读取中" << "正在读取 LUT，请保持通信稳定" << true << 100;
        QTest::newRow("firmware") << "固件" << "固件升级中" << "正在升级固件，请勿断电或关闭软件" << false << 0;
        QTest::newRow("lut upgrade") << "LUT" << "LUT升级中" << "正在升级LUT，请勿断电或关闭软件" << false << 0;
    }

    void construction()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        QFETCH(QString, header);
        QFETCH(bool, titleBarClose);
        QFETCH(int, startMaximum);
        auto dialog = makeDialog(kind);
        dialog->show();
        QCOMPARE(dialog->windowTitle(), title);
        QCOMPARE(label(dialog.get(), "progressHeader")->text(), header);
        QCOMPARE(label(dialog.get(), "progressStatus")->text(), QStringLiteral("准备中..."));
        QVERIFY(label(dialog.get(), "progressResult")->text().isEmpty());
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint), titleBarClose);
        // Every row without a close button checks the full set of title-bar flags, not only the
        // missing close hint.
        if (!titleBarClose) {
            // Title only: without the customize hint the window manager adds its default buttons,
            // and minimising would hide this application-modal window.
            const Qt::WindowFlags flags = dialog->windowFlags();
            QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
            QVERIFY(flags.testFlag(Qt::WindowTitleHint));
            QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
            QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
        }
        QCOMPARE(bar(dialog.get())->minimum(), 0);
        QCOMPARE(bar(dialog.get())->maximum(), startMaximum);
        // The close button exists from the start but stays hidden until a result is shown.
        QVERIFY(!closeButton(dialog.get())->isVisible());
        QCOMPARE(closeButton(dialog.get())->text(), QStringLiteral("关闭"));
        QCOMPARE(closeButton(dialog.get())->property("role").toString(), QStringLiteral("secondary"));
        // The screenshot name comes from the data tag with spaces turned into underscores, e.g.
        // "lut upgrade" gives progress_running_lut_upgrade.
        saveScreenshot(dialog.get(), QStringLiteral("progress_running_%1").arg(QString(QTest::currentDataTag()).replace(' ', '_')));
    }

    void progressLeavesBusyMode()
    {
        UpgradeProgressDialog dialog(QStringLiteral("固件"));
        // setProgress alone brings the bar out of the busy state: this dialog starts with maximum
        // 0 and has 100 after the call.
        dialog.setProgress(37);
        QCOMPARE(bar(&dialog)->maximum(), 100);
        QCOMPARE(bar(&dialog)->value(), 37);
        // Busy mode only switches the maximum between 0 and 100; the test does not check whether
        // the value 37 survives the round trip.
        dialog.setBusyMode(true);
        QCOMPARE(bar(&dialog)->maximum(), 0);
        dialog.setBusyMode(false);
        QCOMPARE(bar(&dialog)->maximum(), 100);
        dialog.setStatusText(QStringLiteral("写入 3/10"));
        QCOMPARE(label(&dialog, "progressStatus")->text(), QStringLiteral("写入 3/10"));
    }

    // Texts from the worker and the device are shown as they are, never as markup.
    void workerTextsArePlain()
    {
        LutReadProgressDialog dialog;
        // Plain text format makes markup from the worker or the device show literally; the "read
        // fail with message" row in lutResult relies on this for its bold tags.
        for (const char *name : {"progressHeader", "progressStatus", "progressResult"})
            QCOMPARE(label(&dialog, name)->textFormat(), Qt::PlainText);
    }

    void upgradeResult_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // When progressBefore is -1, setProgress is never called, so the dialog finishes straight
        // from its busy indicator.
        QTest::addColumn<int>("progressBefore"); // -1: still a busy indicator
        QTest::addColumn<int>("progressAfter");
        QTest::addColumn<QString>("resultLine");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("colour");
        // With an empty message, the detail line falls back to a text made from the kind and the
        // code; a given message replaces it. Success and jump_user_fail fill the bar to 100,
        // jump_loader_fail resets it to 0, and transfer_fail and unknown codes keep the current
        // value.
        QTest::newRow("success") << "固件" << "success" << "" << 60 << 100 << "升级成功" << "固件升级成功" << kGreen;
        QTest::newRow("success from busy") << "LUT" << "success" << "" << -1 << 100 << "升级成功" << "LUT升级成功" << kGreen;
        QTest::newRow("success with message") << "固件" << "success" << "版本 1.2 已写入" << 60 << 100 << "升级成功"
                                              << "版本 1.2 已写入" << kGreen;
        QTest::newRow("jump loader") << "固件" << "jump_loader_fail" << "" << 30 << 0 << "跳转loader失败" << "跳转loader失败"
                                     << kRed;
        QTest::newRow("transfer keeps bar") << "LUT" << "transfer_fail" << "" << 45 << 45 << "LUT传输失败" << "LUT传输失败"
                                            << kRed;
        QTest::newRow("transfer with message") << "固件" << "transfer_fail" << "CRC 不符" << 45 << 45 << "固件传输失败"
                                               << "CRC 不符" << kRed;
        QTest::newRow("jump user shows full bar") << "固件" << "jump_user_fail" << "" << 80 << 100 << "跳转user失败"
                                                  << "跳转user失败" << kRed;
        // read_fail is not an upgrade code, so it takes the generic branch; so does an empty code,
        // which then shows the message as its detail.
        QTest::newRow("unknown code") << "固件" << "read_fail" << "" << 10 << 10 << "升级失败" << "未知错误" << kRed;
        QTest::newRow("unknown with message") << "固件" << "" << "下载失败" << 10 << 10 << "升级失败" << "下载失败" << kRed;
    }

    void upgradeResult()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, progressBefore);
        QFETCH(int, progressAfter);
        QFETCH(QString, resultLine);
        QFETCH(QString, detail);
        QFETCH(QString, colour);
        UpgradeProgressDialog dialog(kind);
        dialog.show();
        if (progressBefore >= 0)
            dialog.setProgress(progressBefore);
        dialog.finishWithResult(code, message);
        // After finishing, the maximum is always 100, even in the row that never left busy mode,
        // so the value can be read as a percentage.
        QCOMPARE(bar(&dialog)->maximum(), 100);
        QCOMPARE(bar(&dialog)->value(), progressAfter);
        QCOMPARE(label(&dialog, "progressResult")->text(), resultLine);
        QCOMPARE(label(&dialog, "progressStatus")->text(), detail);
        QVERIFY(label(&dialog, "progressResult")->styleSheet().contains(colour));
        QVERIFY(closeButton(&dialog)->isVisible());
        saveScreenshot(&dialog, QStringLiteral("upgrade_progress_%1").arg(QString(QTest::currentDataTag()).replace(' ', '_')));
    }

    void longResultDetailIsShownWhole()
    {
        // Two unbroken 64-character runs inside a long message: the detail label must be at least
        // as wide as one run, and tall enough for all its wrapped lines.
        const QString expected(64, QLatin1Char('a'));
        const QString actual(64, QLatin1Char('b'));
        const QString message = QStringLiteral("固件校验失败：SHA-256 不一致，期望 %1，实际 %2。请重新下载固件后再试，"
                                               "升级未开始，设备未被改动。")
                                    .arg(expected, actual);
        UpgradeProgressDialog dialog(QStringLiteral("固件"));
        dialog.show();
        // Waiting for exposure and then processing events lets the layout take the finished texts
        // before any geometry is measured.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.finishWithResult(QStringLiteral("read_fail"), message);
        QApplication::processEvents();
        QLabel *detail = label(&dialog, "progressStatus");
        QCOMPARE(detail->text(), message);
        const QFontMetrics metrics(detail->font());
        QVERIFY2(detail->width() >= metrics.horizontalAdvance(expected),
                 qPrintable(QString("%1 < %2").arg(detail->width()).arg(metrics.horizontalAdvance(expected))));
        QVERIFY2(detail->height() >= detail->heightForWidth(detail->width()),
                 qPrintable(QString("%1 < %2").arg(detail->height()).arg(detail->heightForWidth(detail->width()))));
        // The close button's bottom edge must stay inside the dialog, so the dialog has to grow to
        // fit the taller detail rather than cut it off.
        QVERIFY(closeButton(&dialog)->geometry().bottom() < dialog.height());
        saveScreenshot(&dialog, QStringLiteral("upgrade_progress_long_detail"));
    }

    void lutResult_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("progressAfter");
        QTest::addColumn<QString>("resultLine");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("colour");
        // Every LUT row starts from progress 40: success fills the bar to 100 and each failure
        // keeps 40. A non-empty message replaces the default detail text, with any markup shown as
        // it is.
        QTest::newRow("success") << "success" << "" << 100 << "LUT读取成功" << "LUT 读取成功" << kGreen;
        QTest::newRow("success with path") << "success" << "已保存: lut_read/lut_20261214_101010.hex" << 100
                                           << "LUT读取成功" << "已保存: lut_read/lut_20261214_101010.hex" << kGreen;
        QTest::newRow("read fail") << "read_fail" << "" << 40 << "LUT读取失败" << "LUT 读取失败" << kRed;
        QTest::newRow("read fail with message") << "read_fail" << "<b>段 2 无应答</b>" << 40 << "LUT读取失败"
                                                << "<b>段 2 无应答</b>" << kRed;
        // check_fail has a result line of its own, distinct from read_fail.
        QTest::newRow("table does not check") << "check_fail" << "读取的 LUT 未通过表头校验：段0 表头 key=0x00000000"
                                              << 40 << "LUT校验未通过"
                                              << "读取的 LUT 未通过表头校验：段0 表头 key=0x00000000" << kRed;
    }

    void lutResult()
    {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, progressAfter);
        QFETCH(QString, resultLine);
        QFETCH(QString, detail);
        QFETCH(QString, colour);
        LutReadProgressDialog dialog;
        dialog.show();
        dialog.setProgress(40);
        dialog.finishWithResult(code, message);
        QCOMPARE(bar(&dialog)->value(), progressAfter);
        QCOMPARE(label(&dialog, "progressResult")->text(), resultLine);
        QCOMPARE(label(&dialog, "progressStatus")->text(), detail);
        QVERIFY(label(&dialog, "progressResult")->styleSheet().contains(colour));
        QVERIFY(closeButton(&dialog)->isVisible());
        saveScreenshot(&dialog, QStringLiteral("lut_progress_%1").arg(QString(QTest::currentDataTag()).replace(' ', '_')));
    }

    // A finished window no longer says in its title and header that it is running.
    void finishedWindowSaysSo_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("header");
        // The rows cover both dialog classes, each finished with an empty message, so the title
        // and header come only from the kind and the code.
        QTest::newRow("lut read success") << "lut" << "success" << "LUT读取完成" << "LUT 读取完成";
        QTest::newRow("lut read failure") << "lut" << "read_fail" << "LUT读取失败" << "LUT 读取失败";
        QTest::newRow("lut read that does not check") << "lut" << "check_fail" << "LUT校验未通过" << "LUT 校验未通过";
        QTest::newRow("lut upgrade success") << "LUT" << "success" << "LUT升级完成" << "LUT升级完成";
        QTest::newRow("firmware transfer failure") << "固件" << "transfer_fail" << "固件升级结束"
                                                   << "固件升级已结束，结果见下方";
    }

    void finishedWindowSaysSo()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QFETCH(QString, title);
        QFETCH(QString, header);
        const std::unique_ptr<ProgressDialogBase> dialog = makeDialog(kind);
        dialog->show();
        finish(dialog.get(), code, QString());
        QCOMPARE(dialog->windowTitle(), title);
        QCOMPARE(label(dialog.get(), "progressHeader")->text(), header);
    }

    // Every state of the LUT windows (the read-back and the LUT upgrade), as the program's look
    // draws it: each text readable against what is behind it, and none cut.
    void everyStateIsReadable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code"); // empty: still running
        // Gives seven rows: running, success and failure for both kinds, plus a check failure that
        // exists only for the read-back dialog.
        for (const char *kind : {"lut", "LUT"}) {
            const bool read = QLatin1String(kind) == QLatin1String("lut");
            const QString name = read ? QStringLiteral("read") : QStringLiteral("upgrade");
            QTest::newRow(qPrintable(name + " running")) << kind << "";
            QTest::newRow(qPrintable(name + " success")) << kind << "success";
            QTest::newRow(qPrintable(name + " failure")) << kind << (read ? "read_fail" : "transfer_fail");
            if (read)
                QTest::newRow("read check failure") << kind << "check_fail";
        }
    }

    void everyStateIsReadable()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        const std::unique_ptr<ProgressDialogBase> dialog = makeDialog(kind);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // The status text and the progress are set before finishing, so every finished state is
        // measured with them still on screen.
        dialog->setStatusText(QStringLiteral("正在读取 LUT 段2..."));
        dialog->setProgress(45);
        if (!code.isEmpty())
            finish(dialog.get(), code, QString());
        // settle lets the layout and style updates queued by the state change run before any
        // pixels are measured.
        QVERIFY(settle());
        const QList<TextContrast> contrasts = measureTextContrast(dialog.get(), true);
        // A running dialog must yield at least the header and the status; a finished one also
        // yields the result line and the now visible close button.
        QVERIFY(contrasts.size() >= (code.isEmpty() ? 2 : 4)); // header, status; result line, button
        for (const TextContrast &c : contrasts)
            QVERIFY2(c.ratio >= 4.5, qPrintable(describeContrasts(contrasts)));
        const QStringList clipped = clippedTexts(dialog.get());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join('\n')));
        saveScreenshot(dialog.get(), QStringLiteral("lut_window_%1").arg(QString(QTest::currentDataTag()).replace(' ', '_')));
    }

    // A read-back that does not check is saved only when the user says so: Enter, Escape and
    // closing the box all mean "do not save".
    void uncheckedTableIsSavedOnlyOnRequest_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("kept");
        QTest::newRow("Enter") << "enter" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("不保存") << "不保存" << false;
        QTest::newRow("仍然保存") << "仍然保存" << true;
    }

    void uncheckedTableIsSavedOnlyOnRequest()
    {
        QFETCH(QString, answer);
        QFETCH(bool, kept);
        LutReadProgressDialog dialog;
        dialog.show();
        dialog.finishWithResult("check_fail", "读取的 LUT 未通过表头校验：段1 pairs_rst CRC 不符：表头 0x1234，计算 0x5678");
        QString title, text;
        bool handled = false;
        // Any modal window other than the message box is closed so the blocking call below cannot
        // hang; in that case handled stays false and QVERIFY(handled) fails.
        onNextModal(&dialog, [&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            if (!box) {
                modal->close();
                return;
            }
            handled = true;
            title = box->windowTitle();
            text = box->text();
            QCOMPARE(box->icon(), QMessageBox::Warning);
            // Only the "enter" row saves a screenshot, so the question box is captured once rather
            // than four times.
            if (answer == "enter")
                saveScreenshot(box, QStringLiteral("lut_unchecked_question"));
            if (answer == "enter")
                QTest::keyClick(box, Qt::Key_Return);
            else if (answer == "escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                findButton(box, answer)->click();
        });
        // The call blocks in the message box until the callback above answers it; it returns true
        // only for the row that presses the explicit save button.
        const bool result = LutReadProgressDialog::askKeepUncheckedTable(&dialog, "读取的 LUT 未通过表头校验：段1 pairs_rst CRC 不符：表头 0x1234，计算 0x5678");
        QVERIFY(handled);
        QCOMPARE(result, kept);
        QCOMPARE(title, QString("LUT 校验未通过"));
        // The box text is the check message, then a blank line, then the closing question.
        QVERIFY(text.startsWith("读取的 LUT 未通过表头校验：段1 pairs_rst CRC 不符：表头 0x1234，计算 0x5678\n\n"));
        QVERIFY(text.endsWith("仍要保存该文件吗？"));
    }

    void refusesToCloseWhileRunning_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("lut") << "lut";
        QTest::newRow("upgrade") << "固件";
    }

    void refusesToCloseWhileRunning()
    {
        QFETCH(QString, kind);
        auto dialog = makeDialog(kind);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

        // While running, close() returns false, and neither Escape nor reject() hides the dialog;
        // close() succeeds only after a result is set.
        QVERIFY(!dialog->close());
        QVERIFY(dialog->isVisible());
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        QVERIFY(dialog->isVisible());
        dialog->reject();
        QVERIFY(dialog->isVisible());

        finish(dialog.get(), QStringLiteral("success"), QString());
        QVERIFY(dialog->close());
        QVERIFY(!dialog->isVisible());
    }

    // A window manager may minimise the window though it offers no button for it; the
    // blocked owner would then show nothing to wait for. Minimised on its own, the window comes
    // back; minimised with its owner, it comes back with it.
    void staysWithItsOwner_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("finished");
        QTest::newRow("upgrade running") << "固件" << false;
        QTest::newRow("upgrade finished") << "LUT" << true;
        QTest::newRow("lut read running") << "lut" << false;
    }

    void staysWithItsOwner()
    {
        QFETCH(QString, kind);
        QFETCH(bool, finished);
        // The owner is shown and exposed first, so the dialog's platform window can take it as
        // transient parent, which the comparison below checks.
        QWidget owner;
        owner.resize(600, 400);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        auto dialog = makeDialog(kind, &owner);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        if (finished)
            finish(dialog.get(), QStringLiteral("success"), QString());
        QCOMPARE(dialog->windowHandle()->transientParent(), owner.windowHandle());

        // As the window manager does it: through the platform window.
        StateLog log(dialog.get());
        // Minimised alone, the dialog undoes the change itself, so the log holds exactly a
        // minimise followed by a restore.
        dialog->windowHandle()->setWindowState(Qt::WindowMinimized);
        QTRY_COMPARE(log.minimised, QList<bool>({true, false}));
        QVERIFY(dialog->isVisible());

        // Minimised together with its owner it stays so, and comes back with it.
        log.minimised.clear();
        owner.windowHandle()->setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(owner.isMinimized());
        // With its owner minimised, the dialog stays minimised: the log holds only {true}, and
        // settle makes sure no restore was still queued.
        dialog->windowHandle()->setWindowState(Qt::WindowMinimized);
        QTRY_COMPARE(log.minimised, QList<bool>({true}));
        QVERIFY(settle());
        QVERIFY(dialog->isMinimized());

        // Restoring the owner brings the dialog back with it, which the log records as a second
        // entry.
        owner.windowHandle()->setWindowState(Qt::WindowNoState);
        QTRY_COMPARE(log.minimised, QList<bool>({true, false}));
        QVERIFY(!owner.isMinimized());
        QVERIFY(dialog->isVisible());
    }

    void withoutOwnerNeverStaysMinimised()
    {
        // Without an owner there is nothing to be minimised with, so every minimise is undone at
        // once.
        UpgradeProgressDialog dialog(QStringLiteral("固件"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        StateLog log(&dialog);
        dialog.windowHandle()->setWindowState(Qt::WindowMinimized);
        QTRY_COMPARE(log.minimised, QList<bool>({true, false}));
    }

    void closeButtonAcceptsWhenFinished()
    {
        LutReadProgressDialog dialog;
        dialog.show();
        dialog.finishWithResult(QStringLiteral("read_fail"), QString());
        QTest::mouseClick(closeButton(&dialog), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        // The close button accepts the dialog rather than rejecting it, even after a failure.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

// QTEST_MAIN builds the application object and runs every private slot; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestProgressDialogs)
#include "tst_ProgressDialogs.moc"
