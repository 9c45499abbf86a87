#pragma once

#include <QString>

// Outcome of a device task or action: a success flag and the text for the user (empty on success).
struct BoolResult
{
    bool ok = false;
    QString message;

    static BoolResult success() { return BoolResult{true, QString()}; }
    static BoolResult failure(const QString &text) { return BoolResult{false, text}; }
};
