#include "dialogs/LutReadProgressDialog.h"

LutReadProgressDialog::LutReadProgressDialog(QWidget *parent)
    : ProgressDialogBase(QStringLiteral("LUT读取中"), QStringLiteral("正在读取 LUT，请保持通信稳定"), parent)
{
    setWindowFlag(Qt::WindowCloseButtonHint, true);
    setMinimumSize(520, 210);
    resize(560, 230);
}

void LutReadProgressDialog::finishWithResult(const QString &resultCode, const QString &message)
{
    if (resultCode == QLatin1String("success")) {
        setFinishedHeading(QStringLiteral("LUT读取完成"), QStringLiteral("LUT 读取完成"));
        showResult(100, QStringLiteral("LUT读取成功"), QStringLiteral("color: #107c10; font-weight: 700;"),
                   message.isEmpty() ? QStringLiteral("LUT 读取成功") : message);
    } else {
        setFinishedHeading(QStringLiteral("LUT读取失败"), QStringLiteral("LUT 读取失败"));
        showResult(-1, QStringLiteral("LUT读取失败"), QStringLiteral("color: #c42b1c; font-weight: 700;"),
                   message.isEmpty() ? QStringLiteral("LUT 读取失败") : message);
    }
}
