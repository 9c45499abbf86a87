// Record files for the record-file viewer: any file gives one of the viewer's answers with only
// finite values in record order; a file written with known columns and numbers reads back as
// written; CSV fields survive quoting.
#include "FuzzSupport.h"
#include "FuzzTempFile.h"

#include "plots/RecordCsv.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

namespace {

// The three failure messages the reader may give; a failed answer must carry one of them exactly,
// and checkWritten expects the second one when no series column was written.
const QStringList kMessages = {
    QStringLiteral("文件中没有列表头。"),
    QStringLiteral("文件中未找到可绘制的记录列 (pos_lut / xc / y_fit_xc / sens / aese)。"),
    QStringLiteral("文件中没有可绘制的数值数据。"),
};

// Checks the answer for any file: a failure only needs a known message, while a success needs at
// least one series, none of them empty, each with strictly rising record indices above zero and
// finite values; for example, indices 1, 3, 4 pass, but 1, 1 fails, and so does a first index of
// 0, since last starts at 0.
void checkAnswer(const RecordFileContent &content)
{
    if (!content.result.ok) {
        FUZZ_REQUIRE(kMessages.contains(content.result.message), QStringLiteral("message %1").arg(content.result.message));
        return;
    }
    FUZZ_REQUIRE(!content.series.isEmpty(), QStringLiteral("success without points"));
    for (auto it = content.series.cbegin(); it != content.series.cend(); ++it) {
        FUZZ_REQUIRE(!it.value().isEmpty(), QStringLiteral("empty series %1").arg(it.key()));
        int last = 0;
        for (const RecordPoint &p : it.value()) {
            FUZZ_REQUIRE(p.index > last && std::isfinite(p.value), QStringLiteral("point out of order or not finite"));
            last = p.index;
        }
    }
}

// Quoting every field keeps commas, quotes and blanks in it.
void checkQuoting(FuzzInput &in)
{
    QStringList fields;
    // Each of the 1 to 6 fields is 0 to 9 input bytes read as UTF-8, with line breaks removed
    // because one CSV line cannot hold them.
    const int n = 1 + in.below(6);
    for (int i = 0; i < n; ++i)
        fields << QString::fromUtf8(in.bytes(in.below(10))).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    QStringList quoted;
    // Each field is wrapped in quotes with its inner quotes doubled, so a"b becomes "a""b"; f is
    // taken by value, so fields keeps the unquoted text to compare against.
    for (QString f : fields)
        quoted << QLatin1Char('"') + f.replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
    const QString line = quoted.join(QLatin1Char(','));
    FUZZ_REQUIRE(parseCsvLine(line) == fields, QStringLiteral("fields changed by quoting: %1").arg(line));
    // k runs from 1 to n, and asking parseCsvLine for k fields must give exactly the first k.
    const int k = 1 + in.below(n);
    FUZZ_REQUIRE(parseCsvLine(line, k) == fields.mid(0, k), QStringLiteral("first %1 fields differ").arg(k));
}

// Builds a file whose columns and cells are known, writes it to a scratch file and requires the
// reader to give back exactly the expected points per series.
void checkWritten(FuzzInput &in)
{
    const QList<RecordSeriesDef> &defs = recordSeriesDefs();
    // Columns: some of the five series (by key or alias, bare or quoted) among unrelated ones.
    QStringList header;
    // seriesOfColumn maps each column to its index in defs, or -1 for an unrelated column; used
    // keeps each series to at most one column.
    QVector<int> seriesOfColumn;
    QVector<bool> used(defs.size(), false);
    const int columns = 1 + in.below(8);
    for (int c = 0; c < columns; ++c) {
        // s can reach defs.size() + 1, so two of the choices always give an unrelated colN column,
        // and a series already used also falls back to one.
        const int s = in.below(defs.size() + 2);
        if (s < defs.size() && !used[s]) {
            used[s] = true;
            const QStringList &names = defs[s].columnNames;
            const QString name = names.at(in.below(names.size()));
            header << (in.flag() ? QLatin1Char('"') + name + QLatin1Char('"') : name);
            seriesOfColumn << s;
        } else {
            header << QStringLiteral("col%1").arg(c);
            seriesOfColumn << -1;
        }
    }
    // The file may start with a UTF-8 byte order mark, may have a comment line and a blank line
    // before the header, and may end the header with CRLF; the reader must accept every mix of
    // these.
    QByteArray text = in.flag() ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    if (in.flag())
        text.append("# capture\n\n");
    text.append(header.join(QLatin1Char(',')).toUtf8() + (in.flag() ? "\r\n" : "\n"));

    RecordSeriesData expected;
    const int rows = in.below(20);
    // Records are numbered from 1, the same index the reader must give each point.
    for (int r = 1; r <= rows; ++r) {
        QStringList cells;
        const int shape = in.byte() % 8;
        // Shape 0 writes a blank or comment line that still uses up record number r, so later
        // points keep indices that skip it.
        if (shape == 0) {
            text.append(in.flag() ? "\n" : "# note\n"); // counted as a record, no values
            continue;
        }
        // Shape 1 gives a short row of 0 to columns cells; a missing cell gives no point.
        const int cellCount = shape == 1 ? in.below(columns + 1) : columns;
        for (int c = 0; c < cellCount; ++c) {
            const int kind = in.byte() % 5;
            // A signed 32-bit number divided by a power of two up to 2^15 is exact in a double,
            // and 17 significant digits print it so it reads back equal; for example, -6 with a
            // shift of 2 gives -1.5.
            const double value = double(qint32(in.u32())) / (1 << in.below(16));
            QString cell;
            if (kind == 0)
                cell = QStringLiteral("n/a");
            else if (kind == 1)
                cell = QStringLiteral("nan");
            else
                cell = (kind == 2 ? QStringLiteral(" %1 ") : QStringLiteral("%1")).arg(QString::number(value, 'g', 17));
            cells << cell;
            const int s = seriesOfColumn.at(c);
            // Only number cells count as points (kind 2 padded with blanks, kinds 3 and 4 bare)
            // and only in a series column; n/a and nan give none.
            if (s >= 0 && kind >= 2)
                expected[defs[s].key].append(RecordPoint{r, value});
        }
        text.append(cells.join(QLatin1Char(',')).toUtf8() + "\n");
    }

    const RecordFileContent content = readRecordFile(writeFuzzScratchFile(QStringLiteral("record.csv"), text));
    checkAnswer(content);
    bool anyColumn = false;
    for (bool u : used)
        anyColumn = anyColumn || u;
    // With no series column the reader must fail with the second message, whatever rows follow.
    if (!anyColumn) {
        FUZZ_REQUIRE(content.result.message == kMessages.at(1), QStringLiteral("columns found that were not written"));
        return;
    }
    // Success requires at least one number cell in a series column; the series keys, then each
    // series' point count, indices and exact values must then match.
    FUZZ_REQUIRE(content.result.ok == !expected.isEmpty(), QStringLiteral("outcome %1").arg(content.result.message));
    FUZZ_REQUIRE(content.series.keys() == expected.keys(), QStringLiteral("series differ"));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QVector<RecordPoint> &got = content.series.value(it.key());
        FUZZ_REQUIRE(got.size() == it.value().size(), QStringLiteral("%1: %2 points, wrote %3").arg(it.key()).arg(got.size()).arg(it.value().size()));
        for (int i = 0; i < got.size(); ++i)
            FUZZ_REQUIRE(got[i].index == it.value()[i].index && got[i].value == it.value()[i].value,
                         QStringLiteral("%1 point %2 differs").arg(it.key()).arg(i));
    }
}

} // namespace

// The first byte picks one of three checks (arbitrary bytes as a file, a generated file, or
// quoting), and the rest of the input feeds that check.
void checkRecordFile(const QByteArray &input)
{
    FuzzInput in(input);
    switch (in.byte() % 3) {
    case 0:
        checkAnswer(readRecordFile(writeFuzzScratchFile(QStringLiteral("record.csv"), in.rest())));
        break;
    case 1:
        checkWritten(in);
        break;
    default:
        checkQuoting(in);
        break;
    }
}

ZOR_FUZZ_TARGET(checkRecordFile)
