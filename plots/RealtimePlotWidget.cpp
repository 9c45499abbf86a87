/*
 * Builds the live plot view and keeps it current without redrawing on every frame. appendFrame
 * only stores the frame, trims the history and extends the selected points' series, then sets
 * redrawPending. The 33 ms refresh timer runs flushUpdates, which renders and replots all plots in
 * one pass and repositions the value panel. flushUpdates sends selectionChanged at most once per
 * 200 ms throttle interval, while clearAll sends it at once. clearAll needs the plots and the info
 * panel, so the constructor calls it last. Once the widget is shown, the plot buffers' pixel ratio
 * follows the window's screen.
 */
#include "plots/RealtimePlotWidget.h"

#include "plots/DebugInfoPanel.h"

#include <qcustomplot.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Roughly 30 refreshes per second; any number of frames arriving between two ticks costs one
// redraw.
constexpr int kRefreshIntervalMs = 33;
// Minimum gap between two selectionChanged signals sent from flushUpdates.
constexpr qint64 kSelectionThrottleMs = 200;

// A stylesheet keyed on a dynamic property (status, active) only sees a changed value after
// unpolish and polish; without this the widget keeps its old look.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace

RealtimePlotWidget::RealtimePlotWidget(QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *wrap = new QFrame(this);
    wrap->setObjectName(QStringLiteral("plotWrap"));
    outer->addWidget(wrap, 1);
    auto *wrapLayout = new QVBoxLayout(wrap);
    wrapLayout->setContentsMargins(0, 0, 0, 0);
    wrapLayout->setSpacing(0);

    wrapLayout->addWidget(buildTopBar(), 0);

    auto *plotArea = new QWidget(wrap);
    plotArea->setStyleSheet(QStringLiteral("background: #fbfbfb;"));
    auto *plotLayout = new QVBoxLayout(plotArea);
    plotLayout->setContentsMargins(0, 0, 0, 0);
    plotLayout->setSpacing(2);
    wrapLayout->addWidget(plotArea, 1);

    rawPlot = new QCustomPlot(plotArea);
    yChangePlot = new QCustomPlot(plotArea);
    variancePlot = new QCustomPlot(plotArea);
    setupPlot(rawPlot, QStringLiteral("感光波形图"), true);
    setupPlot(yChangePlot, QStringLiteral("y点变化"), false);
    setupPlot(variancePlot, QStringLiteral("滑动窗口方差"), false);
    // Both analysis plots start hidden; flushUpdates replots them only while showYChange or
    // showVariance is set.
    yChangePlot->hide();
    variancePlot->hide();
    // Stretch 4:2:2 gives the raw plot twice the height of each analysis plot when all three are
    // visible.
    plotLayout->addWidget(rawPlot, 4);
    plotLayout->addWidget(yChangePlot, 2);
    plotLayout->addWidget(variancePlot, 2);

    wrapLayout->addWidget(buildFooter(), 0);

    // A child of rawPlot, so it floats over the plot; positionInfoPanel keeps it at the top right.
    infoPanel = new DebugInfoPanel(rawPlot);
    infoPanel->show();

    thresholdBand = new QCPItemRect(rawPlot);
    thresholdBand->setPen(Qt::NoPen);
    thresholdBand->setBrush(QBrush(QColor(0, 103, 192, 22)));
    // Axis-rect ratios (0,0) to (1,1) make the band cover the whole axis rect; it stays hidden
    // until made visible.
    thresholdBand->topLeft->setType(QCPItemPosition::ptAxisRectRatio);
    thresholdBand->topLeft->setCoords(0, 0);
    thresholdBand->bottomRight->setType(QCPItemPosition::ptAxisRectRatio);
    thresholdBand->bottomRight->setCoords(1, 1);
    thresholdBand->setVisible(false);

    peakLine = new QCPItemLine(rawPlot);
    peakLine->setPen(QPen(QBrush(QColor(QStringLiteral("#c42b1c"))), 1, Qt::DashLine,
                          Qt::SquareCap, Qt::BevelJoin));
    // Plot coordinates, so the line's ends are given in sample index and value units.
    peakLine->start->setType(QCPItemPosition::ptPlotCoords);
    peakLine->end->setType(QCPItemPosition::ptPlotCoords);
    peakLine->setVisible(false);

    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(kRefreshIntervalMs);
    connect(refreshTimer, &QTimer::timeout, this, &RealtimePlotWidget::flushUpdates);
    refreshTimer->start();

    connect(rawPlot, &QCustomPlot::mousePress, this, &RealtimePlotWidget::onRawPlotMousePress);
    connect(rawPlot, &QCustomPlot::mouseDoubleClick, this,
            &RealtimePlotWidget::onRawPlotDoubleClick);
    connect(rawPlot->yAxis, QOverload<const QCPRange &>::of(&QCPAxis::rangeChanged), this,
            &RealtimePlotWidget::onRawYAxisRangeChanged);
    // A horizontal drag or zoom moves the band's edges and the X/div chip as well.
    connect(rawPlot->xAxis, QOverload<const QCPRange &>::of(&QCPAxis::rangeChanged), this,
            [this]() { redrawPending = true; });

    // clearAll below leaves selectionPending set, so flushUpdates sends one more signal once 200
    // ms have passed since this start.
    selectionThrottle.start();
    // Must follow the creation of rawPlot and infoPanel, which it uses.
    clearAll();
    // Deferred to the event loop so rawPlot already has its laid-out width; positioning now would
    // use the size from before layout.
    QTimer::singleShot(0, this, [this]() { positionInfoPanel(); });
}

QFrame *RealtimePlotWidget::buildTopBar()
{
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("plotTopbar"));
    bar->setFixedHeight(34);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(8);

    auto *strip = new QWidget(bar);
    auto *stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(2);
    stripLayout->addWidget(makePlotTab(strip, QStringLiteral("波形"), true));
    stripLayout->addWidget(makePlotTab(strip, QStringLiteral("FFT"), false));
    stripLayout->addWidget(makePlotTab(strip, QStringLiteral("统计"), false));
    layout->addWidget(strip, 0);

    auto *title = new QLabel(QStringLiteral("感光波形图"), bar);
    title->setObjectName(QStringLiteral("plotTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 1);

    // Chips are added after the stretching title, so they line up at the bar's right end in call
    // order.
    auto makeChip = [bar, layout](const QString &text) {
        auto *chip = new QLabel(text, bar);
        chip->setObjectName(QStringLiteral("scaleChip"));
        layout->addWidget(chip, 0);
        return chip;
    };
    vDivChip = makeChip(QStringLiteral("V/div  --"));
    xDivChip = makeChip(QStringLiteral("X/div  --"));
    // The trigger chip is never changed, so it is not kept.
    makeChip(QStringLiteral("触发 AUTO"));
    statusChip = makeChip(QStringLiteral("● STOP"));
    // The status property selects the chip's stylesheet look; repolish makes it take effect.
    statusChip->setProperty("status", QStringLiteral("off"));
    repolish(statusChip);
    return bar;
}

QLabel *RealtimePlotWidget::makePlotTab(QWidget *strip, const QString &text, bool active)
{
    auto *tab = new QLabel(text, strip);
    tab->setObjectName(QStringLiteral("plotTab"));
    tab->setProperty("active", active);
    tab->setAlignment(Qt::AlignCenter);
    repolish(tab);
    return tab;
}

QFrame *RealtimePlotWidget::buildFooter()
{
    auto *footer = new QFrame(this);
    footer->setObjectName(QStringLiteral("plotFooter"));
    footer->setFixedHeight(24);
    auto *layout = new QHBoxLayout(footer);
    layout->setContentsMargins(10, 2, 10, 2);
    layout->setSpacing(8);
    for (const QString &text : {QStringLiteral("CH1 · 光电强度"), QStringLiteral("采样 1 kHz"),
                                QStringLiteral("耦合 DC")}) {
        auto *chip = new QLabel(text, footer);
        chip->setObjectName(QStringLiteral("footerChip"));
        layout->addWidget(chip);
    }
    // The stretch pushes the hint to the footer's right edge.
    layout->addStretch();
    auto *hint = new QLabel(QStringLiteral("拖动平移 · 滚轮缩放 · 点击选点"), footer);
    hint->setStyleSheet(QStringLiteral("color: #5c5c5c; font-size: 10px;"));
    layout->addWidget(hint);
    return footer;
}

void RealtimePlotWidget::appendFrame(const QVector<double> &samples, const QVariantMap &info)
{
    currentFrame = samples;
    recordPeak(samples);

    // Keeps at most historyCapacity frames by dropping the oldest; at 1601 stored frames, the
    // first one is removed.
    frameHistory.append(samples);
    if (frameHistory.size() > historyCapacity)
        frameHistory.remove(0, frameHistory.size() - historyCapacity);

    infoPanel->setValues(info);

    // Series of the selected points; a position beyond this frame gets nothing from it.
    for (int x : qAsConst(selectedPoints)) {
        if (x < 0 || x >= samples.size())
            continue;
        // A tracked point gets this frame's value appended. A point without a series gets one
        // rebuilt from frameHistory, which already holds this frame.
        auto it = pointSeries.find(x);
        if (it != pointSeries.end())
            it->append(samples.at(x));
        else
            pointSeries.insert(x, seriesFromHistory(x));
    }

    redrawPending = true;
    // Only a non-empty selection has point values that changed for listeners.
    if (!selectedPoints.isEmpty())
        selectionPending = true;
}

void RealtimePlotWidget::flushUpdates()
{
    if (redrawPending) {
        redrawPending = false;
        renderRawPlot();
        renderTrendPlot();
        renderVariancePlot();
        // A queued replot is done by the event loop, so several requests before it run merge into
        // one repaint.
        rawPlot->replot(QCustomPlot::rpQueuedReplot);
        if (showYChange)
            yChangePlot->replot(QCustomPlot::rpQueuedReplot);
        if (showVariance)
            variancePlot->replot(QCustomPlot::rpQueuedReplot);
        // Runs after rendering, because the panel's size may have changed with new values and
        // adjustSize picks that up.
        positionInfoPanel();
    }
    // With frames every 10 ms and a selection, this still sends about five signals per second.
    if (selectionPending && selectionThrottle.elapsed() >= kSelectionThrottleMs) {
        selectionPending = false;
        selectionThrottle.restart();
        emit selectionChanged();
    }
}

void RealtimePlotWidget::clearAll()
{
    currentFrame.clear();
    frameHistory.clear();
    selectedPoints.clear();
    pointSeries.clear();
    currentPoint.reset();

    autoY = true;
    peakHistory.clear();
    peakTimer.invalidate();

    // setRange sends rangeChanged at once, so the flag is raised only for these default-range
    // calls.
    suppressRangeSignal = true;
    rawPlot->xAxis->setRange(0, 510);
    rawPlot->yAxis->setRange(0, 4096);
    suppressRangeSignal = false;
    updateScaleLabels();

    infoPanel->setValues(QVariantMap());

    redrawPending = true;
    // The signal is sent directly and also marked pending, so listeners get a second notice once
    // the throttle allows.
    selectionPending = true;
    emit selectionChanged();
}

void RealtimePlotWidget::setRunning(bool isRunning)
{
    // An unchanged state returns early and skips the text change and repolish.
    if (isRunning == running)
        return;
    running = isRunning;
    statusChip->setText(running ? QStringLiteral("● RUN") : QStringLiteral("● STOP"));
    statusChip->setProperty("status", running ? QStringLiteral("on") : QStringLiteral("off"));
    repolish(statusChip);
}

void RealtimePlotWidget::setNearFarThresholds(std::optional<double> nearValue,
                                              std::optional<double> farValue)
{
    nearThreshold = nearValue;
    farThreshold = farValue;
    // The new thresholds take effect at the next timer tick.
    redrawPending = true;
}

void RealtimePlotWidget::positionInfoPanel()
{
    // Returns early if either widget has not been created yet.
    if (!infoPanel || !rawPlot)
        return;
    infoPanel->adjustSize();
    // Top right with a 10 px inset, clamped at x = 0; a plot 400 px wide and a panel 180 px wide
    // give x = 210.
    infoPanel->move(qMax(0, rawPlot->width() - infoPanel->width() - 10), 10);
    infoPanel->raise();
}

void RealtimePlotWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Deferred so the layout has resized rawPlot before the panel is placed.
    QTimer::singleShot(0, this, [this]() { positionInfoPanel(); });
}

void RealtimePlotWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Follow the top-level window across screens: a plot drawn into a buffer of the
    // old screen's pixel ratio looks blurred (or oversized) on the new one.
    QWindow *handle = window()->windowHandle();
    // Reconnects only when the top-level window handle changes. The old connection is dropped, so
    // one screen change never refreshes twice.
    if (handle && handle != watchedWindow) {
        if (watchedWindow)
            disconnect(watchedWindow, &QWindow::screenChanged, this,
                       &RealtimePlotWidget::refreshPixelRatio);
        watchedWindow = handle;
        connect(handle, &QWindow::screenChanged, this, &RealtimePlotWidget::refreshPixelRatio);
    }
    // Also runs on every show, in case the screen changed while the widget was hidden.
    refreshPixelRatio();
}

void RealtimePlotWidget::refreshPixelRatio()
{
    const double ratio = devicePixelRatioF();
    for (QCustomPlot *plot : {rawPlot, yChangePlot, variancePlot}) {
        // Plots already at this ratio are skipped, which avoids needless replots.
        if (qFuzzyCompare(plot->bufferDevicePixelRatio(), ratio))
            continue;
        plot->setBufferDevicePixelRatio(ratio);
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}
