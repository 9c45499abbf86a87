#pragma once

#include "common/BoolResult.h"
#include "plots/RecordCsv.h"

#include <QDialog>
#include <QMap>
#include <QString>

class QCheckBox;
class QCustomPlot;
class QLabel;

// Modeless viewer of one CSV record file: plots up to five of its columns (pos_lut, xc,
// y_fit_xc, sens, aese) against the record number, each switched by its own check box. The file
// is read once into memory; nothing is ever written.
class RecordFilePlotDialog : public QDialog
{
    Q_OBJECT

public:
    explicit RecordFilePlotDialog(QWidget *parent = nullptr);

    // Loads the file and shows it. On failure returns the message for the user and leaves the
    // dialog as it was.
    BoolResult loadRecordFile(const QString &path);

    QString lastLoadedPath() const { return lastPath; }

public slots:
    void chooseRecordFile();
    void updatePlot();

private:
    void renderEmptyState(const QString &message);

    QString lastPath;
    RecordSeriesData seriesData;
    QMap<QString, QCheckBox *> seriesChecks;
    QCustomPlot *recordPlot = nullptr;
    QLabel *fileLabel = nullptr;
    QLabel *summaryLabel = nullptr;
};
