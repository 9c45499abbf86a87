/*
 * A non-modal dialog that edits the analysis state kept in a RealtimePlotWidget: the variance
 * window length, whether the y-change and variance plots show, and the set of selected x points.
 * It writes straight into the plot's public fields and raises its redrawPending and
 * selectionPending flags instead of drawing anything itself. The plot's selectionChanged signal
 * rebuilds the point list. Each handler that touches the plot first checks that one was given, and
 * closing the dialog hides both extra plots again.
 */
#include "plots/DataAnalysisWindow.h"

#include "common/AppStyle.h"
#include "dialogs/NoWheelSpinBox.h"
#include "plots/RealtimePlotWidget.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char kMutedLabel[] = "color: #5c5c5c; font-size: 11px;";

QLabel *mutedLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QLatin1String(kMutedLabel));
    return label;
}

QPushButton *roleButton(const QString &text, const QString &role, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    setRole(button, role);
    return button;
}

// Invalid, null and non-numeric values all show as "---"; for example 1.23456 with 3 decimals
// gives "1.235".
QString valueText(const QVariant &value, int decimals)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("---");
    bool ok = false;
    const double v = value.toDouble(&ok);
    return ok ? QString::number(v, 'f', decimals) : QStringLiteral("---");
}

} // namespace

DataAnalysisWindow::DataAnalysisWindow(RealtimePlotWidget *plot, QWidget *parent)
    : QDialog(parent)
    , plotWidget(plot)
{
    setWindowTitle(QStringLiteral("数据分析"));
    setModal(false);
    setMinimumSize(440, 520);
    resize(480, 580);

    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(14, 14, 14, 12);
    main->setSpacing(10);

    // Tool bar: window length and the two display switches.
    auto *toolbar = new QFrame(this);
    toolbar->setObjectName(QStringLiteral("analysisToolbar"));
    auto *tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(12, 8, 12, 8);
    tools->setSpacing(8);
    tools->addWidget(mutedLabel(QStringLiteral("方差滑动窗口"), toolbar));
    windowSpin = new NoWheelSpinBox(toolbar);
    windowSpin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // The window length is kept between 1 and 9999; with no plot the box starts at 100.
    windowSpin->setRange(1, 9999);
    windowSpin->setValue(plotWidget ? plotWidget->varianceWindow : 100);
    windowSpin->setMaximumWidth(80);
    // Both finishing the edit and the button run applyWindowSize, so a second run with the same
    // value only raises the flags and redraws the list.
    connect(windowSpin, &QSpinBox::editingFinished, this, &DataAnalysisWindow::applyWindowSize);
    tools->addWidget(windowSpin);
    auto *applyButton = roleButton(QStringLiteral("应用"), QStringLiteral("connect"), toolbar);
    connect(applyButton, &QPushButton::clicked, this, &DataAnalysisWindow::applyWindowSize);
    tools->addWidget(applyButton);
    auto *separator = new QFrame(toolbar);
    separator->setFrameShape(QFrame::VLine);
    separator->setStyleSheet(QStringLiteral("color: #d4d4d4;"));
    tools->addWidget(separator);
    yChangeCheck = new QCheckBox(QStringLiteral("y点变化"), toolbar);
    varianceCheck = new QCheckBox(QStringLiteral("方差"), toolbar);
    connect(yChangeCheck, &QCheckBox::toggled, this, &DataAnalysisWindow::onDisplayOptionChanged);
    connect(varianceCheck, &QCheckBox::toggled, this, &DataAnalysisWindow::onDisplayOptionChanged);
    tools->addWidget(yChangeCheck);
    tools->addWidget(varianceCheck);
    tools->addStretch();
    main->addWidget(toolbar);

    // Point manager.
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("analysisCard"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(12, 10, 12, 10);
    cardLayout->setSpacing(8);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("点管理器"), card);
    title->setStyleSheet(QStringLiteral("color: #1c1c1c; font-size: 12px; font-weight: 600;"));
    header->addWidget(title);
    header->addStretch();
    header->addWidget(mutedLabel(QStringLiteral("主界面原始图鼠标选点，或输入下标添加"), card));
    cardLayout->addLayout(header);

    auto *input = new QHBoxLayout;
    input->setSpacing(6);
    input->addWidget(mutedLabel(QStringLiteral("x 下标"), card));
    xSpin = new NoWheelSpinBox(card);
    xSpin->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Only the spin range bounds the index here; whether it falls inside the data is up to the
    // plot's addPoint.
    xSpin->setRange(0, 4096);
    xSpin->setValue(0);
    input->addWidget(xSpin, 1);
    auto *addButton = roleButton(QStringLiteral("添加"), QStringLiteral("connect"), card);
    connect(addButton, &QPushButton::clicked, this, &DataAnalysisWindow::addPoint);
    input->addWidget(addButton);
    auto *removeButton = roleButton(QStringLiteral("移除选中"), QStringLiteral("secondary"), card);
    connect(removeButton, &QPushButton::clicked, this, &DataAnalysisWindow::removeSelectedPoint);
    input->addWidget(removeButton);
    auto *clearButton = roleButton(QStringLiteral("清空"), QStringLiteral("secondary"), card);
    connect(clearButton, &QPushButton::clicked, this, &DataAnalysisWindow::clearPoints);
    input->addWidget(clearButton);
    cardLayout->addLayout(input);

    pointList = new QListWidget(card);
    pointList->setAlternatingRowColors(true);
    connect(pointList, &QListWidget::currentItemChanged, this,
            &DataAnalysisWindow::onCurrentPointChanged);
    cardLayout->addWidget(pointList, 1);
    main->addWidget(card, 1);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch();
    auto *closeButton = roleButton(QStringLiteral("关闭"), QStringLiteral("secondary"), this);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    bottom->addWidget(closeButton);
    main->addLayout(bottom);

    // The rules are appended to any existing sheet and matched by the object names set on the two
    // frames above.
    setStyleSheet(styleSheet()
                  + QStringLiteral("QFrame#analysisToolbar { background: #ffffff; border: 1px solid "
                                   "#e0e0e0; border-radius: 4px; }"
                                   "QFrame#analysisCard { background: #ffffff; border: 1px solid "
                                   "#e0e0e0; border-radius: 4px; }"));

    if (plotWidget)
        connect(plotWidget, &RealtimePlotWidget::selectionChanged, this,
                &DataAnalysisWindow::refreshPointList);
    // The list is filled once here, so points chosen before the window opened show straight away.
    refreshPointList();
}

DataAnalysisWindow::~DataAnalysisWindow()
{
    // ~QDialog hides the window, and a box that loses focus then finishes its edit: by that
    // time this part of the window is gone, so none of its slots may run any more.
    for (QObject *child : findChildren<QObject *>())
        child->disconnect(this);
    if (plotWidget)
        plotWidget->disconnect(this);
}

void DataAnalysisWindow::applyWindowSize()
{
    if (!plotWidget)
        return;
    // std::max repeats the spin's minimum, so the window length can never reach zero.
    const int w = std::max(1, windowSpin->value());
    // The statistics are recomputed only when the length actually changes, while the flags below
    // are raised either way.
    if (w != plotWidget->varianceWindow) {
        plotWidget->varianceWindow = w;
        plotWidget->recomputeAll();
    }
    plotWidget->redrawPending = true;
    plotWidget->selectionPending = true;
    refreshPointList();
}

void DataAnalysisWindow::addPoint()
{
    if (plotWidget)
        plotWidget->addPoint(xSpin->value());
}

void DataAnalysisWindow::removeSelectedPoint()
{
    QListWidgetItem *item = pointList->currentItem();
    if (!plotWidget || !item)
        return;
    // The item's UserRole holds the x index stored by refreshPointList, not the row number.
    plotWidget->removeSelectedPoint(item->data(Qt::UserRole).toInt());
}

void DataAnalysisWindow::clearPoints()
{
    if (!plotWidget)
        return;
    // The set, its series and the current point are cleared together; emitting the plot's own
    // signal then makes the list and any other listener rebuild.
    plotWidget->selectedPoints.clear();
    plotWidget->pointSeries.clear();
    plotWidget->currentPoint.reset();
    plotWidget->redrawPending = true;
    plotWidget->selectionPending = true;
    emit plotWidget->selectionChanged();
}

void DataAnalysisWindow::onCurrentPointChanged(QListWidgetItem *current, QListWidgetItem *previous)
{
    Q_UNUSED(previous)
    if (!plotWidget)
        return;
    // A null current item comes from an emptied list or from the last row going away, and it
    // leaves no point highlighted.
    if (!current) {
        plotWidget->currentPoint.reset();
        plotWidget->redrawPending = true;
        return;
    }
    const int x = current->data(Qt::UserRole).toInt();
    // A row whose point is no longer selected is ignored, and the previous current point is kept.
    if (!plotWidget->selectedPoints.contains(x))
        return;
    plotWidget->currentPoint = x;
    plotWidget->redrawPending = true;
}

void DataAnalysisWindow::showAnalysisPlots(bool yChange, bool variance)
{
    // Callers check plotWidget first, since this method does not.
    plotWidget->showYChange = yChange;
    plotWidget->showVariance = variance;
    plotWidget->yChangePlot->setVisible(yChange);
    plotWidget->variancePlot->setVisible(variance);
}

void DataAnalysisWindow::onDisplayOptionChanged()
{
    if (!plotWidget)
        return;
    const bool yChange = yChangeCheck->isChecked();
    const bool variance = varianceCheck->isChecked();
    // The plots are shown or hidden only on a real change, but the redraw and list refresh still
    // happen every time.
    if (yChange != plotWidget->showYChange || variance != plotWidget->showVariance)
        showAnalysisPlots(yChange, variance);
    plotWidget->redrawPending = true;
    plotWidget->selectionPending = true;
    refreshPointList();
}

void DataAnalysisWindow::refreshPointList()
{
    if (!plotWidget)
        return;
    // Each row is a map with the keys x_index, current_y and variance.
    const QVariantList stats = plotWidget->selectedPointStats();
    const std::optional<int> current = plotWidget->currentPoint;

    // Without the blocker, clear would report a null current item and onCurrentPointChanged would
    // reset the plot's current point in the middle of the rebuild.
    const QSignalBlocker blocker(pointList);
    pointList->clear();
    for (const QVariant &entry : stats) {
        const QVariantMap row = entry.toMap();
        const int x = row.value(QStringLiteral("x_index")).toInt();
        // For a point at x=12 the row shows y to 3 decimals and the variance to 6, or "---" where
        // a value is missing.
        auto *item = new QListWidgetItem(
            QStringLiteral("x=%1    当前 y=%2    方差=%3")
                .arg(x)
                .arg(valueText(row.value(QStringLiteral("current_y")), 3),
                     valueText(row.value(QStringLiteral("variance")), 6)),
            pointList);
        item->setData(Qt::UserRole, x);
        // The highlight follows the plot's current point; if that point is no longer among the
        // rows, no row is current.
        if (current && *current == x)
            pointList->setCurrentItem(item);
    }
}

void DataAnalysisWindow::closeEvent(QCloseEvent *event)
{
    if (plotWidget) {
        // The plots are hidden first, so the unchecking below fires toggled, finds the flags
        // already false and only redraws and refreshes the list.
        if (plotWidget->showYChange || plotWidget->showVariance)
            showAnalysisPlots(false, false);
        plotWidget->redrawPending = true;
        plotWidget->selectionPending = true;
    }
    yChangeCheck->setChecked(false);
    varianceCheck->setChecked(false);
    QDialog::closeEvent(event);
}
