/*
 * Carries out the start steps that main() calls in turn. Locale and high-DPI settings are made
 * before the QApplication exists, and the C library's locale is repaired right after it. Next come
 * the name, style, font and Qt translations, and the refusal path when the single-instance lock is
 * not won. Last come the log and conf.ini and the tool-tip look. The steps share process-wide
 * state (Qt's application settings, the Logger and AppConfig singletons), so their order matters.
 */
#include "app/StartUp.h"

#include "common/AppConfig.h"
#include "common/AppPaths.h"
#include "common/AppStyle.h"
#include "common/Logger.h"
#include "common/QtTranslations.h"
#include "device/DebugFrameInfo.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QToolTip>

#include <clocale>
#include <cstdio>

const char *const kAppVersion = "v1.1.0";
const char *const kSingleInstanceKey = "zor_shared_mem";

void registerMetaTypes()
{
    qRegisterMetaType<DebugFrameInfo>("DebugFrameInfo");
}

void setHighDpiAttributes()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
}

void useChineseLocale()
{
#ifndef Q_OS_WIN
    // Elsewhere the system's date texts follow the environment, read by the first use of any
    // locale (so first); LC_ALL, when set, is the user's explicit choice for everything and
    // stays in force.
    if (qEnvironmentVariableIsEmpty("LC_ALL"))
        qputenv("LC_TIME", "zh_CN.UTF-8");
#endif
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
}

void keepSystemLocaleBesideDates()
{
#ifndef Q_OS_WIN
    // LC_TIME is the one category left out, so it keeps whatever the application object's start
    // gave it; taken one by one, a missing locale fails only its own category instead of all of
    // them.
    for (int category : {LC_CTYPE, LC_NUMERIC, LC_COLLATE, LC_MONETARY, LC_MESSAGES})
        std::setlocale(category, "");
#endif
}

void setupApplication()
{
    QApplication::setApplicationName(QStringLiteral("zor_controller"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    // The font is not installed outside Windows; a CJK face of the system stands in for it so
    // that the Chinese texts render.
    QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"),
                               {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei"),
                                QStringLiteral("Droid Sans Fallback")});
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
    installQtChineseTranslations();
}

bool platformShowsWindows(const QString &platformName)
{
    // Any other name, an empty one included, counts as a platform that shows windows.
    return platformName != QLatin1String("offscreen") && platformName != QLatin1String("minimal")
           && platformName != QLatin1String("minimalegl");
}

int refuseStart(SingleInstanceGuard::Outcome outcome)
{
    // The platform name is only known once the application object exists, so this overload must
    // run after it; the two-argument form lets a caller decide without one.
    return refuseStart(outcome, platformShowsWindows(QGuiApplication::platformName()));
}

int refuseStart(SingleInstanceGuard::Outcome outcome, bool showBox)
{
    // Every outcome but AlreadyRunning gets the second text; main calls this only when the outcome
    // is not Acquired.
    const QString text = outcome == SingleInstanceGuard::Outcome::AlreadyRunning
                             ? QStringLiteral("已有其他的ZOR烧录程序在运行")
                             : QStringLiteral("创建共享内存失败");
    std::fprintf(stderr, "%s\n", (QStringLiteral("错误：") + text).toUtf8().constData());
    // Flushed so that the line is out before the box below waits for the user's answer.
    std::fflush(stderr);
    if (showBox) {
        QMessageBox::critical(nullptr, QStringLiteral("错误"), text, QMessageBox::Ok);
    } else {
        Logger &logger = Logger::instance();
        // A refused start returns before startLogAndConfig runs, so the log is started here from
        // the same conf.ini.
        logger.init(configPath());
        logger.log(LogLevel::Error, QStringLiteral("start refused: %1").arg(text));
    }
    // The exit code is 1 on both paths, with or without a box.
    return 1;
}

QString configPath()
{
    return QDir(appDirPath()).filePath(QStringLiteral("conf.ini"));
}

void startLogAndConfig(const QString &confPath)
{
    Logger &logger = Logger::instance();
    logger.init(confPath);
    AppConfig &config = AppConfig::instance();
    config.load(confPath);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    logger.log(LogLevel::Info, QStringLiteral("application started, version=%1").arg(QString::fromLatin1(kAppVersion)));
    logger.log(LogLevel::Debug,
               QStringLiteral("config loaded: model=%1, loader_ver=%2, user_ver=%3, measure_range=%4, direction=%5")
                   .arg(config.model(), config.loaderVer(), config.userVer(),
                        QString::number(config.measureRange()), config.direction()));
    // The texts' locale, and the system's short date and time format (a file list's dates).
    logger.log(LogLevel::Debug, QStringLiteral("locale: %1, system date format: %2")
                                    .arg(QLocale().name(), QLocale::system().dateTimeFormat(QLocale::ShortFormat)));
}

void applyLook(QApplication &app)
{
    // The palette and the style-sheet rule carry the same two colours, so tool tips look alike
    // whichever of them draws them.
    QPalette tips = QToolTip::palette();
    tips.setBrush(QPalette::All, QPalette::ToolTipBase, QBrush(QColor(QStringLiteral("#16181c"))));
    tips.setBrush(QPalette::All, QPalette::ToolTipText, QBrush(QColor(QStringLiteral("#f6f1c7"))));
    QToolTip::setPalette(tips);
    app.setStyleSheet(appStyleSheet()
                      + QStringLiteral("QToolTip { background-color: #16181c; color: #f6f1c7; "
                                       "border: 1px solid #8a8a8a; padding: 4px 6px; }"));
}
