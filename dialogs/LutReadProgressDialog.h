#pragma once

#include "dialogs/ProgressDialogBase.h"

// Progress of a LUT read-back; its title-bar close button is there but refuses until the end.
class LutReadProgressDialog : public ProgressDialogBase
{
    Q_OBJECT
public:
    explicit LutReadProgressDialog(QWidget *parent = nullptr);

public slots:
    // "success" or, from the worker, "read_fail" (any other code counts as a failure).
    void finishWithResult(const QString &resultCode, const QString &message);
};
