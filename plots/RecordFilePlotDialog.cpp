#include "plots/RecordFilePlotDialog.h"

#include "common/AppPaths.h"
#include "common/AppStyle.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

namespace {

const char kNoFileText[] = "请选择一个 CSV 记录文件。";

// The largest magnitude the value axis is given. The axis refuses a range beyond its own limit
// (the previous file's range would stay), and the spread and margin of values near the largest
// doubles would overflow.
double valueLimit()
{
    return QCPRange::maxRange / 4;
}

// The value range with a margin of a tenth of its spread, at least 1, as an axis can take it:
// kept inside the axis limit. Far from zero a margin of 1 is lost in rounding and the axis
// refuses the empty range: there the margin grows with the magnitude.
QCPRange paddedValueRange(double lo, double hi)
{
    const double limit = valueLimit();
    lo = std::clamp(lo, -limit, limit);
    hi = std::clamp(hi, -limit, limit);
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    const double margin = std::max({1.0, 0.1 * (hi - lo), magnitude * 1e-12});
    return QCPRange(std::max(lo - margin, -limit), std::min(hi + margin, limit));
}

} // namespace

RecordFilePlotDialog::RecordFilePlotDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("记录文件查看"));
    setModal(false);
    setMinimumSize(760, 560);
    resize(840, 620);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(18, 18, 18, 18);
    root->setSpacing(16);

    auto *fileBox = new QGroupBox(QStringLiteral("记录文件"), this);
    auto *fileLayout = new QVBoxLayout(fileBox);
    fileLabel = new QLabel(QStringLiteral("当前文件：未选择"), fileBox);
    fileLabel->setObjectName(QStringLiteral("recordFileLabel"));
    fileLabel->setWordWrap(true);
    summaryLabel = new QLabel(QStringLiteral("请选择包含 pos_lut 或 xc 记录列的 CSV 文件。"), fileBox);
    summaryLabel->setObjectName(QStringLiteral("recordSummaryLabel"));
    summaryLabel->setWordWrap(true);
    fileLayout->addWidget(fileLabel);
    fileLayout->addWidget(summaryLabel);
    auto *chooseRow = new QHBoxLayout;
    chooseRow->addStretch();
    auto *chooseButton = new QPushButton(QStringLiteral("选择记录文件..."), fileBox);
    setRole(chooseButton, QStringLiteral("secondary"));
    connect(chooseButton, &QPushButton::clicked, this, &RecordFilePlotDialog::chooseRecordFile);
    chooseRow->addWidget(chooseButton);
    fileLayout->addLayout(chooseRow);
    root->addWidget(fileBox, 0);

    auto *plotBox = new QGroupBox(QStringLiteral("图表显示"), this);
    auto *plotLayout = new QVBoxLayout(plotBox);
    auto *checkRow = new QHBoxLayout;
    for (const RecordSeriesDef &def : recordSeriesDefs()) {
        auto *check = new QCheckBox(def.key, plotBox);
        check->setEnabled(false);
        check->setChecked(false);
        connect(check, &QCheckBox::toggled, this, &RecordFilePlotDialog::updatePlot);
        seriesChecks.insert(def.key, check);
        checkRow->addWidget(check);
    }
    checkRow->addStretch();
    plotLayout->addLayout(checkRow);
    recordPlot = new QCustomPlot(plotBox);
    recordPlot->setObjectName(QStringLiteral("recordPlot"));
    recordPlot->setMinimumHeight(360);
    recordPlot->setInteractions(QCP::Interactions());
    plotLayout->addWidget(recordPlot, 1);
    root->addWidget(plotBox, 1);

    auto *bottomRow = new QHBoxLayout;
    bottomRow->addStretch();
    auto *closeButton = new QPushButton(QStringLiteral("关闭"), this);
    setRole(closeButton, QStringLiteral("secondary"));
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    bottomRow->addWidget(closeButton);
    root->addLayout(bottomRow);

    // With larger fonts than planned the rows need more than 760 x 560; never squeeze the plot's
    // axes out of the window.
    setMinimumSize(minimumSize().expandedTo(root->minimumSize()));
    resize(size().expandedTo(minimumSize()));

    renderEmptyState(QString::fromUtf8(kNoFileText));
}

void RecordFilePlotDialog::chooseRecordFile()
{
    const QString start = (!lastPath.isEmpty() && QFileInfo::exists(lastPath)) ? lastPath : recordDir();
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择记录文件"), start,
                                                      QStringLiteral("CSV Files (*.csv);;All Files (*.*)"));
    if (path.isEmpty())
        return;
    const BoolResult result = loadRecordFile(path);
    if (!result.ok)
        QMessageBox::warning(this, QStringLiteral("读取记录文件失败"), result.message);
}

BoolResult RecordFilePlotDialog::loadRecordFile(const QString &path)
{
    RecordFileContent content = readRecordFile(path);
    if (!content.result.ok)
        return content.result;

    lastPath = path;
    seriesData = std::move(content.series);
    fileLabel->setText(QStringLiteral("当前文件：%1").arg(path));

    QStringList summary;
    for (const RecordSeriesDef &def : recordSeriesDefs()) {
        const int n = seriesData.value(def.key).size();
        if (n > 0)
            summary << QStringLiteral("%1: %2 点").arg(def.key).arg(n);
        QCheckBox *check = seriesChecks.value(def.key);
        const QSignalBlocker block(check);
        check->setEnabled(n > 0);
        check->setChecked(n > 0 && (def.key == QLatin1String("pos_lut") || def.key == QLatin1String("xc")));
    }
    summaryLabel->setText(QStringLiteral("已读取数据项：") + summary.join(QStringLiteral("，")));
    updatePlot();
    return BoolResult::success();
}

void RecordFilePlotDialog::updatePlot()
{
    if (seriesData.isEmpty()) {
        renderEmptyState(QString::fromUtf8(kNoFileText));
        return;
    }
    recordPlot->clearGraphs();
    recordPlot->clearItems();
    recordPlot->setBackground(QBrush(QColor("#f9fbfd")));
    for (QCPAxis *axis : {recordPlot->xAxis, recordPlot->yAxis})
        axis->setTicks(true);
    recordPlot->xAxis->setLabel(QStringLiteral("记录序号"));
    recordPlot->yAxis->setLabel(QStringLiteral("数值"));

    int drawn = 0;
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    for (const RecordSeriesDef &def : recordSeriesDefs()) {
        const QCheckBox *check = seriesChecks.value(def.key);
        const QVector<RecordPoint> points = seriesData.value(def.key);
        if (!check->isChecked() || points.isEmpty())
            continue;
        QVector<double> keys(points.size()), values(points.size());
        for (int i = 0; i < points.size(); ++i) {
            keys[i] = points[i].index;
            // A value beyond the axis limit would sit so far outside the plot that the line
            // to it overflows the painter's coordinates and is drawn as a filled wedge: it is
            // drawn at the axis edge instead, where the range puts that edge.
            values[i] = std::clamp(points[i].value, -valueLimit(), valueLimit());
        }
        const auto [kLo, kHi] = std::minmax_element(keys.cbegin(), keys.cend());
        const auto [vLo, vHi] = std::minmax_element(values.cbegin(), values.cend());
        if (drawn == 0) {
            xMin = *kLo;
            xMax = *kHi;
            yMin = *vLo;
            yMax = *vHi;
        } else {
            xMin = std::min(xMin, *kLo);
            xMax = std::max(xMax, *kHi);
            yMin = std::min(yMin, *vLo);
            yMax = std::max(yMax, *vHi);
        }
        QCPGraph *graph = recordPlot->addGraph();
        graph->setName(def.key);
        graph->setPen(QPen(def.color, 1.6));
        graph->setLineStyle(QCPGraph::lsLine);
        graph->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssNone));
        graph->setData(keys, values, false);
        ++drawn;
    }
    if (drawn == 0) {
        renderEmptyState(QStringLiteral("请勾选要显示的数据项。"));
        return;
    }
    recordPlot->xAxis->setRange(xMin, std::max(xMax, xMin + 1.0));
    recordPlot->yAxis->setRange(paddedValueRange(yMin, yMax));
    recordPlot->legend->setVisible(drawn > 1);
    recordPlot->replot(QCustomPlot::rpRefreshHint);
}

void RecordFilePlotDialog::renderEmptyState(const QString &message)
{
    recordPlot->clearGraphs();
    recordPlot->clearItems();
    // Without graphs the legend would be an empty frame over the hint.
    recordPlot->legend->setVisible(false);
    recordPlot->setBackground(QBrush(QColor("#f5f7fa")));
    for (QCPAxis *axis : {recordPlot->xAxis, recordPlot->yAxis})
        axis->setTicks(false);
    auto *text = new QCPItemText(recordPlot);
    text->position->setType(QCPItemPosition::ptAxisRectRatio);
    text->position->setCoords(0.5, 0.5);
    text->setPositionAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    text->setText(message);
    text->setColor(QColor("#5f6b78"));
    recordPlot->replot(QCustomPlot::rpRefreshHint);
}
