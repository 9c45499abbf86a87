// The main window's service to the monitor window it opens.
#include "mainwindow/MainWindow.h"

#include <QPointer>

// Builds the set of callbacks the monitor window uses to reach this window. A null window yields a
// MonitorHost whose members are left default-constructed.
MonitorHost monitorHostFor(MainWindow *window)
{
    MonitorHost host;
    if (!window)
        return host;
    // Every lambda captures this QPointer, not the raw pointer. Once the main window is destroyed,
    // the calls report nothing to save, do nothing, return a failure, or return an empty list.
    QPointer<MainWindow> guard(window);
    host.needsSaveBeforeClose = [guard] { return guard && guard->needsSaveBeforeClose(); };
    host.saveParamsToFlash = [guard] {
        if (guard)
            guard->saveParamsToFlash();
    };
    host.readParamByKey = [guard](const QString &key, bool updateUi, int timeoutMs, int attempts) {
        return guard ? guard->readParamByKey(key, updateUi, timeoutMs, attempts)
                     : BoolResult::failure(QStringLiteral("主窗口已关闭"));
    };
    host.readAllParams = [guard](bool snapshot, int timeoutMs, int attempts) {
        return guard ? guard->readAllParams(snapshot, timeoutMs, attempts) : QStringList();
    };
    return host;
}
