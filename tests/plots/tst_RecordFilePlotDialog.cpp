// The record-file viewer as a user meets it: real files in a temporary folder, the real file
// chooser and warning box answered by the test, the plot's graphs, ranges and texts.
#include "common/AppPaths.h"
#include "common/AppStyle.h"
#include "plots/RecordFilePlotDialog.h"
#include "plots/RecordFileFixtures.h"
#include "support/DialogTestUtil.h"
#include "support/TextContrast.h"

#include <cmath>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <qcustomplot.h>

// Registers QCPRange as a metatype so ranges_data can use it as a QTest column type.
Q_DECLARE_METATYPE(QCPRange)

namespace {

// Hint shown once a file is loaded but no graph is drawn; hintText compares against it.
const QString kPickText = QStringLiteral("请勾选要显示的数据项。");
// Hint shown before any file is loaded.
const QString kNoFileText = QStringLiteral("请选择一个 CSV 记录文件。");

} // namespace

class tst_RecordFilePlotDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Uses a fixed name, so a second write with the same name replaces the earlier file in the
    // same folder.
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        return writeBytes(path, content) ? path : QString();
    }

    // Widgets are found by object name, so these helpers depend on the dialog keeping the names
    // recordPlot, recordFileLabel and recordSummaryLabel.
    static QCustomPlot *plotOf(RecordFilePlotDialog &d) { return d.findChild<QCustomPlot *>(QStringLiteral("recordPlot")); }
    static QString fileText(RecordFilePlotDialog &d)
    {
        return d.findChild<QLabel *>(QStringLiteral("recordFileLabel"))->text();
    }
    static QString summaryText(RecordFilePlotDialog &d)
    {
        return d.findChild<QLabel *>(QStringLiteral("recordSummaryLabel"))->text();
    }
    // Matches a box by its visible text, which must equal the series key; returns null when there
    // is no match.
    static QCheckBox *check(RecordFilePlotDialog &d, const QString &key)
    {
        for (QCheckBox *box : d.findChildren<QCheckBox *>())
            if (box->text() == key)
                return box;
        return nullptr;
    }
    // "key+" checked, "key" enabled only, "-" disabled, in series order.
    static QString checkStates(RecordFilePlotDialog &d)
    {
        // Example output right after a capture file loads: "pos_lut+ xc+ y_fit_xc sens aese". Each
        // box is dereferenced, so all five boxes must exist.
        QStringList out;
        for (const RecordSeriesDef &def : recordSeriesDefs()) {
            QCheckBox *box = check(d, def.key);
            out << (!box->isEnabled() ? QStringLiteral("-") : box->isChecked() ? def.key + "+" : def.key);
        }
        return out.join(QLatin1Char(' '));
    }
    static QStringList graphNames(QCustomPlot *plot)
    {
        QStringList names;
        for (int i = 0; i < plot->graphCount(); ++i)
            names << plot->graph(i)->name();
        return names;
    }
    // Pixels of `area` closer to a line's colour than to the plot's background and to the
    // black of the axes.
    static int inkPixels(const QImage &image, const QRect &area, const QColor &colour)
    {
        const QColor background(QStringLiteral("#f9fbfd"));
        const QColor axes(Qt::black);
        // City-block distance over red, green and blue, from 0 for the same colour up to 765.
        auto distance = [](const QColor &a, const QColor &b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
        };
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor p = image.pixelColor(x, y);
                // A pixel counts only when it is strictly nearer the line's colour than both the
                // background and black; a tie counts as not ink.
                n += distance(p, colour) < std::min(distance(p, background), distance(p, axes)) ? 1 : 0;
            }
        }
        return n;
    }
    // The centred hint, or empty when the plot shows no text item.
    static QString hintText(QCustomPlot *plot)
    {
        // The hint is read only when the plot holds exactly one item and that item is a
        // QCPItemText. Anything else reads as no hint.
        if (plot->itemCount() != 1)
            return QString();
        auto *text = qobject_cast<QCPItemText *>(plot->item(0));
        return text ? text->text() : QString();
    }

private slots:
    void initTestCase()
    {
        // Test mode makes QStandardPaths resolve to test folders, so anything the dialog derives
        // from standard locations stays away from the user's own folders.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    void startsEmpty()
    {
        RecordFilePlotDialog d;
        QCOMPARE(d.windowTitle(), QStringLiteral("记录文件查看"));
        QVERIFY(!d.isModal());
        // The minimum size and the opening size are checked apart; the window opens larger than
        // its minimum.
        QVERIFY(d.minimumSize().width() >= 760 && d.minimumSize().height() >= 560);
        QVERIFY(d.width() >= 840 && d.height() >= 620);
        // Every row fits: the plot keeps its full height inside the window.
        QVERIFY(d.minimumSize().height() >= d.layout()->minimumSize().height());
        QCOMPARE(fileText(d), QStringLiteral("当前文件：未选择"));
        QCOMPARE(summaryText(d), QStringLiteral("请选择包含 pos_lut 或 xc 记录列的 CSV 文件。"));
        QCOMPARE(checkStates(d), QStringLiteral("- - - - -"));
        QCOMPARE(plotOf(d)->graphCount(), 0);
        QCOMPARE(hintText(plotOf(d)), kNoFileText);
        // An empty plot takes no mouse interactions.
        QCOMPARE(plotOf(d)->interactions(), QCP::Interactions());
        // A redraw with nothing loaded must keep the no-file hint rather than the pick hint.
        d.updatePlot(); // nothing loaded yet
        QCOMPARE(hintText(plotOf(d)), kNoFileText);
    }

    // A capture file loads all five series; pos_lut and xc are drawn.
    void showsCaptureFile()
    {
        const QString path = write(QStringLiteral("capture_20240506_070809.csv"), captureCsv(600));
        RecordFilePlotDialog d;
        d.show();
        // Waiting for exposure gives the plot its real size before loading, which the later
        // screenshots need.
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // On success the returned BoolResult carries an empty message.
        const BoolResult result = d.loadRecordFile(path);
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.message.isEmpty());
        QCOMPARE(d.lastLoadedPath(), path);
        QCOMPARE(fileText(d), QStringLiteral("当前文件：") + path);
        QCOMPARE(summaryText(d), QStringLiteral("已读取数据项：pos_lut: 600 点，xc: 600 点，y_fit_xc: 600 点，"
                                                "sens: 600 点，aese: 600 点"));
        // After a load, pos_lut and xc start checked; every other series with data is enabled but
        // unchecked.
        QCOMPARE(checkStates(d), QStringLiteral("pos_lut+ xc+ y_fit_xc sens aese"));
        QCustomPlot *plot = plotOf(d);
        QCOMPARE(graphNames(plot), QStringList({"pos_lut", "xc"}));
        QCOMPARE(plot->graph(0)->dataCount(), 600);
        QCOMPARE(plot->graph(0)->pen().color(), QColor("#2d6cdf"));
        QCOMPARE(plot->graph(0)->pen().widthF(), 1.6);
        QCOMPARE(plot->graph(1)->pen().color(), QColor("#d36a2b"));
        QCOMPARE(plot->graph(0)->lineStyle(), QCPGraph::lsLine);
        QVERIFY(plot->legend->visible());
        // No items: the hint is removed once graphs are drawn.
        QCOMPARE(plot->itemCount(), 0);
        // The x axis spans exactly the record indices, 1 to 600, with no margin.
        QCOMPARE(plot->xAxis->range().lower, 1.0);
        QCOMPARE(plot->xAxis->range().upper, 600.0);
        QCOMPARE(plot->xAxis->label(), QStringLiteral("记录序号"));
        QCOMPARE(plot->yAxis->label(), QStringLiteral("数值"));
        QVERIFY(plot->yAxis->range().lower < 238.0); // xc, the lower curve, is inside
        QVERIFY(plot->yAxis->range().upper > 152899.0);
        QVERIFY(!saveScreenshot(&d, QStringLiteral("record_viewer_capture")).isEmpty());

        // Each checkbox change redraws at once; no separate update call is needed.
        check(d, QStringLiteral("pos_lut"))->setChecked(false);
        check(d, QStringLiteral("y_fit_xc"))->setChecked(true);
        QCOMPARE(graphNames(plot), QStringList({"xc", "y_fit_xc"}));
        // With pos_lut hidden, the y range shrinks to the xc-sized values.
        QVERIFY(plot->yAxis->range().lower > 200.0);
        QVERIFY(!saveScreenshot(&d, QStringLiteral("record_viewer_xc_fit")).isEmpty());
    }

    void togglesSeries_data()
    {
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("graphs");
        QTest::addColumn<bool>("legend");
        QTest::newRow("none") << QStringList() << QStringList() << false;
        QTest::newRow("one") << QStringList{"sens"} << QStringList{"sens"} << false;
        // Graphs follow recordSeriesDefs order, not the order the boxes were checked. The legend
        // shows only when more than one graph is drawn.
        QTest::newRow("drawing order") << QStringList{"aese", "xc", "sens"} << QStringList{"xc", "sens", "aese"} << true;
    }

    void togglesSeries()
    {
        QFETCH(QStringList, checked);
        QFETCH(QStringList, graphs);
        QFETCH(bool, legend);
        RecordFilePlotDialog d;
        // The dialog is never shown here; loading and drawing must work on a hidden window.
        QVERIFY(d.loadRecordFile(write(QStringLiteral("toggle.csv"), captureCsv(20))).ok);
        for (const RecordSeriesDef &def : recordSeriesDefs())
            check(d, def.key)->setChecked(checked.contains(def.key));
        QCustomPlot *plot = plotOf(d);
        QCOMPARE(graphNames(plot), graphs);
        // The pick hint appears exactly when no graph is drawn.
        QCOMPARE(hintText(plot), graphs.isEmpty() ? kPickText : QString());
        QCOMPARE(plot->legend->visible(), legend); // no empty legend frame over the hint
    }

    // After a file that drew two series, a file that draws nothing shows the hint alone.
    void emptyStateAfterTwoSeries()
    {
        RecordFilePlotDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QVERIFY(d.loadRecordFile(write(QStringLiteral("two.csv"), captureCsv(40))).ok);
        QCustomPlot *plot = plotOf(d);
        QVERIFY(plot->legend->visible());
        // This file's xc column has no numbers, and sens is enabled but unchecked, so nothing is
        // drawn.
        QVERIFY(d.loadRecordFile(write(QStringLiteral("sens_only.csv"), "xc,sens\n,3\n,4\n")).ok);
        QCOMPARE(plot->graphCount(), 0);
        QCOMPARE(hintText(plot), kPickText);
        QVERIFY(!plot->legend->visible());
        QVERIFY(!saveScreenshot(&d, QStringLiteral("record_viewer_empty_state")).isEmpty());
    }

    void ranges_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QCPRange>("x");
        QTest::addColumn<QCPRange>("y");
        // The blank lines count, so the only point is record 3. The x range is widened by one to
        // 3..4, and the flat value 5 gets ±1.
        QTest::newRow("single point") << QByteArray("xc\n\n\n5\n") << QCPRange(3, 4) << QCPRange(4, 6);
        // Equal values get the same ±1 around them as a single point.
        QTest::newRow("equal values") << QByteArray("xc\n5\n5\n") << QCPRange(1, 2) << QCPRange(4, 6);
        // Rows 3 and 4 together expect a margin of a tenth of the spread but never less than one:
        // 1..2 gets 1, while 0..100 below gets 10.
        QTest::newRow("small spread") << QByteArray("xc\n1\n2\n") << QCPRange(1, 2) << QCPRange(0, 3);
        // xc gives 0 at record 1 and pos_lut 100 at record 2; the y range spans both series.
        QTest::newRow("tenth of the spread") << QByteArray("xc,pos_lut\n0,\n,100\n") << QCPRange(1, 2)
                                             << QCPRange(-10, 110);
    }

    void ranges()
    {
        QFETCH(QByteArray, content);
        QFETCH(QCPRange, x);
        QFETCH(QCPRange, y);
        RecordFilePlotDialog d;
        QVERIFY(d.loadRecordFile(write(QStringLiteral("range.csv"), content)).ok);
        QCustomPlot *plot = plotOf(d);
        QCOMPARE(plot->xAxis->range().lower, x.lower);
        QCOMPARE(plot->xAxis->range().upper, x.upper);
        QCOMPARE(plot->yAxis->range().lower, y.lower);
        QCOMPARE(plot->yAxis->range().upper, y.upper);
    }

    // Values far from zero or near the largest doubles: the load replaces the previous file's
    // range with a finite one the axis takes, wide enough to show a flat line.
    void extremeValues_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("representable"); // the axis can hold every value
        QTest::newRow("flat 1e17") << QByteArray("xc\n1e17\n1e17\n") << true;
        QTest::newRow("flat -1e17") << QByteArray("xc\n-1e17\n-1e17\n") << true;
        // Near the top of the double range, yet the rows expect the axis can still hold a padded
        // range around it.
        QTest::newRow("flat 2e249") << QByteArray("xc\n2e249\n") << true;
        QTest::newRow("plus and minus 1e308") << QByteArray("xc\n1e308\n-1e308\n") << false;
        QTest::newRow("one 1e308") << QByteArray("xc\n1e308\n") << false;
        QTest::newRow("1e308 beside small values") << QByteArray("xc,pos_lut\n1e308,5\n,7\n") << false;
        QTest::newRow("1e308 between small values") << QByteArray("xc\n5\n1e308\n7\n-1e308\n6\n") << false;
    }

    void extremeValues()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, representable);
        RecordFilePlotDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        // An ordinary file is loaded first, so that the range-changed check below can detect a
        // range left over from it.
        QVERIFY(d.loadRecordFile(write(QStringLiteral("before.csv"), "xc\n-3\n4\n")).ok);
        QCustomPlot *plot = plotOf(d);
        const QCPRange before = plot->yAxis->range();

        QVERIFY(d.loadRecordFile(write(QStringLiteral("extreme.csv"), content)).ok);
        const QCPRange y = plot->yAxis->range();
        QVERIFY2(y != before, "the previous file's range stayed");
        QVERIFY(std::isfinite(y.lower) && std::isfinite(y.upper));
        // validRange is QCustomPlot's own test of whether a range is usable by an axis.
        QVERIFY(QCPRange::validRange(y));
        // Lowest and highest plotted value over every drawn graph, for comparison with the axis
        // range.
        double lo = qInf(), hi = -qInf();
        for (int g = 0; g < plot->graphCount(); ++g) {
            for (auto it = plot->graph(g)->data()->constBegin(); it != plot->graph(g)->data()->constEnd(); ++it) {
                lo = qMin(lo, it->value);
                hi = qMax(hi, it->value);
            }
        }
        if (representable) {
            // Strictly inside: the padding must not have vanished into rounding at these
            // magnitudes.
            QVERIFY2(y.lower < lo && hi < y.upper, qPrintable(QStringLiteral("%1..%2").arg(y.lower).arg(y.upper)));
            // The line lies clear of both edges.
            QVERIFY(plot->yAxis->coordToPixel(lo) < plot->yAxis->coordToPixel(y.lower) - 5);
            QVERIFY(plot->yAxis->coordToPixel(hi) > plot->yAxis->coordToPixel(y.upper) + 5);
        } else {
            QVERIFY(y.upper > 1e240); // as close to the values as the axis can go
            // Values beyond the axis are drawn at its edge.
            QVERIFY2(y.lower <= lo && hi <= y.upper, qPrintable(QStringLiteral("%1..%2").arg(lo).arg(hi)));
        }
        // The data tag is used in the screenshot name, with spaces turned into underscores.
        QVERIFY(!saveScreenshot(&d, QStringLiteral("record_viewer_extreme_%1").arg(QTest::currentDataTag()).replace(' ', '_'))
                     .isEmpty());

        // What the screen shows: each line is a thin stroke through its points, however far
        // they lie. A point far outside the axis once made the painter fill wedges of the
        // plot with the line's colour.
        const QImage image = plot->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect area = plot->axisRect()->rect();
        for (int g = 0; g < plot->graphCount(); ++g) {
            const QCPGraph *graph = plot->graph(g);
            const int ink = inkPixels(image, area, graph->pen().color());
            // Ink may cover at most a twentieth of the axis rect; a 600×400 rect allows 12000
            // pixels.
            QVERIFY2(ink <= area.width() * area.height() / 20,
                     qPrintable(QStringLiteral("%1: %2 pixels in the line's colour in a %3x%4 plot")
                                    .arg(graph->name()).arg(ink).arg(area.width()).arg(area.height())));
            // A single point draws no segment, so there is nothing to look for around it.
            if (graph->dataCount() < 2)
                continue;
            for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it) {
                const QPoint at(qRound(plot->xAxis->coordToPixel(it->key)), qRound(plot->yAxis->coordToPixel(it->value)));
                // A 17×7 box centred on the point, clipped to the axis rect, reaches eight pixels
                // left and right so that line pixels beside a tick mark are still found.
                const QRect near = QRect(at - QPoint(8, 3), QSize(17, 7)).intersected(area); // beside a tick mark
                QVERIFY2(inkPixels(image, near, graph->pen().color()) > 0,
                         qPrintable(QStringLiteral("%1: no line at record %2").arg(graph->name()).arg(it->key)));
            }
        }
    }

    // Data only in sens: the box is enabled but not checked, so nothing is drawn yet.
    void onlyUncheckedSeries()
    {
        RecordFilePlotDialog d;
        // xc holds only an empty cell and a word, while sens holds 3 and 4.
        QVERIFY(d.loadRecordFile(write(QStringLiteral("sens.csv"), "xc,sens\n,3\nx,4\n")).ok);
        QCOMPARE(checkStates(d), QStringLiteral("- - - sens -"));
        QCOMPARE(summaryText(d), QStringLiteral("已读取数据项：sens: 2 点"));
        QCOMPARE(plotOf(d)->graphCount(), 0);
        QCOMPARE(hintText(plotOf(d)), kPickText);
    }

    // A failed load changes nothing; a successful one replaces everything.
    void laterLoads()
    {
        RecordFilePlotDialog d;
        const QString first = write(QStringLiteral("first.csv"), captureCsv(30));
        QVERIFY(d.loadRecordFile(first).ok);
        // Checking sens makes a third graph, so the state checks below can catch a failed load
        // resetting it.
        check(d, QStringLiteral("sens"))->setChecked(true);
        const QString states = checkStates(d);
        const QString summary = summaryText(d);

        // A failed load still returns the reader's message, while labels, boxes and graphs stay as
        // they were.
        const BoolResult bad = d.loadRecordFile(write(QStringLiteral("bad.csv"), "# only a comment\n"));
        QVERIFY(!bad.ok);
        QCOMPARE(bad.message, QStringLiteral("文件中没有列表头。"));
        QCOMPARE(d.lastLoadedPath(), first);
        QCOMPARE(fileText(d), QStringLiteral("当前文件：") + first);
        QCOMPARE(summaryText(d), summary);
        QCOMPARE(checkStates(d), states);
        QCOMPARE(graphNames(plotOf(d)), QStringList({"pos_lut", "xc", "sens"}));

        // aese comes first in the file, yet the summary lists xc first, following the definitions'
        // order.
        const QString second = write(QStringLiteral("second.csv"), "aese,xc\n1,2\n3,4\n5,6\n");
        QVERIFY(d.loadRecordFile(second).ok);
        QCOMPARE(fileText(d), QStringLiteral("当前文件：") + second);
        QCOMPARE(summaryText(d), QStringLiteral("已读取数据项：xc: 3 点，aese: 3 点"));
        // Box states are rebuilt from the new file: the earlier check on sens is gone, xc is
        // checked by default, and aese is enabled but unchecked.
        QCOMPARE(checkStates(d), QStringLiteral("- xc+ - - aese"));
        QCOMPARE(graphNames(plotOf(d)), QStringList({"xc"}));
        QCOMPARE(plotOf(d)->graph(0)->dataCount(), 3);
    }

    // The file chooser: its start folder, a good file, a bad file with its warning, a cancel.
    void choosesFiles()
    {
        RecordFilePlotDialog d;
        d.show();
        QPushButton *choose = findButton(&d, QStringLiteral("选择记录文件..."));
        QVERIFY(choose);
        const QString good = write(QStringLiteral("chosen.csv"), captureCsv(10));

        // Records what the next modal showed: its title, folder, filters and text.
        SeenModal chooser;
        // The answer is arranged before the click, because the chooser is modal and click() does
        // not return until it closes.
        answerNextFileDialog(&d, &chooser, good);
        choose->click();
        QVERIFY(chooser.seen);
        QCOMPARE(chooser.title, QStringLiteral("选择记录文件"));
        // With nothing loaded yet, the chooser opens at recordDir.
        QCOMPARE(chooser.directory, QDir(recordDir()).absolutePath());
        QCOMPARE(chooser.nameFilters, QStringList({"CSV Files (*.csv)", "All Files (*.*)"}));
        QCOMPARE(d.lastLoadedPath(), good);

        const QString bad = write(QStringLiteral("columns.csv"), "a,b\n1,2\n");
        SeenModal again, warning;
        answerNextFileDialog(&d, &again, bad);
        // Both answers are queued before the click: first the chooser, then the warning that the
        // failed load raises.
        answerNextMessageBox(&d, &warning, QStringLiteral("record_viewer_warning"));
        choose->click();
        // Waits up to twenty seconds for the warning box to be seen.
        QTRY_VERIFY_WITH_TIMEOUT(warning.seen, 20000);
        QCOMPARE(again.directory, dir.path()); // opened at the last loaded file
        QCOMPARE(warning.title, QStringLiteral("读取记录文件失败"));
        QCOMPARE(warning.text, QStringLiteral("文件中未找到可绘制的记录列 (pos_lut / xc / y_fit_xc / sens / aese)。"));
        QCOMPARE(d.lastLoadedPath(), good);

        // With the last loaded file deleted, the next chooser is expected to open at recordDir
        // again instead of that file's folder.
        QVERIFY(QFile::remove(good));
        SeenModal cancelled;
        answerNextFileDialog(&d, &cancelled, QString());
        choose->click();
        QVERIFY(cancelled.seen);
        QCOMPARE(cancelled.directory, QDir(recordDir()).absolutePath());
        // A cancel neither loads nor clears anything: the two default graphs remain.
        QCOMPARE(d.lastLoadedPath(), good); // the data stays loaded
        QCOMPARE(plotOf(d)->graphCount(), 2);
    }

    // The chooser in the program's look: every label, column header, field and button of it
    // stands out from what is behind it.
    void chooserIsReadable()
    {
        // The current font is saved so it can be restored once the chooser has been measured.
        const QFont font = QApplication::font();
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10));
        // The application's own style sheet is applied, so the chooser is measured in the
        // program's look.
        qApp->setStyleSheet(appStyleSheet());
        RecordFilePlotDialog d;
        d.show();
        QVERIFY(d.loadRecordFile(write(QStringLiteral("readable.csv"), captureCsv(5))).ok); // opens at its folder

        FileDialogLook look;
        // A chosen file, so that 打开 is enabled.
        measureNextFileDialog(&d, &look, QStringLiteral("record_file_chooser"), QStringLiteral("readable.csv"));
        findButton(&d, QStringLiteral("选择记录文件..."))->click();
        // Style sheet and font are reset after the chooser closes, so that later tests run with
        // the defaults.
        qApp->setStyleSheet(QString());
        QApplication::setFont(font);

        QCOMPARE(look.title, QStringLiteral("选择记录文件"));
        QVERIFY(look.listed);
        // An empty string means no label, header, field or button failed the contrast check.
        const QString problems = fileDialogReadabilityProblems(look.contrasts);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    void closeHides()
    {
        RecordFilePlotDialog d;
        d.show();
        QVERIFY(d.loadRecordFile(write(QStringLiteral("keep.csv"), captureCsv(5))).ok);
        // The close button only hides the dialog; showing it again finds the loaded data and both
        // graphs still there.
        findButton(&d, QStringLiteral("关闭"))->click();
        QVERIFY(!d.isVisible());
        d.show();
        QCOMPARE(plotOf(d)->graphCount(), 2);
    }
};

QTEST_MAIN(tst_RecordFilePlotDialog)
#include "tst_RecordFilePlotDialog.moc"
