/*
 * Specialises the base progress dialog for reading the LUT back. It sets its own titles, offers a
 * static yes/no question for a read that fails its check, and maps the worker's result code to the
 * final heading, bar value, colour and text. The title-bar close button is enabled but still
 * passes through the base closeEvent, which ignores it until showResult has run.
 */
#include "dialogs/LutReadProgressDialog.h"

#include <QMessageBox>
#include <QPushButton>

LutReadProgressDialog::LutReadProgressDialog(QWidget *parent)
    : ProgressDialogBase(QStringLiteral("LUT读取中"), QStringLiteral("正在读取 LUT，请保持通信稳定"), parent)
{
    // Shown from the start; the base class refuses it until a result is shown.
    setWindowFlag(Qt::WindowCloseButtonHint, true);
    setMinimumSize(520, 210);
    resize(560, 230);
}

bool LutReadProgressDialog::askKeepUncheckedTable(QWidget *parent, const QString &message)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("LUT 校验未通过"),
                    QStringLiteral("%1\n\n读取到的数据与 LUT 表头不符，可能不是设备中的 LUT"
                                   "（例如混入了其他请求的应答）。\n仍要保存该文件吗？")
                        .arg(message),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("仍然保存"));
    box.button(QMessageBox::No)->setText(QStringLiteral("不保存"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void LutReadProgressDialog::finishWithResult(const QString &resultCode, const QString &message)
{
    if (resultCode == QLatin1String("success")) {
        setFinishedHeading(QStringLiteral("LUT读取完成"), QStringLiteral("LUT 读取完成"));
        // Success fills the bar to 100; an empty message falls back to a fixed success text.
        showResult(100, QStringLiteral("LUT读取成功"), QStringLiteral("color: #107c10; font-weight: 700;"),
                   message.isEmpty() ? QStringLiteral("LUT 读取成功") : message);
    } else if (resultCode == QLatin1String("check_fail")) {
        setFinishedHeading(QStringLiteral("LUT校验未通过"), QStringLiteral("LUT 校验未通过"));
        // A failed check passes -1, so the bar stays where the read stopped and is not reset.
        showResult(-1, QStringLiteral("LUT校验未通过"), QStringLiteral("color: #c42b1c; font-weight: 700;"),
                   message.isEmpty() ? QStringLiteral("LUT 校验未通过") : message);
    } else {
        // Every code other than the two above lands here, including read_fail and any unknown one.
        setFinishedHeading(QStringLiteral("LUT读取失败"), QStringLiteral("LUT 读取失败"));
        showResult(-1, QStringLiteral("LUT读取失败"), QStringLiteral("color: #c42b1c; font-weight: 700;"),
                   message.isEmpty() ? QStringLiteral("LUT 读取失败") : message);
    }
}
