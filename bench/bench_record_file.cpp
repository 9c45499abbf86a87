// Cost of opening a full capture file (30000 frames, the most one file holds) in the record-file
// viewer: reading and converting, then loading into the dialog with its first replot.
// Run offscreen: QT_QPA_PLATFORM=offscreen ./bench_record_file

#include "plots/RecordCsv.h"
#include "plots/RecordFileFixtures.h"
#include "plots/RecordFilePlotDialog.h"

#include "MedianTime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capture_bench.csv"));
    if (!writeBytes(path, captureCsv(30000)))
        return 1;
    std::printf("file: 30000 rows, %.1f MB\n", QFileInfo(path).size() / 1048576.0);

    const double read = medianMs(5, [&] { readRecordFile(path); });
    std::printf("readRecordFile: median %.0f ms\n", read);

    RecordFilePlotDialog dialog;
    dialog.show();
    const double load = medianMs(5, [&] { dialog.loadRecordFile(path); });
    std::printf("loadRecordFile + replot: median %.0f ms\n", load);

    // What the line split costs when it stops after the needed columns versus a full split.
    const QString line = QString::fromUtf8(captureCsv(1).split('\n').value(8));
    const double limited = medianMs(5, [&] {
        for (int i = 0; i < 30000; ++i)
            parseCsvLine(line, 7);
    });
    const double full = medianMs(5, [&] {
        for (int i = 0; i < 30000; ++i)
            parseCsvLine(line);
    });
    std::printf("split 30000 rows: first 7 fields %.0f ms, all 519 fields %.0f ms\n", limited, full);
    return 0;
}
