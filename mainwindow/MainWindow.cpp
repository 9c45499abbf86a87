#include "mainwindow/MainWindow.h"

#include "common/AppConfig.h"

#include <QCoreApplication>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("%1 Controller %2")
                       .arg(AppConfig::instance().brand(), QCoreApplication::applicationVersion()));
    resize(1500, 900);
}
