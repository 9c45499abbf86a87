// The data capture dialog's window: construction, layout, the mode and unit handlers, the
// control states, close and destruction.
#include "capture/DataCaptureDialog.h"

#include "capture/CapturePlan.h"
#include "common/AppPaths.h"
#include "common/AppStyle.h"
#include "device/DebugPollThread.h"
#include "device/DeviceProtocolClient.h"
#include "device/LutReadWorker.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelSpinBox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Shared look of the secondary texts: the current file, the hint, the filter counts and the upload
// hint.
const QString kGreyStyle = QStringLiteral("color:#5c5c5c; font-size: 12px;");

// Returns the same widget so that creating, naming and storing it fit in one expression.
template <typename W>
W *named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

} // namespace

DataCaptureDialog::DataCaptureDialog(DeviceProtocolClient *client, DebugPollThread *debugThread,
                                     std::function<QJsonObject()> deviceInfo, QWidget *parent)
    : QDialog(parent), client(client), debugThread(debugThread), deviceInfoProvider(std::move(deviceInfo))
{
    setWindowTitle(QStringLiteral("数据采集"));
    setModal(true);
    setMinimumWidth(760);
    buildUi();

    // Repeats every 500 ms to refresh the rate and elapsed-time text while it runs.
    rateTimer = new QTimer(this);
    rateTimer->setInterval(500);
    connect(rateTimer, &QTimer::timeout, this, &DataCaptureDialog::updateRateLabel);
    // Single-shot: ends a capture by duration; its interval is set wherever it is started.
    durationTimer = new QTimer(this);
    durationTimer->setSingleShot(true);
    connect(durationTimer, &QTimer::timeout, this, &DataCaptureDialog::onDurationTimeout);
    // Zero interval, single-shot: runPendingStep runs on the next pass of the event loop, after
    // the current handler has returned, and several start() calls before then still give a single
    // run.
    stepTimer = new QTimer(this);
    stepTimer->setSingleShot(true);
    stepTimer->setInterval(0);
    connect(stepTimer, &QTimer::timeout, this, &DataCaptureDialog::runPendingStep);

    // Fixes the height the layout asks for with every widget built, so texts shown or lengthened
    // later cannot grow the window; the width can still change.
    adjustSize();
    setFixedHeight(height());
}

DataCaptureDialog::~DataCaptureDialog()
{
    // Keeps a queued step from starting while the dialog is being torn down.
    stepTimer->stop();
    // The device may still be streaming in these states: polling is switched off and given up to
    // destroyPollWaitMs to go idle before the poll thread is put back into request mode.
    if (state == Capturing || state == Finishing) {
        if (debugThread) {
            debugThread->setEnabled(false);
            debugThread->waitIdle(ulong(tuning.destroyPollWaitMs));
            debugThread->setMode(DebugPollThread::RequestMode, tuning.requestModeTimeoutMs);
        }
        // The stop command is only sent while the port is still open; a closed port has nothing to
        // stop.
        if (client && client->isOpen())
            stopSensorStream();
        // Flushes and closes the current part; a write failure is recorded but no longer shown.
        closeCsv();
    }
    // An upload still running must not report to a destroyed dialog: the uploader aborts its
    // request silently, a LUT read is left to end on its own thread and then deletes itself.
    uploadQueue.clear();
    dropUploader();
    // A running worker must outlive the dialog: it is detached from it so deleting the dialog does
    // not delete a running thread, and its signals to the dialog are cut.
    if (lutReadWorker && lutReadWorker->isRunning()) {
        disconnect(lutReadWorker, nullptr, this, nullptr);
        lutReadWorker->setParent(nullptr);
        // Nobody will ask about a read-back that did not check: its file goes with the worker.
        const QString dropped = lutReadPath;
        // Both connections use the worker as their context, so they last exactly as long as the
        // worker itself.
        connect(lutReadWorker, &QThread::finished, lutReadWorker,
                [dropped] { LutReadWorker::discardUncheckedRead(dropped); });
        connect(lutReadWorker, &QThread::finished, lutReadWorker, &QObject::deleteLater);
        // The thread may have ended between the isRunning() check and the connections; its
        // finished signal is then already past, so the cleanup is done here instead.
        if (lutReadWorker->isFinished()) {
            LutReadWorker::discardUncheckedRead(dropped);
            lutReadWorker->deleteLater();
        }
        lutReadWorker = nullptr;
    }
}

// Only stores the values; each is read when it is next needed, such as destroyPollWaitMs in the
// destructor. The row count in the hint text is CaptureTuning's default, fixed when the UI is
// built.
void DataCaptureDialog::setTuning(const CaptureTuning &value)
{
    tuning = value;
}

void DataCaptureDialog::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(18, 18, 18, 18);
    root->setSpacing(14);

    auto *columns = new QHBoxLayout;
    columns->setSpacing(14);
    auto *left = new QVBoxLayout;
    left->setSpacing(14);
    auto *right = new QVBoxLayout;
    right->setSpacing(14);
    // Equal stretch: the two columns share the width half and half.
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    root->addLayout(columns);

    // File saving.
    auto *fileGroup = new QGroupBox(QStringLiteral("文件保存"), this);
    auto *fileBox = new QVBoxLayout(fileGroup);
    auto *dirRow = new QHBoxLayout;
    saveDirEdit = named(new QLineEdit(fileGroup), "saveDirEdit");
    saveDirEdit->setPlaceholderText(QStringLiteral("CSV 保存目录..."));
    saveDirEdit->setText(recordDir());
    browseButton = named(new QPushButton(QStringLiteral("浏览..."), fileGroup), "browseButton");
    setRole(browseButton, QStringLiteral("secondary"));
    connect(browseButton, &QPushButton::clicked, this, &DataCaptureDialog::selectSaveDir);
    dirRow->addWidget(saveDirEdit, 1);
    dirRow->addWidget(browseButton);
    fileBox->addLayout(dirRow);
    currentFileLabel = named(new QLabel(QStringLiteral("当前文件：未开始"), fileGroup), "currentFileLabel");
    currentFileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    currentFileLabel->setTextFormat(Qt::PlainText); // file names are shown as they are
    currentFileLabel->setStyleSheet(kGreyStyle);
    fileBox->addWidget(currentFileLabel);
    left->addWidget(fileGroup);

    // Capture parameters.
    auto *paramGroup = new QGroupBox(QStringLiteral("采集参数"), this);
    auto *paramBox = new QVBoxLayout(paramGroup);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    // Each of the five parameter rows (mode, frames, duration, baud rate, filter) is at least 28
    // px tall.
    for (int row = 0; row < 5; ++row)
        grid->setRowMinimumHeight(row, 28);

    modeCombo = named(new NoWheelComboBox(paramGroup), "modeCombo");
    // The item data, not the index, carries the mode; onModeChanged reads it with currentData().
    modeCombo->addItem(QStringLiteral("按帧数"), int(FrameCountMode));
    modeCombo->addItem(QStringLiteral("按时长"), int(DurationMode));
    modeCombo->addItem(QStringLiteral("连续分段 (点停止结束)"), int(ContinuousMode));
    modeCombo->setCurrentIndex(0);
    // QOverload picks the int form of the signal, which is overloaded in Qt 5.
    connect(modeCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &DataCaptureDialog::onModeChanged);
    grid->addWidget(new QLabel(QStringLiteral("采集模式"), paramGroup), 0, 0);
    grid->addWidget(modeCombo, 0, 1);

    frameCountLabel = named(new QLabel(QStringLiteral("采集帧数"), paramGroup), "frameCountLabel");
    frameCountSpin = named(new NoWheelSpinBox(paramGroup), "frameCountSpin");
    frameCountSpin->setRange(1, 65535);
    frameCountSpin->setValue(1000);
    frameCountSpin->setSuffix(QStringLiteral(" 帧"));
    grid->addWidget(frameCountLabel, 1, 0);
    grid->addWidget(frameCountSpin, 1, 1);

    durationLabel = named(new QLabel(QStringLiteral("采集时长"), paramGroup), "durationLabel");
    auto *durationBox = new QHBoxLayout;
    durationBox->setSpacing(6);
    durationSpin = named(new NoWheelSpinBox(paramGroup), "durationSpin");
    // 1..86400 fits the default unit of seconds; onDurationUnitChanged narrows it for other units.
    durationSpin->setRange(1, 86400);
    durationSpin->setValue(60);
    durationUnitCombo = named(new NoWheelComboBox(paramGroup), "durationUnitCombo");
    // Item data is the number of seconds in one unit.
    durationUnitCombo->addItem(QStringLiteral("秒"), 1);
    durationUnitCombo->addItem(QStringLiteral("分"), 60);
    durationUnitCombo->addItem(QStringLiteral("小时"), 3600);
    durationUnitCombo->setCurrentIndex(0);
    connect(durationUnitCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &DataCaptureDialog::onDurationUnitChanged);
    durationBox->addWidget(durationSpin, 1);
    durationBox->addWidget(durationUnitCombo);
    grid->addWidget(durationLabel, 2, 0);
    grid->addLayout(durationBox, 2, 1);

    highBaudCombo = named(new NoWheelComboBox(paramGroup), "highBaudCombo");
    // Item data is the index into the baud table, not the rate. 460800 is preselected when the
    // table holds it; otherwise the first entry is.
    const QVector<int> &bauds = DeviceProtocolClient::baudTable();
    int defaultItem = 0;
    for (int i = 0; i < bauds.size(); ++i) {
        highBaudCombo->addItem(QString::number(bauds.at(i)), i);
        if (bauds.at(i) == 460800)
            defaultItem = i;
    }
    highBaudCombo->setCurrentIndex(defaultItem);
    grid->addWidget(new QLabel(QStringLiteral("高速波特率"), paramGroup), 3, 0);
    grid->addWidget(highBaudCombo, 3, 1);

    filterCombo = named(new NoWheelComboBox(paramGroup), "filterCombo");
    // Item data 0..3 is the filter mode; 0 keeps every frame and hides the filter counts.
    filterCombo->addItem(QStringLiteral("全部帧"), 0);
    filterCombo->addItem(QStringLiteral("仅 posLut 越界 (=9999999)"), 1);
    filterCombo->addItem(QStringLiteral("仅波形异常 (饱和 / 弱信号)"), 2);
    filterCombo->addItem(QStringLiteral("异常合集 (上面任一)"), 3);
    filterCombo->setCurrentIndex(0);
    grid->addWidget(new QLabel(QStringLiteral("采集过滤"), paramGroup), 4, 0);
    grid->addWidget(filterCombo, 4, 1);
    paramBox->addLayout(grid);

    auto *hint = named(new QLabel(QStringLiteral("提示：采集期间切到高速波特率，结束自动恢复。长采集 / 手动模式按每段 500 "
                                                 "帧自动分多段(段间约 3s 空档)，每 %1 行换一个 _partNN.csv 文件。"
                                                 "过滤模式只决定哪些帧落盘，不改固件帧数。")
                                      .arg(CaptureTuning().rowsPerFile),
                                  paramGroup),
                       "captureHintLabel");
    hint->setWordWrap(true);
    // Minimum vertical policy and a 48 px floor keep the wrapped hint from being squeezed to one
    // line.
    hint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    hint->setStyleSheet(kGreyStyle);
    hint->setMinimumHeight(48);
    paramBox->addWidget(hint);
    left->addWidget(paramGroup);
    left->addStretch();

    // Capture state.
    auto *stateGroup = new QGroupBox(QStringLiteral("采集状态"), this);
    auto *stateBox = new QVBoxLayout(stateGroup);
    progressBar = named(new QProgressBar(stateGroup), "progressBar");
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    countLabel = named(new QLabel(QStringLiteral("已采集：0 / 0 帧"), stateGroup), "countLabel");
    filterStatsLabel = named(new QLabel(stateGroup), "filterStatsLabel");
    filterStatsLabel->setStyleSheet(kGreyStyle);
    filterStatsLabel->hide();
    rateLabel = named(new QLabel(QStringLiteral("帧率：—  用时：—"), stateGroup), "rateLabel");
    statusLabel = named(new QLabel(QStringLiteral("就绪"), stateGroup), "statusLabel");
    statusLabel->setWordWrap(true);
    statusLabel->setTextFormat(Qt::PlainText); // carries the sensor's and the system's error texts
    // Room for the summary of a capture: the window's height is fixed once it is built.
    statusLabel->setMinimumHeight(statusLabel->fontMetrics().lineSpacing() * 5);
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    stateBox->addWidget(progressBar);
    stateBox->addWidget(countLabel);
    stateBox->addWidget(filterStatsLabel);
    stateBox->addWidget(rateLabel);
    stateBox->addWidget(statusLabel);
    right->addWidget(stateGroup);

    // Upload to the collector.
    uploadGroup = named(new QGroupBox(QStringLiteral("上传到服务器"), this), "uploadGroup");
    auto *uploadGrid = new QGridLayout(uploadGroup);
    scenarioCombo = named(new NoWheelComboBox(uploadGroup), "scenarioCombo");
    scenarioCombo->addItems({QStringLiteral("测试机"), QStringLiteral("客户现场"), QStringLiteral("复现bug"),
                             QStringLiteral("算法回归"), QStringLiteral("其他")});
    uploadGrid->addWidget(new QLabel(QStringLiteral("场景"), uploadGroup), 0, 0);
    uploadGrid->addWidget(scenarioCombo, 0, 1, 1, 2);
    remarkEdit = named(new QLineEdit(uploadGroup), "remarkEdit");
    remarkEdit->setPlaceholderText(QStringLiteral("可选, 自由文本 (例: 客户A现场 #123 第3次复现)"));
    // Caps the free text at 200 characters.
    remarkEdit->setMaxLength(200);
    uploadGrid->addWidget(new QLabel(QStringLiteral("备注"), uploadGroup), 1, 0);
    uploadGrid->addWidget(remarkEdit, 1, 1, 1, 2);
    uploadLutCheck = named(new QCheckBox(QStringLiteral("同时上报 LUT (上传前从设备重读, 约 30s)"), uploadGroup),
                           "uploadLutCheck");
    // On by default, so an upload also rereads the LUT from the device unless unticked.
    uploadLutCheck->setChecked(true);
    uploadGrid->addWidget(uploadLutCheck, 2, 0, 1, 3);
    uploadProgressBar = named(new QProgressBar(uploadGroup), "uploadProgressBar");
    uploadProgressBar->setRange(0, 100);
    uploadProgressBar->setValue(0);
    // Hidden until an upload runs; the hidden bar takes no room in the layout.
    uploadProgressBar->hide();
    uploadGrid->addWidget(uploadProgressBar, 3, 0, 1, 3);
    uploadHintLabel = named(new QLabel(QStringLiteral("采集完成后可上传."), uploadGroup), "uploadHintLabel");
    uploadHintLabel->setTextFormat(Qt::PlainText); // carries part of the collector's reply body
    uploadHintLabel->setStyleSheet(kGreyStyle);
    uploadHintLabel->setWordWrap(true);
    uploadGrid->addWidget(uploadHintLabel, 4, 0, 1, 2);
    uploadButton = named(new QPushButton(QStringLiteral("上传"), uploadGroup), "uploadButton");
    setRole(uploadButton, QStringLiteral("connect"));
    // Button and group both start disabled, matching the hint that uploads come after a capture.
    uploadButton->setEnabled(false);
    connect(uploadButton, &QPushButton::clicked, this, &DataCaptureDialog::onUploadClicked);
    uploadGrid->addWidget(uploadButton, 4, 2, Qt::AlignRight);
    uploadGroup->setEnabled(false);
    right->addWidget(uploadGroup);
    right->addStretch();

    // Session control.
    auto *sessionGroup = new QGroupBox(QStringLiteral("会话控制"), this);
    auto *sessionBox = new QHBoxLayout(sessionGroup);
    startButton = named(new QPushButton(QStringLiteral("开始"), sessionGroup), "startButton");
    setRole(startButton, QStringLiteral("connect"));
    connect(startButton, &QPushButton::clicked, this, &DataCaptureDialog::onStartClicked);
    stopButton = named(new QPushButton(QStringLiteral("停止"), sessionGroup), "stopButton");
    setRole(stopButton, QStringLiteral("danger"));
    // Stays off until a capture starts; setControlsEnabled keeps it the opposite of the other
    // controls.
    stopButton->setEnabled(false);
    connect(stopButton, &QPushButton::clicked, this, &DataCaptureDialog::onStopClicked);
    closeButton = named(new QPushButton(QStringLiteral("关闭"), sessionGroup), "closeButton");
    setRole(closeButton, QStringLiteral("secondary"));
    // Accepting goes through done(), so closing with a capture running ends it there, without the
    // question of closeEvent.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    sessionBox->addStretch();
    sessionBox->addWidget(startButton);
    sessionBox->addWidget(stopButton);
    sessionBox->addWidget(closeButton);
    root->addWidget(sessionGroup);

    // Called once here because no index-change signal fired: the items were added before the
    // connection and index 0 was already current. It must come last, as it touches the frame and
    // duration widgets built after the combo.
    onModeChanged();
}

void DataCaptureDialog::onModeChanged()
{
    const int mode = modeCombo->currentData().toInt();
    frameCountLabel->setEnabled(mode == FrameCountMode);
    frameCountSpin->setEnabled(mode == FrameCountMode);
    durationLabel->setEnabled(mode == DurationMode);
    durationSpin->setEnabled(mode == DurationMode);
    durationUnitCombo->setEnabled(mode == DurationMode);
}

void DataCaptureDialog::onDurationUnitChanged()
{
    const int unit = durationUnitCombo->currentData().toInt();
    // Every unit allows at most 24 hours: 86400 s, 1440 min or 24 h. Only the range changes, not
    // the number, so 60 s switched to 小时 is clamped to 24 h, while switched to 分 it stays at 60
    // min.
    const int maximum = unit == 60 ? 1440 : (unit == 3600 ? 24 : 86400);
    durationSpin->setRange(1, maximum); // clamps the value into the new range
}

void DataCaptureDialog::selectSaveDir()
{
    // Opens at the folder typed in the edit; a cancelled dialog returns an empty string and leaves
    // the edit as it was.
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("选择保存目录"),
                                                          saveDirEdit->text().trimmed(), QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        saveDirEdit->setText(dir);
}

void DataCaptureDialog::setControlsEnabled(bool enabled)
{
    // The scenario, remark and upload controls are not in these lists; their state is left as it
    // is.
    for (QWidget *w : std::initializer_list<QWidget *>{saveDirEdit, browseButton, modeCombo, highBaudCombo,
                                                       filterCombo, startButton, closeButton})
        w->setEnabled(enabled);
    stopButton->setEnabled(!enabled);
    // Enabling restores the per-mode state (only the fields of the chosen mode) instead of turning
    // on all five; disabling turns all five off.
    if (enabled) {
        onModeChanged();
    } else {
        for (QWidget *w : std::initializer_list<QWidget *>{frameCountLabel, frameCountSpin, durationLabel,
                                                           durationSpin, durationUnitCombo})
            w->setEnabled(false);
    }
}

// Plain wrapper: idle means everything except Stop is usable.
void DataCaptureDialog::enableIdleControls()
{
    setControlsEnabled(true);
}

QString DataCaptureDialog::partSuffix(int index) const
{
    // A continuous capture has no known total, so only the running number is shown. Indexes count
    // from 0: with partTotal 3, index 1 shows "(片段 2/3)", and a single part shows nothing.
    if (continuousMode)
        return QStringLiteral("  (片段 %1)").arg(index + 1);
    if (partTotal <= 1)
        return QString();
    return QStringLiteral("  (片段 %1/%2)").arg(index + 1).arg(partTotal);
}

void DataCaptureDialog::updateFilterStats()
{
    // Mode 0 keeps every frame, so there is nothing to count and the label is cleared and hidden.
    if (filterMode == 0) {
        filterStatsLabel->clear();
        filterStatsLabel->hide();
        return;
    }
    filterStatsLabel->setText(QStringLiteral("写盘：%1 帧  过滤丢弃：%2 帧").arg(framesSaved).arg(framesSkipped));
    filterStatsLabel->show();
}

void DataCaptureDialog::closeEvent(QCloseEvent *event)
{
    // Only Capturing asks; in Finishing or idle states the window closes without a question unless
    // an upload is running.
    if (state == Capturing) {
        const auto answer = QMessageBox::question(this, windowTitle(),
                                                  QStringLiteral("正在采集中, 关闭将中止采集并恢复波特率. 确定?"),
                                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // Set before finishCapture so the capture is treated as stopped by the user.
        stoppedEarly = true;
        finishCapture(QStringLiteral("窗口关闭中止"), false, true);
    } else if (isUploading()) {
        const auto answer = QMessageBox::question(this, windowTitle(),
                                                  QStringLiteral("正在上传到服务器, 关闭将中止上传. 确定?"),
                                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // The upload is cancelled before the base class handles the close, which rejects the
        // dialog and so passes through done().
        cancelUpload();
    }
    QDialog::closeEvent(event);
}

// Escape closes the dialog without the question of the close button. A capture still running
// ends here, before the dialog reports that it has closed: the stream is stopped, the file
// closed and captureFinished emitted while the owner still listens. The owner resumes its own
// use of the port on `finished`; nothing is left for the destructor to switch off afterwards.
void DataCaptureDialog::done(int result)
{
    // No question here: Escape and the Close button both end a running capture at once.
    if (state == Capturing) {
        stoppedEarly = true;
        finishCapture(QStringLiteral("窗口关闭中止"), false, true);
    }
    QDialog::done(result);
}
