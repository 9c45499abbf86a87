#pragma once

#include "common/BoolResult.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// Reading of CSV record files (capture files and other records with pos_lut / xc / y_fit_xc /
// sens / aese columns) for the record-file viewer.

// One plottable series of a record file.
struct RecordSeriesDef
{
    QString key;             // series key, check-box text and graph name
    QStringList columnNames; // accepted header names, preferred first
    QColor color;            // pen colour of the graph
};

// The five series in check-box, summary and drawing order; built once, shared, read-only.
const QList<RecordSeriesDef> &recordSeriesDefs();

// One loaded value: the record number (1 for the first line after the header line) and the
// cell's number.
struct RecordPoint
{
    int index = 0;
    double value = 0.0;
};

using RecordSeriesData = QMap<QString, QVector<RecordPoint>>;

// Splits one line into its fields. Quotes open and close quoted stretches (not kept), two quotes
// inside one give a single quote, commas inside quotes stay in the field; fields are not
// trimmed. k commas outside quotes give k + 1 fields.
QStringList parseCsvLine(const QString &line);
// The same, stopping after the first maxFields fields (the rest of the line is not looked at).
QStringList parseCsvLine(const QString &line, int maxFields);

// What one file gave: the outcome with the message for the user, and the points per series key
// (only keys with at least one point).
struct RecordFileContent
{
    BoolResult result;
    RecordSeriesData series;
};

// Reads the whole file: the header line is the first line that is neither blank nor a "#"
// comment (a leading byte-order mark is dropped), every later line is one record. Values that
// are not finite numbers are skipped. Fails with the viewer's messages when the file cannot be
// opened, has no header line, no accepted column or no number in them.
RecordFileContent readRecordFile(const QString &path);
