/*
 * Turns a CSV record file into point lists per series. readRecordFile finds the header line and
 * maps each entry of recordSeriesDefs to the first header column that matches one of its accepted
 * names. It then splits every later line with parseCsvLine and keeps the cells that parse as
 * finite numbers. The shared series table sets both the column lookup and which keys can appear in
 * the result. Failures come back in the result with a message for the user and are not thrown.
 */
#include "plots/RecordCsv.h"

#include <QFile>
#include <QLocale>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <limits>

const QList<RecordSeriesDef> &recordSeriesDefs()
{
    // A function-local static is built once on first call; C++ makes that initialisation
    // thread-safe.
    static const QList<RecordSeriesDef> defs{
        {QStringLiteral("pos_lut"), {QStringLiteral("pos_lut"), QStringLiteral("posLut")}, QColor("#2d6cdf")},
        {QStringLiteral("xc"), {QStringLiteral("xc")}, QColor("#d36a2b")},
        {QStringLiteral("y_fit_xc"), {QStringLiteral("y_fit_xc"), QStringLiteral("yFitXc")}, QColor("#2ca089")},
        {QStringLiteral("sens"), {QStringLiteral("sens")}, QColor("#9b59b6")},
        {QStringLiteral("aese"), {QStringLiteral("aese")}, QColor("#e0b020")},
    };
    return defs;
}

QStringList parseCsvLine(const QString &line)
{
    // -1 means no field limit.
    return parseCsvLine(line, -1);
}

QStringList parseCsvLine(const QString &line, int maxFields)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    const int n = line.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // A doubled quote inside a quoted stretch stands for one literal quote and
                // consumes both characters.
                if (i + 1 < n && line.at(i + 1) == QLatin1Char('"')) {
                    field.append(c);
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field.append(c);
            }
        } else if (c == QLatin1Char('"')) {
            // A quote opens quoting anywhere in a field: the line a"b,c"d gives the single field
            // ab,cd.
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields.append(field);
            field.clear();
            if (maxFields >= 0 && fields.size() >= maxFields)
                return fields;
        } else {
            field.append(c);
        }
    }
    // The last field is always added, so an empty line gives one empty field. An unclosed quote
    // keeps the rest of the line in that field.
    fields.append(field);
    return fields;
}

namespace {

bool isSkippedBeforeHeader(const QString &line)
{
    const QString trimmed = line.trimmed();
    return trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'));
}

} // namespace

RecordFileContent readRecordFile(const QString &path)
{
    RecordFileContent out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        out.result = BoolResult::failure(QStringLiteral("读取记录文件失败：%1").arg(file.errorString()));
        return out;
    }
    QTextStream in(&file);
    // UTF-8 is fixed and auto-detection is off, so a byte-order mark arrives as U+FEFF and is
    // stripped below.
    in.setCodec("UTF-8");
    in.setAutoDetectUnicode(false);

    QString header;
    bool found = false;
    QString line;
    while (in.readLineInto(&line)) {
        if (line.startsWith(QChar(0xFEFF)))
            line.remove(0, 1);
        if (isSkippedBeforeHeader(line))
            continue;
        header = line;
        found = true;
        break;
    }
    if (!found) {
        out.result = BoolResult::failure(QStringLiteral("文件中没有列表头。"));
        return out;
    }

    const QStringList names = parseCsvLine(header);
    const QList<RecordSeriesDef> &defs = recordSeriesDefs();
    // -1 marks a series with no matching column.
    QVector<int> columns(defs.size(), -1);
    int neededFields = 0;
    for (int s = 0; s < defs.size(); ++s) {
        for (const QString &name : defs[s].columnNames) {
            const int at = names.indexOf(name);
            if (at >= 0) {
                columns[s] = at;
                // neededFields is the highest used column plus one; columns 2 and 5 give 6, so
                // record parsing stops after field 6.
                neededFields = std::max(neededFields, at + 1);
                break;
            }
        }
    }
    // Zero only when no series matched any header name.
    if (neededFields == 0) {
        out.result = BoolResult::failure(
            QStringLiteral("文件中未找到可绘制的记录列 (pos_lut / xc / y_fit_xc / sens / aese)。"));
        return out;
    }

    QVector<QVector<RecordPoint>> points(defs.size());
    // The C locale always reads '.' as the decimal point, whatever the system locale.
    const QLocale c = QLocale::c();
    int record = 0;
    while (record < std::numeric_limits<int>::max() && in.readLineInto(&line)) {
        // Every line after the header counts, blank or not, so a point's index is its line's
        // position after the header.
        ++record;
        const QStringList fields = parseCsvLine(line, neededFields);
        for (int s = 0; s < defs.size(); ++s) {
            const int col = columns[s];
            // Rows too short for a column simply give that series no point.
            if (col < 0 || col >= fields.size())
                continue;
            bool ok = false;
            const double value = c.toDouble(fields[col].trimmed(), &ok);
            // nan and inf cells (written for frames without a fit) cannot be drawn.
            if (ok && std::isfinite(value))
                points[s].append(RecordPoint{record, value});
        }
    }

    for (int s = 0; s < defs.size(); ++s) {
        // Series without points are left out of the result.
        if (!points[s].isEmpty())
            out.series.insert(defs[s].key, points[s]);
    }
    if (out.series.isEmpty()) {
        out.result = BoolResult::failure(QStringLiteral("文件中没有可绘制的数值数据。"));
        return out;
    }
    out.result = BoolResult::success();
    return out;
}
