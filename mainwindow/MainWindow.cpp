/*
 * Builds the main window: a menu bar, a left panel with the serial strip and tabs, the live plot
 * on the right, and a status bar of chips. It then starts the debug poll thread on the member
 * client and restores the last port and baud from QSettings. When a port is known it schedules a
 * connect for once the window is on screen. updateUiState and updateConnectionChips derive every
 * control's state from the client's open state and the probeWait, compatMode, sensorSilent and
 * pollingWanted flags. Shutdown is ordered so that nothing calls the client after it dies:
 * closeEvent defers while a probe, parameter reads or a firmware download runs, and the destructor
 * removes windows and threads before the members.
 */
#include "mainwindow/MainWindow.h"
#include "mainwindow/ConnectTuning.h"
#include "mainwindow/ResponsiveWait.h"
#include "dialogs/SerialSettingsDialog.h"

#include "common/AppConfig.h"
#include "common/AppStyle.h"
#include "common/Logger.h"
#include "dialogs/LutReadProgressDialog.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/UpgradeProgressDialog.h"
#include "capture/DataCaptureDialog.h"
#include "capture/MonitorWindow.h"
#include "plots/DataAnalysisWindow.h"
#include "plots/RealtimePlotWidget.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {
// Shown in the window title after the brand.
const char *const kAppVersion = "v1.1.0";
// Keeps the strip's combos at their fixed 22 px height.
const char *const kStripComboStyle = "QComboBox { min-height: 0; padding: 1px 6px; }";
// Together with the step below, this allows at most 40 × 50 ms ≈ 2 s of waiting for the window to
// be exposed before the connect starts anyway.
constexpr int kAutoConnectExposeTries = 40;
constexpr int kAutoConnectExposeStepMs = 50;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , identityText(QStringLiteral("机型/版本：--"))
{
    // Fills the baud list before buildSerialStrip, which loads it into baudCombo.
    for (int rate : DeviceProtocolClient::baudTable())
        supportedBauds << QString::number(rate);
    // Lookup from the model code reported by the sensor to its display name.
    modelNames = {
        {481, QStringLiteral("KVD-030-485-V")},  {482, QStringLiteral("KVD-030-485-A")},
        {801, QStringLiteral("KVD-050-485-V")},  {802, QStringLiteral("KVD-050-485-A")},
        {1041, QStringLiteral("KVD-065-485-V")}, {1042, QStringLiteral("KVD-065-485-A")},
        {1601, QStringLiteral("KVD-100-485-V")}, {1602, QStringLiteral("KVD-100-485-A")},
        {3121, QStringLiteral("KVD-195-485-V")}, {3122, QStringLiteral("KVD-195-485-A")},
    };

    setWindowTitle(QStringLiteral("%1 Controller %2")
                       .arg(AppConfig::instance().brand(), QString::fromLatin1(kAppVersion)));
    resize(1500, 900);

    // The panels must exist before updateUiState below, which dereferences the toggle button, LED,
    // combos, init button and plot widget.
    buildMenuBar();

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("mainCentral"));
    auto *centralLayout = new QHBoxLayout(central);
    centralLayout->setContentsMargins(8, 8, 8, 8);
    centralLayout->setSpacing(8);
    QWidget *left = buildLeftPanel();
    left->setFixedWidth(330);
    centralLayout->addWidget(left, 0);
    centralLayout->addWidget(buildRightPanel(), 1);
    setCentralWidget(central);

    buildStatusBar();

    // The thread is given the address of the member client. It keeps running until
    // stopBackgroundThreads or closeEvent stops it. Its signals are emitted from the worker
    // thread, so they reach these slots through the event loop.
    pollThread = new DebugPollThread(&client, this);
    pollThread->setLeastReplyLimitMs(connectTuning().debugPollLeastTimeoutMs);
    connect(pollThread, &DebugPollThread::frameReceived, this, &MainWindow::onDebugFrameReceived);
    connect(pollThread, &DebugPollThread::communicationStateChanged, this, &MainWindow::onDebugCommStateChanged);
    connect(pollThread, &DebugPollThread::pollingAutoDisabled, this, &MainWindow::onDebugPollingAutoDisabled);
    pollThread->start(QThread::InheritPriority);

    plotWidget->clearAll();

    // A saved port replaces the current one only when it is non-empty, and a saved baud only when
    // it is positive. Otherwise the default of 115200 stays.
    QSettings settings(QStringLiteral("Zor"), QStringLiteral("Controller"));
    const QString savedPort = settings.value(QStringLiteral("serial/last_port"), QString()).toString();
    const int savedBaud = settings.value(QStringLiteral("serial/last_baud"), 0).toInt();
    if (!savedPort.isEmpty())
        portName = savedPort;
    if (savedBaud > 0)
        baudRate = savedBaud;

    // This runs after the settings are read, so the combos show the restored port and baud with
    // their signals blocked.
    updateUiState();
    setStatusText(QStringLiteral("就绪"));

    // Deferred to the event loop so that the constructor returns and the window can be shown
    // before the blocking connect.
    if (!portName.isEmpty())
        QTimer::singleShot(0, this, [this] { autoConnectOnceShown(kAutoConnectExposeTries); });
}

// Reschedules itself every kAutoConnectExposeStepMs while the window is visible but not yet
// exposed, counting triesLeft down. A window that is not visible at all, or a count that has
// reached zero, connects at once.
void MainWindow::autoConnectOnceShown(int triesLeft)
{
    // The connect blocks for seconds and paints its steps as it goes: wait (briefly) until the
    // window is on screen, or its first steps would never be seen.
    const QWindow *handle = windowHandle();
    if (triesLeft > 0 && isVisible() && (!handle || !handle->isExposed())) {
        QTimer::singleShot(kAutoConnectExposeStepMs, this, [this, triesLeft] { autoConnectOnceShown(triesLeft - 1); });
        return;
    }
    // The user may have opened a port while this waited, so nothing is done then.
    if (!client.isOpen() && !portName.isEmpty())
        openSerialPort();
}

MainWindow::~MainWindow()
{
    // The download gate goes first, before the windows and threads it may reference.
    delete fetchGate;
    fetchGate = nullptr;
    // The client is a member and dies before the window's children: every window
    // and thread that may still call it goes first, while it is alive.
    const QList<QWidget *> windows = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *w : windows) {
        if (w->isWindow())
            delete w;
    }
    // These raw pointers still point at the windows just deleted, so they are cleared.
    captureDialog = nullptr;
    analysisWindow = nullptr;
    recordFileDialog = nullptr;
    thicknessDialog = nullptr;
    monitorWindow = nullptr;
    // The progress windows went with the windows above; these find them null.
    delete upgradeDialog.data();
    delete lutReadDialog.data();
    // Threads are stopped after the windows that might start or await them are gone, and before
    // the member client is destroyed.
    stopBackgroundThreads();
    // QWidget's destructor hides the window, which takes the focus from an editor: its
    // editingFinished must not reach this half-destroyed window.
    for (const ParamEntry &entry : qAsConst(params)) {
        if (entry.editor) {
            entry.editor->disconnect(this);
            entry.editor->removeEventFilter(this);
            // Every inner child of the editor also loses the filter, so no event on those inner
            // widgets reaches eventFilter during teardown.
            const QList<QObject *> parts = entry.editor->findChildren<QObject *>();
            for (QObject *part : parts)
                part->removeEventFilter(this);
        }
    }
}

// Every QThread child other than the poll thread is asked to quit its event loop and is waited for
// without a time limit. The poll thread is disabled and asked to stop, then given 1.5 s before a
// logged, unlimited wait.
void MainWindow::stopBackgroundThreads()
{
    const QList<QThread *> threads = findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread *t : threads) {
        if (t == pollThread)
            continue;
        t->quit();
        t->wait();
    }
    if (pollThread) {
        pollThread->setEnabled(false);
        pollThread->requestStop();
        if (!pollThread->wait(1500)) {
            // The poll in progress is bounded by the device's own reply limits.
            Logger::instance().log(LogLevel::Warning,
                                   QStringLiteral("debug poll thread still running at shutdown, waiting"));
            pollThread->wait();
        }
    }
}

// Builds the File, Settings, Tools, View and Help menus and stores each action in its member. The
// Tools entries and the LUT page's button lead to the same show…Dialog slots.
QWidget *MainWindow::buildMenuBar()
{
    QMenuBar *bar = menuBar();
    const QString brand = AppConfig::instance().brand();

    QMenu *fileMenu = bar->addMenu(QStringLiteral("文件(&F)"));
    exitAction = fileMenu->addAction(QStringLiteral("退出(&X)"));
    exitAction->setShortcut(QKeySequence::Quit);
    connect(exitAction, &QAction::triggered, this, &QWidget::close);

    QMenu *settingsMenu = bar->addMenu(QStringLiteral("设置(&S)"));
    serialSettingsAction = settingsMenu->addAction(QStringLiteral("串口设置..."));
    connect(serialSettingsAction, &QAction::triggered, this, &MainWindow::showSerialSettingsDialog);

    QMenu *toolsMenu = bar->addMenu(QStringLiteral("工具(&T)"));
    firmwareUpgradeAction = toolsMenu->addAction(QStringLiteral("固件升级..."));
    connect(firmwareUpgradeAction, &QAction::triggered, this, &MainWindow::showFirmwareUpgradeDialog);
    lutAction = toolsMenu->addAction(QStringLiteral("LUT 参数..."));
    connect(lutAction, &QAction::triggered, this, &MainWindow::showLutDialog);
    toolsMenu->addSeparator();
    dataCaptureAction = toolsMenu->addAction(QStringLiteral("数据采集..."));
    connect(dataCaptureAction, &QAction::triggered, this, &MainWindow::showDataCaptureDialog);
    dataAnalysisAction = toolsMenu->addAction(QStringLiteral("数据分析..."));
    connect(dataAnalysisAction, &QAction::triggered, this, &MainWindow::showDataAnalysisWindow);
    recordFileAction = toolsMenu->addAction(QStringLiteral("记录文件查看..."));
    connect(recordFileAction, &QAction::triggered, this, &MainWindow::showRecordFilePlotDialog);
    monitorAction = toolsMenu->addAction(QStringLiteral("监控窗口..."));
    connect(monitorAction, &QAction::triggered, this, &MainWindow::showMonitorWindow);
    toolsMenu->addSeparator();
    thicknessGaugeAction = toolsMenu->addAction(QStringLiteral("双传感器测厚..."));
    connect(thicknessGaugeAction, &QAction::triggered, this, &MainWindow::showThicknessGaugeDialog);

    QMenu *viewMenu = bar->addMenu(QStringLiteral("视图(&V)"));
    fullScreenAction = viewMenu->addAction(QStringLiteral("全屏"));
    fullScreenAction->setShortcut(QKeySequence(Qt::Key_F11));
    fullScreenAction->setCheckable(true);
    // The checkable action is the single switch for full screen: F11 toggles it, and Escape in
    // keyPressEvent unchecks it, which leads here to showNormal.
    connect(fullScreenAction, &QAction::toggled, this, [this](bool on) {
        if (on)
            showFullScreen();
        else
            showNormal();
    });

    QMenu *helpMenu = bar->addMenu(QStringLiteral("帮助(&H)"));
    aboutAction = helpMenu->addAction(QStringLiteral("关于 %1 Controller...").arg(brand));
    connect(aboutAction, &QAction::triggered, this, &MainWindow::showAboutDialog);
    return bar;
}

QWidget *MainWindow::buildLeftPanel()
{
    // The serial strip sits on top with its fixed height, and the tabs take the remaining height
    // (stretch 1).
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("mainLeftPanel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(buildSerialStrip());

    leftTabs = new QTabWidget(panel);
    leftTabs->setDocumentMode(true);
    leftTabs->addTab(buildParamsPanel(), QStringLiteral("参数"));
    leftTabs->addTab(buildLutPanel(), QStringLiteral("LUT参数"));
    layout->addWidget(leftTabs, 1);
    return panel;
}

QWidget *MainWindow::buildSerialStrip()
{
    auto *strip = new QFrame(this);
    strip->setObjectName(QStringLiteral("serialStrip"));
    strip->setFixedHeight(34);
    auto *layout = new QHBoxLayout(strip);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->setSpacing(8);

    serialLed = new QLabel(strip);
    serialLed->setFixedSize(10, 10);
    layout->addWidget(serialLed);

    portCombo = new NoWheelComboBox(strip);
    portCombo->setAccessibleName(QStringLiteral("serial_port_strip"));
    portCombo->setEditable(false);
    portCombo->setMinimumWidth(110);
    portCombo->setFixedHeight(22);
    portCombo->setStyleSheet(QString::fromLatin1(kStripComboStyle));
    // The port list is rebuilt each time the popup opens, so ports plugged in later appear.
    portCombo->beforePopup = [this] { refreshSerialPorts(); };
    // This fills the list before currentTextChanged is connected, so the initial fill does not
    // reach onSerialPortComboChanged.
    refreshSerialPorts();
    connect(portCombo, &QComboBox::currentTextChanged, this, &MainWindow::onSerialPortComboChanged);
    layout->addWidget(portCombo);

    auto *at = new QLabel(QStringLiteral("@"), strip);
    at->setStyleSheet(QStringLiteral("color: #8a8a8a; font-size: 12px;"));
    layout->addWidget(at);

    baudCombo = new NoWheelComboBox(strip);
    baudCombo->setAccessibleName(QStringLiteral("serial_baud_strip"));
    baudCombo->setMinimumWidth(90);
    baudCombo->setStyleSheet(QString::fromLatin1(kStripComboStyle));
    baudCombo->setFixedHeight(22);
    baudCombo->addItems(supportedBauds);
    // baudRate is still the default here. The saved value is applied later by updateUiState, with
    // signals blocked.
    baudCombo->setCurrentText(QString::number(baudRate));
    connect(baudCombo, &QComboBox::currentTextChanged, this, &MainWindow::onSerialBaudComboChanged);
    layout->addWidget(baudCombo);

    layout->addStretch();

    toggleButton = new QPushButton(QStringLiteral("打开"), strip);
    toggleButton->setAccessibleName(QStringLiteral("serial_toggle_strip"));
    toggleButton->setMinimumWidth(60);
    toggleButton->setStyleSheet(QStringLiteral("QPushButton { min-height: 0; padding: 1px 10px; }"));
    toggleButton->setFixedHeight(22);
    // The role string picks the button's style. updateUiState switches it between "connect" and
    // "danger".
    setRole(toggleButton, QStringLiteral("connect"));
    connect(toggleButton, &QPushButton::clicked, this, &MainWindow::toggleSerialPort);
    layout->addWidget(toggleButton);
    return strip;
}

QWidget *MainWindow::buildLutPanel()
{
    auto *page = new QWidget(this);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);

    auto *intro = new QLabel(
        QStringLiteral("LUT (Look-Up Table) 参数管理。\n可从设备读取 LUT 数据，或将 LUT 文件烧录到设备 Flash。"), page);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color: #5c5c5c;"));
    layout->addWidget(intro);

    auto *row = new QHBoxLayout();
    row->setSpacing(6);
    auto *lutButton = new QPushButton(QStringLiteral("LUT 操作..."), page);
    setRole(lutButton, QStringLiteral("primary"));
    // Opens the same dialog as the Tools menu's LUT action.
    connect(lutButton, &QPushButton::clicked, this, &MainWindow::showLutDialog);
    row->addWidget(lutButton);
    row->addStretch();
    layout->addLayout(row);

    auto *hint = new QLabel(QStringLiteral("提示：\n  • 「读取 LUT」会将设备当前 LUT 转储到 hex 文件。\n"
                                           "  • 「写入 LUT」会从 hex 文件覆盖设备 LUT，需先打开串口。\n"
                                           "  • 写入完成后设备会自动重新加载。"),
                            page);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("background: #ffffff; border: 1px solid #d1d1d1; border-radius: 4px; "
                                       "padding: 8px 10px; color: #5c5c5c;"));
    layout->addWidget(hint);
    layout->addStretch();
    return page;
}

QWidget *MainWindow::buildRightPanel()
{
    auto *panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("mainRightPanel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The constructor's clearAll and updateUiState use this widget, so buildRightPanel must run
    // before them.
    plotWidget = new RealtimePlotWidget(panel);
    layout->addWidget(plotWidget);
    return panel;
}

QWidget *MainWindow::buildStatusBar()
{
    QStatusBar *bar = statusBar();
    bar->setSizeGripEnabled(false);

    // Chips are added left to right in call order. Plain text keeps text coming from the device
    // from being read as rich text.
    auto makeChip = [bar](const QString &text, const QString &style) {
        auto *chip = new QLabel(text, bar);
        chip->setObjectName(QStringLiteral("statusbarChip"));
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(style);
        bar->addWidget(chip);
        return chip;
    };
    auto addSeparator = [bar] {
        auto *sep = new QLabel(bar);
        sep->setObjectName(QStringLiteral("statusbarSep"));
        sep->setFixedSize(1, 14);
        sep->setStyleSheet(QStringLiteral("background: #d1d1d1;"));
        bar->addWidget(sep);
    };

    connectionChip = makeChip(QStringLiteral("● 未连接"), QStringLiteral("color: #c42b1c;"));
    // Shown only while a connect probes for a sensor, or parameters are read: the way to stop it.
    cancelConnectButton = new QPushButton(QStringLiteral("取消连接"), bar);
    cancelConnectButton->setObjectName(QStringLiteral("cancelConnectButton"));
    setRole(cancelConnectButton, QStringLiteral("secondary"));
    cancelConnectButton->hide();
    connect(cancelConnectButton, &QPushButton::clicked, this, &MainWindow::stopDeviceWait);
    bar->addWidget(cancelConnectButton);
    addSeparator();
    serialChip = makeChip(QStringLiteral("串口: --"), QString());
    addSeparator();
    identityChip = makeChip(QStringLiteral("机型/版本: --"), QString());
    addSeparator();
    lutChip = makeChip(QStringLiteral("LUT: --"), QString());

    statusLabel = new QLabel(bar);
    statusLabel->setObjectName(QStringLiteral("statusbarChip"));
    statusLabel->setTextFormat(Qt::PlainText);
    // A long status line is cut at the bar's end instead of squeezing the chips beside it.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Permanent widgets sit at the bar's right end; stretch 1 gives the status line all the space
    // the chips leave.
    bar->addPermanentWidget(statusLabel, 1);
    return bar;
}

void MainWindow::setStatusText(const QString &text, std::optional<bool> ok)
{
    // Any status line of an action ends a held red line, whereas holdStatusText below keeps it.
    heldStatusLine.clear();
    paintStatusText(text, ok);
}

void MainWindow::holdStatusText(const QString &text)
{
    paintStatusText(text, false);
    heldStatusLine = text;
}

// Sets the text and colour: no value is grey, true is green, false is red. It leaves
// heldStatusLine alone, so it serves both setStatusText and holdStatusText.
void MainWindow::paintStatusText(const QString &text, std::optional<bool> ok)
{
    // While a connect was started from the serial settings dialog, that dialog shows the same step
    // text.
    if (connectingDialog)
        connectingDialog->setProgress(text);
    statusLabel->setText(text);
    if (!ok.has_value())
        statusLabel->setStyleSheet(QStringLiteral("color: #5c5c5c;"));
    else if (*ok)
        statusLabel->setStyleSheet(QStringLiteral("color: #107c10; font-weight: 600;"));
    else
        statusLabel->setStyleSheet(QStringLiteral("color: #c42b1c; font-weight: 600;"));
    // Many status lines announce a blocking step: paint them before it starts. The chips beside
    // it may have changed too (the identity chip reads "读取中..." during a connect): the bar is laid
    // out first, as the event loop would before painting, or a chip is painted in its old width.
    if (statusLabel->isVisible()) {
        if (QLayout *layout = statusBar()->layout())
            layout->activate();
        statusBar()->repaint();
    }
}

// Disables the central widget and each open tool window that exists. The monitor window is also
// suspended with the badge and message, and re-enabled with busy false.
void MainWindow::setBusy(bool busy, const QString &badge, const QString &message)
{
    // The menu bar stays enabled: the progress window shown meanwhile is application-modal.
    if (QWidget *central = centralWidget())
        central->setEnabled(!busy);
    if (analysisWindow)
        analysisWindow->setEnabled(!busy);
    if (monitorWindow) {
        monitorWindow->setEnabled(!busy);
        monitorWindow->setSuspended(busy, badge, message);
    }
    if (captureDialog)
        captureDialog->setEnabled(!busy);
}

// The branches take precedence in order: probing, then compat mode with no byte heard, then
// silent, then open, then closed. Example: an open port during a probe shows 连接中… even when
// sensorSilent is set. Only the silent branch sets a tooltip; setSensorSilent clears it when the
// silence ends.
void MainWindow::updateConnectionChips()
{
    const bool open = client.isOpen();
    if (open && probeWait) {
        // Nothing has answered yet: the sensor may or may not be there.
        connectionChip->setText(QStringLiteral("● 连接中…"));
        connectionChip->setStyleSheet(QStringLiteral("color: #5c5c5c; font-weight: 600;"));
        serialChip->setText(QStringLiteral("串口: %1 @ %2").arg(portName).arg(baudRate));
    } else if (open && compatMode && !client.heardSinceOpen()) {
        // Open, but not one byte came back: whatever is on this port, it is no sensor that answers.
        connectionChip->setText(QStringLiteral("● 无应答"));
        connectionChip->setStyleSheet(QStringLiteral("color: #c42b1c; font-weight: 600;"));
        serialChip->setText(QStringLiteral("串口: %1 @ %2").arg(portName).arg(baudRate));
    } else if (open && sensorSilent) {
        // It answered once, but its polls keep failing: the port is open, the sensor is not heard.
        // Once polling stopped itself nothing asks the sensor any more: the chip says so, since an
        // answer it would give now goes unseen.
        connectionChip->setText(pollingWanted ? QStringLiteral("● 无响应") : QStringLiteral("● 无响应（轮询已停止）"));
        connectionChip->setToolTip(pollingWanted
                                       ? QStringLiteral("设备连续多次未应答轮询；收到设备应答后恢复为“已连接”")
                                       : QStringLiteral("设备连续多次未应答，debug轮询已自动停止；点「重载」或重新打开串口再次询问设备"));
        connectionChip->setStyleSheet(QStringLiteral("color: #c42b1c; font-weight: 600;"));
        serialChip->setText(QStringLiteral("串口: %1 @ %2").arg(portName).arg(baudRate));
    } else if (open) {
        connectionChip->setText(QStringLiteral("● 已连接"));
        connectionChip->setStyleSheet(QStringLiteral("color: #107c10; font-weight: 600;"));
        serialChip->setText(QStringLiteral("串口: %1 @ %2").arg(portName).arg(baudRate));
    } else {
        connectionChip->setText(QStringLiteral("● 未连接"));
        connectionChip->setStyleSheet(QStringLiteral("color: #c42b1c; font-weight: 600;"));
        if (!portName.isEmpty())
            serialChip->setText(QStringLiteral("串口: %1 @ %2 (未打开)").arg(portName).arg(baudRate));
        else
            serialChip->setText(QStringLiteral("串口: 未配置"));
    }
}

// Repeated reports of the same state do nothing, so a run of failed polls does not relayout the
// bar each time.
void MainWindow::setSensorSilent(bool silent)
{
    if (silent == sensorSilent)
        return;
    sensorSilent = silent;
    // When the port is open and the silent branch is reached, updateConnectionChips replaces this
    // tooltip with the text matching pollingWanted.
    connectionChip->setToolTip(silent ? QStringLiteral("设备连续多次未应答轮询；收到设备应答后恢复为“已连接”")
                                      : QString());
    updateConnectionChips();
}

// Draws a 10 × 10 LED: any state other than "on" gives grey. The gradient's centre sits up and to
// the left for a highlight, and a faint dark outline rings it.
QPixmap MainWindow::makeStatusLedPixmap(const QString &state) const
{
    QPixmap pixmap(10, 10);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRadialGradient gradient(QPointF(3.5, 3.5), 6);
    if (state == QLatin1String("on")) {
        gradient.setColorAt(0, QColor(QStringLiteral("#6df07a")));
        gradient.setColorAt(1, QColor(QStringLiteral("#107c10")));
    } else {
        gradient.setColorAt(0, QColor(QStringLiteral("#cfcfcf")));
        gradient.setColorAt(1, QColor(QStringLiteral("#8a8a8a")));
    }
    painter.setBrush(gradient);
    painter.setPen(QPen(QColor(0, 0, 0, 38), 1));
    painter.drawEllipse(QRectF(0.5, 0.5, 9, 9));
    return pixmap;
}

// Editing needs an open port outside compat mode. Closing the port also resets the identity text
// and leaves compat mode.
void MainWindow::updateUiState()
{
    const bool open = client.isOpen();
    const bool editable = open && !compatMode;

    if (open) {
        toggleButton->setText(QStringLiteral("关闭"));
        setRole(toggleButton, QStringLiteral("danger"));
    } else {
        toggleButton->setText(QStringLiteral("打开"));
        setRole(toggleButton, QStringLiteral("connect"));
        identityText = QStringLiteral("机型/版本：--");
        identityToolTip.clear();
        setCompatMode(false, QString());
    }

    // The LED stays off during a probe, because an open port is not yet a sensor that answered.
    serialLed->setPixmap(makeStatusLedPixmap(open && !probeWait ? QStringLiteral("on") : QStringLiteral("off")));

    portCombo->setEnabled(!open);
    if (!portName.isEmpty()) {
        // The selection is made with signals blocked so it does not reach
        // onSerialPortComboChanged. blockSignals returns the previous state, which is restored
        // afterwards.
        const bool blocked = portCombo->blockSignals(true);
        int index = portCombo->findText(portName, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index < 0) {
            // A port chosen elsewhere (settings dialog, remembered) is shown even when unlisted.
            if (portCombo->count() == 1 && portCombo->itemText(0) == QLatin1String("--"))
                portCombo->clear();
            portCombo->insertItem(0, portName);
            index = 0;
        }
        portCombo->setCurrentIndex(index);
        portCombo->blockSignals(blocked);
    }
    baudCombo->setEnabled(!open);
    {
        const int index = baudCombo->findText(QString::number(baudRate), Qt::MatchExactly);
        // An unlisted baud rate leaves the combo's selection unchanged.
        if (index >= 0) {
            const bool blocked = baudCombo->blockSignals(true);
            baudCombo->setCurrentIndex(index);
            baudCombo->blockSignals(blocked);
        }
    }

    updateIdentityChip();
    updateConnectionChips();

    // The init button and every parameter editor follow the same editable rule.
    initButton->setEnabled(editable);
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it->editor)
            it->editor->setEnabled(editable);
    }
    updateDownloadButton();
    // The run chip says RUN only while this window's polling runs.
    plotWidget->setRunning(open && !compatMode && pollingWanted && !debugCommFailed);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Unchecking the action goes through its toggled handler to showNormal, so the menu's check
    // mark stays in step.
    if (event->key() == Qt::Key_Escape && isFullScreen()) {
        fullScreenAction->setChecked(false);
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// A close is deferred, in this order, by a connect probe, parameter reads or a firmware download.
// Each sets a flag or choice so that the code ending the wait closes the window. Otherwise unsaved
// edits are settled, then polling, the threads and the port are shut down with bounded waits.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (probeWait) {
        // Inside a connect's probe: the probe stops at its next step, closes the port, and the
        // window closes then (openSerialPort).
        closeAfterProbe = true;
        cancelConnect();
        event->ignore();
        return;
    }
    if (paramReadWait) {
        // Parameter reads in progress: they stop at the read on the line, and the window closes
        // then (readParamsKeepingWindowAlive), with the usual question about unsaved edits.
        closeAfterParamReads = true;
        stopParamReads();
        event->ignore();
        return;
    }
    if (firmwareFetch) {
        // The download stops at once; the window closes then (onFirmwareFetchEnded).
        stopFirmwareFetch(AfterFetchStop::CloseWindow);
        event->ignore();
        return;
    }
    // The texts are, in order: the save question, the question after a failed save, the
    // consequence shown when a discard fails, and the last line after a save of unknown outcome.
    const UnsavedParamsOutcome outcome = settleUnsavedParams(
        {QStringLiteral("参数缓存区有未保存到 Flash 的修改，关闭后断电将丢失。\n\n是否现在下载到 Flash？"),
         QStringLiteral("下载到 Flash 失败，仍要关闭吗？"), portCloseDiscardConsequence(), QStringLiteral("仍要关闭吗？")});
    if (outcome == UnsavedParamsOutcome::Cancelled) {
        event->ignore();
        return;
    }

    // Clearing these first keeps anything that runs during the waits below from treating polling
    // as wanted.
    pollingWanted = false;
    debugCommFailed = false;
    pollThread->setEnabled(false);
    // The waits here are bounded (0.8 s idle, 1.5 s stop, 1 s per worker). A thread still running
    // afterwards is waited for without limit in the destructor's stopBackgroundThreads.
    pollThread->waitIdle(800);
    pollThread->requestStop();
    pollThread->wait(1500);
    // Workers are QThread children of the window; none is left to run on its own.
    const QList<QThread *> threads = findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread *t : threads) {
        if (t == pollThread)
            continue;
        t->quit();
        t->wait(1000);
    }
    // The port is closed only after the threads that use it have stopped or run out of time.
    client.closePort();
    QMainWindow::closeEvent(event);
}
