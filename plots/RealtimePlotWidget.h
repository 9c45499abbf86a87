#pragma once

#include "plots/PointSeries.h"

#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QVariantMap>
#include <QVector>
#include <QWidget>

#include <optional>

class DebugInfoPanel;
class QCPItemLine;
class QCPItemRect;
class QCustomPlot;
class QFrame;
class QLabel;
class QMouseEvent;
class QTimer;
class QWindow;

// Live view of the sensor's debug frames: the raw waveform with its peak line and
// threshold band, the value panel, and the analysis of selected sample positions
// (their value history and sliding-window variance in two plots under the raw one).
// Frames are only stored when they arrive; the plots are redrawn on the widget's own
// 33 ms timer, so any number of frames between two ticks costs one redraw.
class RealtimePlotWidget : public QWidget
{
    Q_OBJECT
public:
    explicit RealtimePlotWidget(QWidget *parent = nullptr);

    // One debug frame: its waveform and the values for the info panel.
    void appendFrame(const QVector<double> &samples, const QVariantMap &info);
    // Forgets frames, values and selection; back to the automatic scale.
    void clearAll();
    // Display values of the near and far thresholds; empty while not known.
    void setNearFarThresholds(std::optional<double> nearValue, std::optional<double> farValue);
    // Run/stop chip of the top bar.
    void setRunning(bool running);

    // Selected-point analysis. Adding is ignored before the first frame; the position
    // is clamped to the plotted samples of the current frame.
    void addPoint(int x);
    void removeSelectedPoint(int x);
    // Rebuilds every selected point's series from the frame history.
    void recomputeAll();
    // One map per selected point, ascending: "x_index" (int), "current_y" and
    // "variance" (double, or a null value when not known).
    QVariantList selectedPointStats() const;

signals:
    void selectionChanged();

public slots:
    void flushUpdates();

private slots:
    void onRawPlotMousePress(QMouseEvent *event);
    void onRawPlotDoubleClick();
    void onRawYAxisRangeChanged();
    void refreshPixelRatio();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    friend class DataAnalysisWindow;
    friend class TestRealtimePlotWidget;
    friend class TestRealtimePlotAnalysis;
    friend class TestDataAnalysisWindow;

    QFrame *buildTopBar();
    QFrame *buildFooter();
    QLabel *makePlotTab(QWidget *strip, const QString &text, bool active);
    void setupPlot(QCustomPlot *plot, const QString &title, bool raw);

    // Raw waveform view and its scale.
    void renderRawPlot();
    QVector<double> plotSamples() const;
    void recordPeak(const QVector<double> &samples);
    double computeAutoYMax() const;
    void updateScaleLabels();
    void positionInfoPanel();

    // Point analysis.
    void renderTrendPlot();
    void renderVariancePlot();
    void drawPointMarkers(const QVector<double> &ys);
    int selectableSampleCount() const;
    PointSeries seriesFromHistory(int x) const;

    // Plots and overlays.
    QCustomPlot *rawPlot = nullptr;
    QCustomPlot *yChangePlot = nullptr;
    QCustomPlot *variancePlot = nullptr;
    DebugInfoPanel *infoPanel = nullptr;
    QCPItemRect *thresholdBand = nullptr;
    QCPItemLine *peakLine = nullptr;

    // Frame state.
    QVector<double> currentFrame;
    QVector<QVector<double>> frameHistory;
    const int historyCapacity = 1600;

    // Point analysis, steered by the data analysis window.
    int varianceWindow = 100;
    QVector<int> selectedPoints;
    std::optional<int> currentPoint;
    QMap<int, PointSeries> pointSeries;
    bool showYChange = false;
    bool showVariance = false;

    // Refresh.
    QTimer *refreshTimer = nullptr;
    bool redrawPending = false;
    bool selectionPending = false;
    QElapsedTimer selectionThrottle;

    // Top bar and state.
    QLabel *statusChip = nullptr;
    QLabel *xDivChip = nullptr;
    QLabel *vDivChip = nullptr;
    bool running = false;
    std::optional<double> nearThreshold;
    std::optional<double> farThreshold;

    // Raw-plot scaling.
    bool autoY = true;
    bool suppressRangeSignal = false;
    QVector<double> peakHistory;
    QElapsedTimer peakTimer;

    // Window whose screen changes are followed, for sharp drawing on high-DPI screens.
    QPointer<QWindow> watchedWindow;
};
