#pragma once

#include "dialogs/ProgressDialogBase.h"

// Progress of a LUT read-back; its title-bar close button is there but refuses until the end.
class LutReadProgressDialog : public ProgressDialogBase
{
    Q_OBJECT
public:
    explicit LutReadProgressDialog(QWidget *parent = nullptr);

    // Asks whether a read-back that does not check against its own header is to be saved anyway;
    // message names what does not check. The default answer (Enter, Escape, closing) is not to save.
    static bool askKeepUncheckedTable(QWidget *parent, const QString &message);

public slots:
    // "success", or from the worker "read_fail" or "check_fail" (any other code counts as a failure).
    void finishWithResult(const QString &resultCode, const QString &message);
};
