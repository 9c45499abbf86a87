// Reading CSV record files: line splitting, header search, column matching and number
// conversion, on real files in a temporary folder.
#include "plots/RecordCsv.h"
#include "plots/RecordFileFixtures.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// "key index:value index:value | key ..." in the order of recordSeriesDefs.
QString describe(const RecordSeriesData &series)
{
    // Walks recordSeriesDefs rather than the map, so parts always come out in definition order
    // whatever order the map holds. Keys absent from the map add nothing, so an empty map yields
    // an empty string.
    QStringList parts;
    for (const RecordSeriesDef &def : recordSeriesDefs()) {
        if (!series.contains(def.key))
            continue;
        QStringList points;
        for (const RecordPoint &p : series.value(def.key))
            points << QStringLiteral("%1:%2").arg(p.index).arg(p.value);
        parts << def.key + QLatin1Char(' ') + points.join(QLatin1Char(' '));
    }
    return parts.join(QStringLiteral(" | "));
}

// Expected failure messages; readsFiles compares them whole against result.message, so any change
// to the reader's wording must be made here too.
const QString kNoHeader = QStringLiteral("文件中没有列表头。");
const QString kNoColumn = QStringLiteral("文件中未找到可绘制的记录列 (pos_lut / xc / y_fit_xc / sens / aese)。");
const QString kNoNumbers = QStringLiteral("文件中没有可绘制的数值数据。");

} // namespace

class tst_RecordCsv : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Gives each call a fresh file name through the static counter, so data rows never share or
    // overwrite a file. Returns an empty string when writing fails, and the reader is then handed
    // an empty path.
    QString write(const QByteArray &content)
    {
        static int n = 0;
        const QString path = dir.filePath(QStringLiteral("record_%1.csv").arg(++n));
        return writeBytes(path, content) ? path : QString();
    }

private slots:
    void seriesDefinitions()
    {
        const QList<RecordSeriesDef> &defs = recordSeriesDefs();
        // Exactly five definitions, and each one lists its own key as the first accepted column
        // name.
        QCOMPARE(defs.size(), 5);
        QStringList keys;
        for (const RecordSeriesDef &d : defs) {
            keys << d.key;
            QCOMPARE(d.columnNames.first(), d.key);
        }
        QCOMPARE(keys, QStringList({"pos_lut", "xc", "y_fit_xc", "sens", "aese"}));
        // The second names are the camel-case aliases that readsFiles expects to be accepted as
        // well.
        QCOMPARE(defs[0].columnNames, QStringList({"pos_lut", "posLut"}));
        QCOMPARE(defs[2].columnNames, QStringList({"y_fit_xc", "yFitXc"}));
        QCOMPARE(defs[0].color, QColor("#2d6cdf"));
        // Comparing addresses shows that each call returns a reference to one shared list, not a
        // new copy.
        QCOMPARE(&recordSeriesDefs(), &defs); // one shared list
    }

    void splitsLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("plain") << "a,b,c" << QStringList{"a", "b", "c"};
        // An empty line gives one empty field, not an empty list.
        QTest::newRow("empty line") << "" << QStringList{""};
        QTest::newRow("empty fields") << ",a,," << QStringList{"", "a", "", ""};
        // Fields are not trimmed by the splitter; trimming of number cells happens later, in the
        // reader.
        QTest::newRow("blanks kept") << " a , b" << QStringList{" a ", " b"};
        QTest::newRow("comma in quotes") << "\"1,5\",2" << QStringList{"1,5", "2"};
        QTest::newRow("doubled quote") << "\"say \"\"hi\"\"\",x" << QStringList{"say \"hi\"", "x"};
        // Quote characters switch quoting on and off inside a field and are dropped, so ab"c,d"e
        // becomes one field abc,de.
        QTest::newRow("quote mid field") << "ab\"c,d\"e,f" << QStringList{"abc,de", "f"};
        // A quote left open runs to the end of the line, keeping every later comma inside the
        // field.
        QTest::newRow("unclosed quote") << "x,\"abc,def" << QStringList{"x", "abc,def"};
        QTest::newRow("empty quotes") << "\"\",1" << QStringList{"", "1"};
    }

    // The full split, and every shortened split agrees with its beginning.
    void splitsLines()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, fields);
        // The second argument caps the number of fields returned. For ",a,," and k = 2 the result
        // must be {"", "a"}, the first two fields of the full split.
        QCOMPARE(parseCsvLine(line), fields);
        for (int k = 1; k <= fields.size(); ++k)
            QCOMPARE(parseCsvLine(line, k), fields.mid(0, k));
    }

    void readsFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        // An empty error means the load must succeed; points is written in describe's format.
        QTest::addColumn<QString>("error"); // empty: loads
        QTest::addColumn<QString>("points");

        QTest::newRow("empty file") << QByteArray() << kNoHeader << "";
        QTest::newRow("only comments and blanks") << QByteArray("# a=1\n\n   \n  # b\r\n") << kNoHeader << "";
        // Column names match case-sensitively, so XC and Pos_Lut are not accepted.
        QTest::newRow("no accepted column") << QByteArray("a,b,XC,Pos_Lut\n1,2,3,4\n") << kNoColumn << "";
        // Header names are not trimmed: " xc" with its leading blank does not match xc.
        QTest::newRow("blank before name") << QByteArray("a, xc\n1,2\n") << kNoColumn << "";
        QTest::newRow("header only") << QByteArray("xc,sens\n") << kNoNumbers << "";
        QTest::newRow("rows without numbers") << QByteArray("xc,other\nabc,1\n,2\n\n") << kNoNumbers << "";
        QTest::newRow("quoted name matches") << QByteArray("a,\"xc\"\n1,2.5\n") << "" << "xc 1:2.5";
        QTest::newRow("alias") << QByteArray("posLut,xc\n10,1\n11,2\n") << "" << "pos_lut 1:10 2:11 | xc 1:1 2:2";
        // The exact key wins over an alias even when the alias stands further left, and only one
        // column is used per series.
        QTest::newRow("key beats alias further left")
            << QByteArray("posLut,pos_lut\n1,100\n") << "" << "pos_lut 1:100";
        QTest::newRow("first of two same names") << QByteArray("xc,xc\n1,2\n") << "" << "xc 1:1";
        QTest::newRow("blank and comment lines count")
            << QByteArray("sens\n5\n\n# note\n6\n") << "" << "sens 1:5 4:6";
        QTest::newRow("cells trimmed, words and empties skipped")
            << QByteArray("xc,aese\n 12.5 ,word\n,3\n\"1,5\",-4\n") << "" << "xc 1:12.5 | aese 2:3 3:-4";
        QTest::newRow("short lines") << QByteArray("pos_lut,a,xc\n7\n8,x,9\n") << "" << "pos_lut 1:7 2:8 | xc 2:9";
        QTest::newRow("nan and inf skipped") << QByteArray("xc,y_fit_xc\nnan,1\ninf,-inf\n2,3\n") << ""
                                             << "xc 3:2 | y_fit_xc 1:1 3:3";
        // A UTF-8 byte order mark, a comment before the header and CRLF endings must all be passed
        // over.
        QTest::newRow("bom, comments, crlf")
            << QByteArray("\xEF\xBB\xBF# schema_version=2\r\n\r\nxc,sens\r\n1.5,2\r\n") << "" << "xc 1:1.5 | sens 1:2";
        // The fixture's expected values are listed in full for two rows across all five series.
        QTest::newRow("capture file") << captureCsv(2, 7) << ""
                                      << "pos_lut 1:152156 2:152178 | xc 1:252.089 2:252.384 | "
                                         "y_fit_xc 1:252.439 2:252.734 | sens 1:120 2:121 | aese 1:-38 2:-37";
    }

    void readsFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(QString, points);
        // If write fails, the empty path it returns reaches readRecordFile, and the comparisons
        // below then fail.
        const RecordFileContent read = readRecordFile(write(content));
        // ok must be true exactly when no error is expected.
        QCOMPARE(read.result.ok, error.isEmpty());
        QCOMPARE(read.result.message, error);
        QCOMPARE(describe(read.series), points);
    }

    void unreadableFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "none.csv";
        QTest::newRow("folder") << "sub";
    }

    void unreadableFile()
    {
        QFETCH(QString, name);
        // The folder is created on every row so that the "folder" row points at a directory.
        // mkpath also succeeds when the folder already exists.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("sub")));
        const RecordFileContent read = readRecordFile(dir.filePath(name));
        QVERIFY(!read.result.ok);
        // The message must begin with the fixed failure prefix and carry more text after it; the
        // size check rules out the bare prefix.
        QVERIFY2(read.result.message.startsWith(QStringLiteral("读取记录文件失败：")), qPrintable(read.result.message));
        QVERIFY(read.result.message.size() > QStringLiteral("读取记录文件失败：").size());
        QVERIFY(read.series.isEmpty());
    }

    // A full capture file (30000 frames, the most one file holds) is read whole, without a hang.
    void fullCaptureFile()
    {
        const QString path = write(captureCsv(30000));
        QVERIFY(!path.isEmpty());
        QElapsedTimer clock;
        clock.start();
        const RecordFileContent read = readRecordFile(path);
        // A limit of two minutes, generous enough that only a hang or runaway slowness fails it.
        QVERIFY2(clock.elapsed() < 120000, "reading took far too long");
        QVERIFY(read.result.ok);
        for (const RecordSeriesDef &def : recordSeriesDefs()) {
            const QVector<RecordPoint> series = read.series.value(def.key);
            // Every series holds all 30000 rows, indexed 1 through 30000 with no row lost or
            // skipped.
            QCOMPARE(series.size(), 30000);
            QCOMPARE(series.first().index, 1);
            QCOMPARE(series.last().index, 30000);
        }
    }
};

QTEST_MAIN(tst_RecordCsv)
#include "tst_RecordCsv.moc"
