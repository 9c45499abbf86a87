#pragma once

#include <QDialog>
#include <QPointer>

class NoWheelSpinBox;
class QCheckBox;
class QCloseEvent;
class QListWidget;
class QListWidgetItem;
class RealtimePlotWidget;

// Steers the selected-point analysis of the realtime plot: the variance window
// length, the two analysis plots, the selected positions and the current point.
// It keeps no data of its own: it reads and changes the plot's analysis state
// directly and follows the plot's selectionChanged signal. Closing only hides it.
class DataAnalysisWindow : public QDialog
{
    Q_OBJECT
public:
    DataAnalysisWindow(RealtimePlotWidget *plot, QWidget *parent = nullptr);
    ~DataAnalysisWindow() override;

public slots:
    void applyWindowSize();
    void addPoint();
    void removeSelectedPoint();
    void clearPoints();
    void onCurrentPointChanged(QListWidgetItem *current, QListWidgetItem *previous);
    void onDisplayOptionChanged();
    void refreshPointList();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    friend class TestDataAnalysisWindow;

    void showAnalysisPlots(bool yChange, bool variance);

    // Not owned; the main window keeps the plot for as long as this window.
    QPointer<RealtimePlotWidget> plotWidget;
    NoWheelSpinBox *windowSpin = nullptr;
    NoWheelSpinBox *xSpin = nullptr;
    QListWidget *pointList = nullptr;
    QCheckBox *yChangeCheck = nullptr;
    QCheckBox *varianceCheck = nullptr;
};
