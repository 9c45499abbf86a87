/*
 * Runs the start steps in their required order: some before the application object exists, the
 * locale repair just after it, and the single-instance check before any log or configuration is
 * touched. Then the maximized main window runs the event loop, whose exit code is logged and
 * returned.
 */
#include "app/SingleInstanceGuard.h"
#include "app/StartUp.h"
#include "common/Logger.h"
#include "mainwindow/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    registerMetaTypes();
    setHighDpiAttributes();
    useChineseLocale();
    QApplication app(argc, argv);
    keepSystemLocaleBesideDates();
    setupApplication();

    // Held until main returns: while it exists a second start stops here.
    SingleInstanceGuard instance(QString::fromLatin1(kSingleInstanceKey));
    const SingleInstanceGuard::Outcome outcome = instance.acquire();
    if (outcome != SingleInstanceGuard::Outcome::Acquired)
        return refuseStart(outcome);

    startLogAndConfig(configPath());
    applyLook(app);

    MainWindow window;
    window.showMaximized();
    const int code = app.exec();
    // The guard still holds its lock here; it is released only when main returns.
    Logger::instance().log(LogLevel::Info, QStringLiteral("application exited with code %1").arg(code));
    return code;
}
