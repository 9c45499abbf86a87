/*
 * Tests the program's start-up functions in one process, with main reproducing the program's own
 * order: locale first, then the application object, then the rest. Qt Test runs the slots in
 * declaration order, and later slots depend on earlier ones. The frame-type check must come before
 * anything registers the type, and the offscreen refusal rows expect a log line, which only works
 * once logAndConfigStartInOrder has started the logger. All slots share the private home and log
 * folder set up in initTestCase.
 */
#include "app/StartUp.h"
#include "common/AppConfig.h"
#include "common/AppStyle.h"
#include "common/Logger.h"
#include "device/DebugFrameInfo.h"
#include "mainwindow/MainWindow.h"

#include <clocale>
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLocale>
#include <QRegularExpression>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

namespace {

// Screenshots go wherever ZOR_ARTEFACT_DIR points when it is set. The static fallback folder lives
// until the process exits, so screenshots from every slot stay together, and mkpath creates a
// missing folder before the name is joined onto it.
QString artefactPath(const QString &name)
{
    // Without an artefact folder, the test's own temporary folder.
    static const QTemporaryDir own;
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR", own.path());
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

// A missing or unreadable log gives an empty list. Empty pieces, including the one after the final
// newline, are dropped, so the size equals the number of entries.
QStringList logLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class TestStartUp : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QTemporaryDir home;

private slots:
    // Runs once before any slot, so every later start-up call sees the redirected paths and log
    // folder.
    void initTestCase()
    {
        // Per-user folders (the icon's cache folder among them) under a private home.
        QVERIFY(home.isValid());
        // HOME is replaced before test mode is switched on, so per-user locations resolve under
        // the temporary home rather than the real one.
        qputenv("HOME", QFile::encodeName(home.path()));
        QStandardPaths::setTestModeEnabled(true);
        // The logger is pointed at a subfolder of the shared temporary folder before anything
        // starts it.
        Logger::instance().setLogDirForTesting(dir.filePath(QStringLiteral("log")));
    }

    // Must run first: nothing in this process has named the type before.
    void frameTypeRegistered()
    {
        // UnknownType here shows that the registration comes from registerMetaTypes and not from
        // merely including the header.
        QCOMPARE(QMetaType::type("DebugFrameInfo"), int(QMetaType::UnknownType));
        registerMetaTypes();
        const int id = QMetaType::type("DebugFrameInfo");
        QCOMPARE(id, qMetaTypeId<DebugFrameInfo>());
        DebugFrameInfo frame;
        // Distinctive values that a default-constructed frame would not have, so the checks below
        // prove the variant copied the real contents.
        frame.pos_lut = 9999999;
        frame.waveform = QVector<double>(512, 7.0);
        // A queued call copies the value through the registered type.
        const QVariant copy(id, &frame);
        QCOMPARE(copy.value<DebugFrameInfo>().pos_lut, 9999999);
        QCOMPARE(copy.value<DebugFrameInfo>().waveform.size(), 512);
    }

    void applicationSetup()
    {
        setupApplication();
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("zor_controller"));
        QCOMPARE(QApplication::style()->objectName(), QStringLiteral("fusion"));
        const QFont font = QApplication::font();
        // The requested family is kept even where it is not installed; the fallback check below
        // covers that case.
        QCOMPARE(font.family(), QStringLiteral("Microsoft YaHei UI"));
        QCOMPARE(font.pointSize(), 10);
        QVERIFY(!font.bold() && !font.italic());
        // The family is absent here: it must resolve to an installed CJK face.
        if (QFontDatabase().families().contains(QStringLiteral("Noto Sans CJK SC")))
            QCOMPARE(QFontInfo(font).family(), QStringLiteral("Noto Sans CJK SC"));
        // The font must be able to draw a Chinese character, whatever face it resolved to.
        QVERIFY(QFontMetrics(font).inFont(QChar(0x9519))); // 错
        // Qt's own texts speak the program's language: the standard buttons of a box.
        QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QStringList texts;
        for (QAbstractButton *b : box.buttons())
            texts << b->text();
        // Sorting makes the comparison independent of the order buttons() returns them in.
        texts.sort();
        QCOMPARE(texts, QStringList({QStringLiteral("取消"), QStringLiteral("否(&N)"), QStringLiteral("是(&Y)")}));
    }

    // The locale that main() sets before the application exists (this test's main does the
    // same): the program's own texts and the date column of Qt's file dialog are Chinese.
    void chineseLocale()
    {
        // Only the dates change: the characters stay as the environment names them, whether or
        // not the system has the Chinese locale installed.
        QCOMPARE(QByteArray(std::setlocale(LC_CTYPE, nullptr)), QByteArray("C.UTF-8"));
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        QCOMPARE(QLocale().country(), QLocale::China);
        QTemporaryDir files;
        QFile file(files.filePath(QStringLiteral("a.hex")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Forcing the non-native dialog makes it build a QFileSystemModel child that findChild can
        // reach.
        QFileDialog dialog(nullptr, QStringLiteral("选择固件文件"), files.path());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setViewMode(QFileDialog::Detail);
        dialog.show();
        auto *model = dialog.findChild<QFileSystemModel *>();
        QVERIFY(model);
        QModelIndex name;
        // QFileSystemModel fills in the background, so this waits until the file is indexed and
        // column 3 (date modified) has text.
        QVERIFY(QTest::qWaitFor([&] {
            name = model->index(file.fileName());
            return name.isValid() && !model->data(name.siblingAtColumn(3)).toString().isEmpty();
        }));
        const QString date = model->data(name.siblingAtColumn(3)).toString();
        // The screenshot is taken before reject() closes the dialog.
        dialog.grab().save(artefactPath(QStringLiteral("startup_file_dialog.png")));
        dialog.reject();
        // A Chinese AM/PM marker and no Latin letters means the date was formatted with the
        // Chinese locale, not an English one.
        QVERIFY2(date.contains(QStringLiteral("午")) && !date.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))),
                 qPrintable(date));
    }

    void logAndConfigStartInOrder()
    {
        const QString conf = dir.filePath(QStringLiteral("conf.ini"));
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Includes a lowercase level and an uppercase direction so the expected log can show how
        // each is normalised.
        f.write("model=ZX-100\nloader_ver=1.0.3\nuser_ver=2.1.0\nmeasure_range=150\ndirection=NEG\nlog_level=debug\n");
        f.close();

        startLogAndConfig(conf);
        // The version is the program's own, not either device version from the file.
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("v1.1.0"));
        QStringList lines = logLines(Logger::instance().currentFilePath());
        // Exactly four entries: a second start or an extra line would fail here.
        QCOMPARE(lines.size(), 4);
        for (QString &line : lines)
            line = line.mid(26);
        // The order is fixed: logger, application, then the config and locale that depend on it.
        QCOMPARE(lines, (QStringList{
                            QStringLiteral("[INFO] logger started, level=DEBUG, protocol_detail=on"),
                            QStringLiteral("[INFO] application started, version=v1.1.0"),
                            QStringLiteral("[DEBUG] config loaded: model=ZX-100, loader_ver=1.0.3, user_ver=2.1.0, "
                                           "measure_range=150, direction=neg"),
                            QStringLiteral("[DEBUG] locale: zh_CN, system date format: %1")
                                .arg(QLocale(QLocale::Chinese, QLocale::China).dateTimeFormat(QLocale::ShortFormat)),
                        }));
        // Checks where configPath reports the file, independent of the folder the test wrote it
        // to.
        QVERIFY(configPath().endsWith(QStringLiteral("/conf.ini")));
        QCOMPARE(QFileInfo(configPath()).absolutePath(), QCoreApplication::applicationDirPath());
    }

    void toolTipLook()
    {
        applyLook(*qApp);
        const QString rule = QStringLiteral("QToolTip { background-color: #16181c; color: #f6f1c7; "
                                            "border: 1px solid #8a8a8a; padding: 4px 6px; }");
        // The tooltip rule must be appended after the general sheet exactly once, with nothing
        // else added.
        QCOMPARE(qApp->styleSheet(), appStyleSheet() + rule);
        const QPalette tips = QToolTip::palette();
        // All three colour groups are checked so tooltips of inactive or disabled widgets look the
        // same.
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(tips.color(g, QPalette::ToolTipBase), QColor(QStringLiteral("#16181c")));
            QCOMPARE(tips.color(g, QPalette::ToolTipText), QColor(QStringLiteral("#f6f1c7")));
        }
    }

    void mainWindowShowsBrandAndVersion()
    {
        // The window is built only after the config has been loaded.
        AppConfig::instance().load(QString());
        MainWindow window;
        // The title combines the brand with the version set by startLogAndConfig.
        QCOMPARE(window.windowTitle(), QStringLiteral("ZOR Controller v1.1.0"));
        window.showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.grab().save(artefactPath(QStringLiteral("startup_main_window.png")));
    }

    // Desktop platforms show windows; offscreen and minimal do not.
    void platformsThatShowWindows_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("shows");
        QTest::newRow("xcb") << "xcb" << true;
        QTest::newRow("wayland") << "wayland" << true;
        QTest::newRow("offscreen") << "offscreen" << false;
        QTest::newRow("minimal") << "minimal" << false;
    }

    void platformsThatShowWindows()
    {
        QFETCH(QString, platform);
        QFETCH(bool, shows);
        QCOMPARE(platformShowsWindows(platform), shows);
    }

    // Where windows can be seen the refusal is a critical box; where none can (this test runs
    // under the offscreen platform) it is a log line, and the start ends without waiting.
    void refusal_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("screen");
        QTest::addColumn<QString>("text");
        const QString running = QStringLiteral("已有其他的ZOR烧录程序在运行");
        const QString failed = QStringLiteral("创建共享内存失败");
        QTest::newRow("already running, box") << int(SingleInstanceGuard::Outcome::AlreadyRunning) << true << running;
        QTest::newRow("create failed, box") << int(SingleInstanceGuard::Outcome::CreateFailed) << true << failed;
        QTest::newRow("already running, offscreen") << int(SingleInstanceGuard::Outcome::AlreadyRunning) << false << running;
        QTest::newRow("create failed, offscreen") << int(SingleInstanceGuard::Outcome::CreateFailed) << false << failed;
    }

    void refusal()
    {
        QFETCH(int, outcome);
        QFETCH(bool, screen);
        QFETCH(QString, text);
        // Every row runs under offscreen, so the screen column, not the platform, decides which
        // path is tested.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        const QString logPath = Logger::instance().currentFilePath();
        // Counting lines first means only lines added by this row are checked.
        const int linesBefore = logLines(logPath).size();
        QString title, shown;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool parentless = false;
        int boxes = 0;
        // refuseStart blocks inside the box's modal loop, and this timer fires within that loop
        // every 20 ms to inspect and answer the box.
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            ++boxes;
            // Stopping after the first box means a second box would go unanswered rather than be
            // counted.
            poll.stop();
            title = box->windowTitle();
            shown = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            parentless = box->parentWidget() == nullptr;
            box->grab().save(artefactPath(QStringLiteral("startup_refusal_%1.png").arg(outcome)));
            // Clicking OK ends the modal loop, which lets refuseStart return its code.
            box->button(QMessageBox::Ok)->click();
        });
        poll.start();
        const auto outcomeValue = static_cast<SingleInstanceGuard::Outcome>(outcome);
        // The two-argument call forces the box path; the one-argument call decides from the
        // platform, which is offscreen here.
        const int code = screen ? refuseStart(outcomeValue, true) : refuseStart(outcomeValue);
        QCOMPARE(code, 1);
        const QStringList added = logLines(logPath).mid(linesBefore);
        if (!screen) {
            QCOMPARE(boxes, 0);
            for (QWidget *w : QApplication::topLevelWidgets())
                QVERIFY2(!qobject_cast<QMessageBox *>(w), "a box was made");
            // The message must be the last line added, after the 26-character prefix is removed.
            QVERIFY2(!added.isEmpty() && added.last().mid(26) == QStringLiteral("[ERROR] start refused: ") + text,
                     qPrintable(added.join(QLatin1Char('\n'))));
            return;
        }
        // Exactly one box, captured with its title, text, icon, sole OK button and lack of a
        // parent.
        QCOMPARE(boxes, 1);
        QCOMPARE(title, QStringLiteral("错误"));
        QCOMPARE(shown, text);
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(parentless);
        QVERIFY2(added.isEmpty(), qPrintable(added.join(QLatin1Char('\n')))); // the logger is not started for it
    }
};

// As the program's main(): the locale is chosen before the application object exists.
int main(int argc, char *argv[])
{
    // A character locale every system has, as a user's environment names one.
    qputenv("LC_CTYPE", "C.UTF-8");
    // Must come before QApplication, which takes its locale when it is constructed.
    useChineseLocale();
    QApplication app(argc, argv);
    // Runs after the application exists, since it adjusts the locale the application set up.
    keepSystemLocaleBesideDates();
    // A fixed 96 DPI keeps font metrics and screenshots the same on every screen.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestStartUp test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_StartUp.moc"
