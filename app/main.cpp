#include "mainwindow/MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zor_controller"));
    QApplication::setApplicationVersion(QStringLiteral("v1.1.0"));
    MainWindow window;
    window.showMaximized();
    return app.exec();
}
