/*
 * Checks the application style sheet and its check-box icon. appStyleSheetFor puts the icon path
 * into the sheet as a url with forward slashes, and checkIconPath draws a 16×16 icon into the
 * per-user cache, drawing it again if the file is gone. The remaining slots apply the sheet to
 * real widgets. They collect style warnings through a swapped message handler, sample button
 * colours by role with setRole, and measure header text contrast with measureTextContrast. Grabbed
 * pictures go to an artefact folder. Each slot that sets the sheet clears it again before its
 * checks, so one slot's sheet does not reach the next.
 */
#include "common/AppStyle.h"
#include "support/TextContrast.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Filled by collectWarnings while its handler is installed, and read by sheetAppliesCleanly.
QStringList styleWarnings;

// Keeps warnings, critical and fatal messages and drops debug and info output.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        styleWarnings << msg;
}

void saveArtefact(const QWidget &w, const QString &name)
{
    // Without an artefact folder, the test's own temporary folder.
    static const QTemporaryDir own;
    // The folder comes from an environment variable when set; otherwise the static temporary
    // folder, which lasts until the program exits, so every saved picture stays there until then.
    const QString dir = qEnvironmentVariable("ZOR_ARTEFACT_DIR", own.path());
    QDir().mkpath(dir);
    // QWidget::grab is non-const, hence the cast.
    const_cast<QWidget &>(w).grab().save(QDir(dir).filePath(name));
}

// Colour of the button's face at its left edge, away from the text.
QColor faceColour(QPushButton &b)
{
    const QImage img = b.grab().toImage();
    // Scales the logical x of 4 to image pixels: a 120-wide button grabbed into a 240-wide image
    // is sampled at x = 8.
    return img.pixelColor(4 * img.width() / b.width(), img.height() / 2);
}

// Compares the red, green and blue channels each within the tolerance and ignores alpha.
bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestAppStyle : public QObject
{
    Q_OBJECT
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        // Per-user folders (the icon's cache folder among them) under a private home.
        QVERIFY(home.isValid());
        // Per-user folders resolve under the temporary home, and test mode gives QStandardPaths
        // its separate test locations.
        qputenv("HOME", QFile::encodeName(home.path()));
        QStandardPaths::setTestModeEnabled(true);
        // Fusion draws the same on every platform, so the sampled colours do not depend on the
        // native style.
        QApplication::setStyle(QStringLiteral("Fusion"));
    }

    void iconUrlUsesForwardSlashes_data()
    {
        QTest::addColumn<QString>("iconPath");
        QTest::addColumn<QString>("url");
        QTest::newRow("windows path") << "C:\\Users\\li\\AppData\\Local\\zor_controller\\cache\\zor_check.png"
                                      << "url(\"C:/Users/li/AppData/Local/zor_controller/cache/zor_check.png\")";
        QTest::newRow("unix path") << "/home/li/.cache/zor_controller/zor_check.png"
                                   << "url(\"/home/li/.cache/zor_controller/zor_check.png\")";
    }

    void iconUrlUsesForwardSlashes()
    {
        QFETCH(QString, iconPath);
        QFETCH(QString, url);
        const QString sheet = appStyleSheetFor(iconPath);
        // The path appears in exactly one url, with the placeholder replaced and no backslash left
        // anywhere in the sheet.
        QCOMPARE(sheet.count(url), 1);
        QVERIFY(!sheet.contains(QLatin1String("__ZOR_CHECK_PATH__")));
        QVERIFY(!sheet.contains(QLatin1Char('\\')));
    }

    void checkIconDrawnAndRedrawn()
    {
        const QString path = checkIconPath();
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("zor_check.png"));
        QVERIFY(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
        QImage icon(path);
        QCOMPARE(icon.size(), QSize(16, 16));
        QVERIFY(icon.hasAlphaChannel());
        // The corner is transparent, while a pixel on the stroke is opaque white.
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(icon.pixelColor(7, 11), QColor(Qt::white)); // on the stroke
        QVERIFY(appStyleSheet().contains(QStringLiteral("url(\"%1\")").arg(path)));

        // Deletes the icon to check that the next call draws it again at the same path.
        QVERIFY(QFile::remove(path));
        QCOMPARE(checkIconPath(), path);
        QVERIFY(QImage(path).size() == QSize(16, 16));
    }

    // Sets the whole sheet on a panel of the styled widgets: it must parse, and the picture
    // goes to the artefacts for a look.
    void sheetAppliesCleanly()
    {
        styleWarnings.clear();
        // Any style parser warning raised while the sheet is set or the panel is shown is
        // captured.
        const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
        qApp->setStyleSheet(appStyleSheet());

        QWidget panel;
        auto *layout = new QVBoxLayout(&panel);
        auto *group = new QGroupBox(QStringLiteral("串口设置"));
        auto *gl = new QVBoxLayout(group);
        auto *combo = new QComboBox;
        combo->addItems({QStringLiteral("COM1"), QStringLiteral("COM2")});
        gl->addWidget(combo);
        gl->addWidget(new QLineEdit(QStringLiteral("115200")));
        auto *spin = new QSpinBox;
        spin->setValue(42);
        gl->addWidget(spin);
        auto *check = new QCheckBox(QStringLiteral("保存到Flash"));
        check->setChecked(true);
        gl->addWidget(check);
        layout->addWidget(group);
        // The empty role stands for a plain button, followed by each named role.
        const QStringList roles{QString(), "primary", "secondary", "connect", "danger"};
        for (const QString &role : roles) {
            auto *b = new QPushButton(role.isEmpty() ? QStringLiteral("普通") : role);
            setRole(b, role);
            layout->addWidget(b);
        }
        auto *disabled = new QPushButton(QStringLiteral("禁用"));
        setRole(disabled, QStringLiteral("primary"));
        disabled->setEnabled(false);
        layout->addWidget(disabled);
        auto *bar = new QProgressBar;
        bar->setValue(60);
        layout->addWidget(bar);
        auto *tabs = new QTabWidget;
        tabs->addTab(new QLabel(QStringLiteral("参数")), QStringLiteral("参数"));
        tabs->addTab(new QLabel(QStringLiteral("LUT")), QStringLiteral("LUT"));
        layout->addWidget(tabs);
        auto *chip = new QLabel(QStringLiteral("自动Y"));
        chip->setObjectName(QStringLiteral("scaleChip"));
        chip->setProperty("status", QStringLiteral("on"));
        layout->addWidget(chip);
        panel.resize(320, 560);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        saveArtefact(panel, QStringLiteral("app_style_panel.png"));

        // The handler is restored and the sheet cleared before the checks, so a failure leaves
        // neither behind.
        qInstallMessageHandler(previous);
        qApp->setStyleSheet(QString());
        // Only messages mentioning "style" fail the test, and all messages are printed on failure.
        QVERIFY2(styleWarnings.filter(QStringLiteral("style")).isEmpty(), qPrintable(styleWarnings.join('\n')));
        QCOMPARE(spin->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    }

    void roleColours_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QColor>("face");
        QTest::newRow("primary") << "primary" << QColor(0x00, 0x70, 0xca);
        QTest::newRow("connect") << "connect" << QColor(0x17, 0x79, 0x46);
        QTest::newRow("danger") << "danger" << QColor(0xce, 0x33, 0x2b);
        QTest::newRow("secondary") << "secondary" << QColor(0xf6, 0xf6, 0xf6);
        QTest::newRow("plain") << "" << QColor(0xf6, 0xf6, 0xf6);
    }

    // A role set after the sheet took effect changes the colours at once.
    void roleColours()
    {
        QFETCH(QString, role);
        QFETCH(QColor, face);
        qApp->setStyleSheet(appStyleSheet());
        QPushButton button(QStringLiteral("打开"));
        button.resize(120, 32);
        // The role is set, the button shown, and the role then changed, to check that a role
        // changed after styling takes effect at once.
        setRole(&button, QStringLiteral("connect"));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        setRole(&button, role);
        // Sampled while the sheet still applies.
        const QColor got = faceColour(button);
        saveArtefact(button, QStringLiteral("app_style_role_%1.png").arg(role.isEmpty() ? QStringLiteral("plain") : role));
        qApp->setStyleSheet(QString());
        // A per-channel tolerance of 24 allows for gradients and smoothing on the face.
        QVERIFY2(near(got, face, 24), qPrintable(got.name()));
        // The role is kept as the "role" property, with the empty string for a plain button.
        QCOMPARE(button.property("role").toString(), role);
    }

    // The column headers of item views (the file dialogs' file lists among them) keep their text
    // readable on their face.
    void itemViewHeadersReadable()
    {
        qApp->setStyleSheet(appStyleSheet());
        QTreeWidget tree;
        tree.setHeaderLabels({QStringLiteral("名称"), QStringLiteral("Size")});
        new QTreeWidgetItem(&tree, {QStringLiteral("厚度_20260101_000000.csv"), QStringLiteral("1 KB")});
        tree.resize(360, 160);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        // Measured while the sheet still applies, before it is cleared.
        const QList<TextContrast> contrasts = measureTextContrast(&tree);
        saveArtefact(tree, QStringLiteral("app_style_header.png"));
        qApp->setStyleSheet(QString());
        int headers = 0;
        for (const TextContrast &c : contrasts) {
            headers += c.kind == QLatin1String("header") ? 1 : 0;
            // Every measured text must reach a contrast of at least 4.5; the failure message lists
            // all measurements.
            QVERIFY2(c.ratio >= 4.5, qPrintable(describeContrasts(contrasts)));
        }
        // Both column headers must be among the measured texts.
        QCOMPARE(headers, 2);
    }

    void setRoleOnNullDoesNothing()
    {
        // Passes as long as the call returns.
        setRole(nullptr, QStringLiteral("danger"));
    }
};

QTEST_MAIN(TestAppStyle)
#include "tst_AppStyle.moc"
