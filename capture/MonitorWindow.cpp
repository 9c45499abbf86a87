// Monitor window: construction, layout, look and the small text setters.
#include "capture/MonitorWindow.h"

#include "capture/JudgeDisplayCard.h"
#include "capture/MeasurementDisplayCard.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// These styles are shared by the toggle cards and action frames (title and note text) and by both
// toggle buttons in their off state.
const char *const kTitleStyle = "color:#d7dde6; font-size: 13px; font-weight: 600;";
const char *const kNoteStyle = "color:#8f98a3; font-size: 11px;";
const char *const kToggleOffStyle = "background:#3c4658; color:#d7dde6; border:1px solid #596578; border-radius:8px; "
                                    "font-size:13px; font-weight:600;";

// Maps a three-way outcome to a text colour: green for success, red for failure, and the caller's
// neutral colour when there is no outcome. setStatusLine and setCalibStatus each pass their own
// neutral grey.
QString flagColor(std::optional<bool> success, const char *neutral)
{
    if (!success.has_value())
        return QString::fromLatin1(neutral);
    return *success ? QStringLiteral("#7ef29a") : QStringLiteral("#ff8e8e");
}

} // namespace

MonitorWindow::MonitorWindow(DeviceProtocolClient *client, QWidget *parent)
    : QDialog(parent),
      client(client),
      suspendBadge(QStringLiteral("升级中")),
      suspendMessage(QStringLiteral("升级进行中，监控轮询已暂停。"))
{
    setWindowTitle(QStringLiteral("监控窗口"));
    // The dark look is this window's own: the boxes it opens keep the program's light one.
    setObjectName(QStringLiteral("monitorWindow"));
    setModal(false);
    // With WA_DeleteOnClose, Qt deletes the window once it is closed. Any pointer the owner keeps
    // to it is not valid after that.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(720, 640);

    // The timer is only created here, not started. Each timeout, every 250 ms while it runs, calls
    // pollOnce.
    pollTimer = new QTimer(this);
    pollTimer->setInterval(250);
    connect(pollTimer, &QTimer::timeout, this, &MonitorWindow::pollOnce);

    // buildUi must run before applyStyle. applyStyle calls refreshToggleButtons, which uses the
    // chip and button pointers that buildUi creates.
    buildUi();
    applyStyle();
    applyConnectionState();
}

MonitorWindow::~MonitorWindow() = default;

void MonitorWindow::setHost(const MonitorHost &newHost)
{
    host = newHost;
}

void MonitorWindow::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(10);

    // Header: title and subtitle on the left, the connection badge on the right.
    auto *header = new QFrame(this);
    header->setObjectName(QStringLiteral("monitorHeader"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(14, 12, 14, 12);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("在线监控面板"), header);
    title->setStyleSheet(QStringLiteral("color:#eef2f7; font-size: 16px; font-weight: 700;"));
    auto *subtitle = new QLabel(QStringLiteral("测量值 / 判定值 / 激光 / 键锁 / 归零 / 当前测量值写入 / 曝光标定"), header);
    subtitle->setStyleSheet(QStringLiteral("color:#96a0ab; font-size: 11px;"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    headerLayout->addLayout(titles);
    headerLayout->addStretch();
    // The badge starts with the not-connected text. setConnectionBadge later replaces both its
    // text and its colour.
    connectionBadge = new QLabel(QStringLiteral("未连接"), header);
    connectionBadge->setObjectName(QStringLiteral("connectionBadge"));
    connectionBadge->setAlignment(Qt::AlignCenter);
    connectionBadge->setFixedHeight(26);
    connectionBadge->setMinimumWidth(88);
    headerLayout->addWidget(connectionBadge);
    root->addWidget(header);

    // Cards.
    auto *cards = new QHBoxLayout();
    cards->setSpacing(10);
    measurementCard = new MeasurementDisplayCard(this);
    judgeCard = new JudgeDisplayCard(this);
    // Stretch factors 3 and 2 give the measurement card three fifths of the row's spare width and
    // the judgement card two fifths.
    cards->addWidget(measurementCard, 3);
    cards->addWidget(judgeCard, 2);
    root->addLayout(cards);

    // Toggles.
    auto *toggles = new QHBoxLayout();
    toggles->setSpacing(10);
    // buildToggleCard returns the card and also fills the member pointers passed to it with the
    // button and chip it created.
    toggles->addWidget(buildToggleCard(this, QStringLiteral("激光控制"),
                                       QStringLiteral("投光输出（运行时设置，断电后恢复默认）"), &laserButton, &laserChip));
    toggles->addWidget(buildToggleCard(this, QStringLiteral("键锁控制"),
                                       QStringLiteral("按键锁定（运行时设置，断电后恢复默认）"), &keyLockButton,
                                       &keyLockChip));
    // applyStyle's sheet has no rules for these names. The toggle buttons and chips get their look
    // from the per-widget sheets set by refreshToggleButtons.
    laserButton->setObjectName(QStringLiteral("laserButton"));
    laserChip->setObjectName(QStringLiteral("laserChip"));
    keyLockButton->setObjectName(QStringLiteral("keyLockButton"));
    keyLockChip->setObjectName(QStringLiteral("keyLockChip"));
    root->addLayout(toggles);

    // Zero, thresholds, calibration.
    QHBoxLayout *row = nullptr;
    root->addWidget(buildActionFrame(QStringLiteral("归零控制"), QStringLiteral("对当前测量值置零 / 取消归零偏置"), &row));
    zeroSetButton = addActionButton(row, QStringLiteral("归零"));
    zeroClearButton = addActionButton(row, QStringLiteral("取消归零"));

    root->addWidget(buildActionFrame(QStringLiteral("当前测量值设定"), QStringLiteral("将当前测量值直接写入阈值区"), &row));
    nearButton = addActionButton(row, QStringLiteral("设为近端阈值"));
    farButton = addActionButton(row, QStringLiteral("设为远端阈值"));
    fgs2Button = addActionButton(row, QStringLiteral("设为FGS2阈值"));

    root->addWidget(buildActionFrame(
        QStringLiteral("曝光标定"),
        QStringLiteral("一次性自动校准两个曝光参数（sens / AESE clk）。请确保量程内有目标。"), &row));
    calibButton = addActionButton(row, QStringLiteral("开始曝光标定"));
    calibStatusLabel = new QLabel(QStringLiteral("未开始"), this);
    calibStatusLabel->setObjectName(QStringLiteral("calibStatusLabel"));
    calibStatusLabel->setStyleSheet(QStringLiteral("color:#8f98a3; font-size: 12px;"));
    // Stretch 1 lets the calibration status fill the rest of the row beside its button.
    row->addWidget(calibStatusLabel, 1);

    statusLineLabel = new QLabel(QStringLiteral("等待串口连接..."), this);
    statusLineLabel->setObjectName(QStringLiteral("monitorStatusLabel"));
    // Word wrap lets long results, such as a command message with its detail sentence, run over
    // several lines.
    statusLineLabel->setWordWrap(true);
    root->addWidget(statusLineLabel);

    connect(laserButton, &QPushButton::clicked, this, &MonitorWindow::onLaserToggleClicked);
    connect(keyLockButton, &QPushButton::clicked, this, &MonitorWindow::onKeyToggleClicked);
    connect(zeroSetButton, &QPushButton::clicked, this, &MonitorWindow::onZeroSetClicked);
    connect(zeroClearButton, &QPushButton::clicked, this, &MonitorWindow::onZeroClearClicked);
    // Each threshold button passes its label and its action code to requestSetThreshold, which
    // sends the code unchanged through sendActionCommand.
    connect(nearButton, &QPushButton::clicked, this,
            [this] { requestSetThreshold(QStringLiteral("近端阈值"), 0x1105); });
    connect(farButton, &QPushButton::clicked, this,
            [this] { requestSetThreshold(QStringLiteral("远端阈值"), 0x1106); });
    connect(fgs2Button, &QPushButton::clicked, this,
            [this] { requestSetThreshold(QStringLiteral("FGS2阈值"), 0x1107); });
    connect(calibButton, &QPushButton::clicked, this, &MonitorWindow::onCalibStartClicked);
}

// Creates a card holding a title, a note, a state chip and a checkable button. The chip and button
// are returned through the two out-pointers, which must not be null. The button's initial "OFF"
// text is replaced by refreshToggleButtons.
QFrame *MonitorWindow::buildToggleCard(QWidget *parent, const QString &title, const QString &note,
                                       QPushButton **button, QLabel **chip)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("toggleCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    auto *titleLabel = new QLabel(title, card);
    titleLabel->setStyleSheet(QString::fromLatin1(kTitleStyle));
    auto *noteLabel = new QLabel(note, card);
    noteLabel->setStyleSheet(QString::fromLatin1(kNoteStyle));
    *chip = new QLabel(QStringLiteral("未同步"), card);
    (*chip)->setAlignment(Qt::AlignCenter);
    (*chip)->setFixedHeight(22);
    (*chip)->setMinimumWidth(72);
    *button = new QPushButton(QStringLiteral("OFF"), card);
    (*button)->setCheckable(true);
    (*button)->setMinimumHeight(34);
    layout->addWidget(titleLabel);
    layout->addWidget(noteLabel);
    // Left alignment keeps the chip at its own width instead of stretching it across the card.
    layout->addWidget(*chip, 0, Qt::AlignLeft);
    layout->addWidget(*button);
    return card;
}

// Works like buildToggleCard, but the frame ends in an empty horizontal row returned through row
// for the caller to fill. The frame is always parented to this window, whatever layout later takes
// it.
QFrame *MonitorWindow::buildActionFrame(const QString &title, const QString &note, QHBoxLayout **row)
{
    auto *frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("tripleActionFrame"));
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    auto *titleLabel = new QLabel(title, frame);
    titleLabel->setStyleSheet(QString::fromLatin1(kTitleStyle));
    auto *noteLabel = new QLabel(note, frame);
    noteLabel->setStyleSheet(QString::fromLatin1(kNoteStyle));
    noteLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    layout->addWidget(noteLabel);
    *row = new QHBoxLayout();
    (*row)->setSpacing(8);
    layout->addLayout(*row);
    return frame;
}

QPushButton *MonitorWindow::addActionButton(QHBoxLayout *row, const QString &text)
{
    // The panelActionButton name ties every action button to the panel button rules in applyStyle,
    // including the hover and disabled looks.
    auto *button = new QPushButton(text, this);
    button->setObjectName(QStringLiteral("panelActionButton"));
    button->setMinimumHeight(32);
    row->addWidget(button);
    return button;
}

void MonitorWindow::applyStyle()
{
    // The frame rules select the object names given in buildUi and in the display cards'
    // constructors (measurementCard, judgeCard). Renaming any of them removes its styling.
    setStyleSheet(QStringLiteral(
        "QDialog#monitorWindow { background:#1f252d; }"
        "QFrame#monitorHeader, QFrame#measurementCard, QFrame#judgeCard, QFrame#toggleCard, QFrame#tripleActionFrame {"
        " background:#2b313a; border:1px solid #3b4350; border-radius:10px; }"
        "QPushButton#panelActionButton { background:#3c4658; color:#eef2f7; border:1px solid #596578;"
        " border-radius:6px; font-size:12px; font-weight:500; padding:0 14px; }"
        "QPushButton#panelActionButton:hover { background:#51607a; }"
        "QPushButton#panelActionButton:disabled { background:#2f343d; color:#6a737d; border-color:#3b4350; }"
        "QLabel#monitorStatusLabel { background:#2b313a; border:1px solid #3b4350; border-radius:8px; color:#d7dde6;"
        " padding:8px 12px; font-size:11px; }"));
    // The toggle buttons and chips carry their own widget sheets, which this dialog sheet does not
    // cover, so they are set here as well.
    refreshToggleButtons();
}

void MonitorWindow::setStatusLine(const QString &text, std::optional<bool> success)
{
    // This widget sheet repeats the box rules of applyStyle's #monitorStatusLabel entry and varies
    // only the text colour. Failure is red, success green, and no outcome the default light grey.
    statusLineLabel->setStyleSheet(QStringLiteral("background:#2b313a; border:1px solid #3b4350; border-radius:8px; "
                                                  "color:%1; padding:8px 12px; font-size:11px;")
                                       .arg(flagColor(success, "#d7dde6")));
    statusLineLabel->setText(text);
}

void MonitorWindow::setCalibStatus(const QString &text, std::optional<bool> success)
{
    calibStatusLabel->setStyleSheet(QStringLiteral("color:%1; font-size: 12px;").arg(flagColor(success, "#8f98a3")));
    calibStatusLabel->setText(text);
}

void MonitorWindow::setConnectionBadge(bool online, const QString &text)
{
    // A border-radius of 13px is half the badge's fixed 26-pixel height, which gives it round
    // ends. Online is green and offline grey.
    connectionBadge->setStyleSheet(QStringLiteral("background:%1; color:#ffffff; border-radius:13px; font-size:12px; "
                                                  "font-weight:600; padding:0 10px;")
                                       .arg(online ? QStringLiteral("#157347") : QStringLiteral("#4b5563")));
    connectionBadge->setText(text);
}

// Returns the chip's text and style sheet: unknown is grey, true is green and false is dark red.
// The 11px radius is half the chip's fixed 22-pixel height.
QPair<QString, QString> MonitorWindow::toggleChipStyle(std::optional<bool> state)
{
    const QString style = QStringLiteral(
        "background:%1; color:%2; border-radius:11px; padding:0 10px; font-size:10px; font-weight:600;");
    if (!state.has_value())
        return {QStringLiteral("未同步"), style.arg(QStringLiteral("#4b5563"), QStringLiteral("#eef2f7"))};
    if (*state)
        return {QStringLiteral("已开启"), style.arg(QStringLiteral("#157347"), QStringLiteral("#ffffff"))};
    return {QStringLiteral("已关闭"), style.arg(QStringLiteral("#7f1d1d"), QStringLiteral("#ffffff"))};
}

void MonitorWindow::refreshToggleButtons()
{
    const auto laser = toggleChipStyle(laserState);
    laserChip->setText(laser.first);
    laserChip->setStyleSheet(laser.second);
    // An unknown state is drawn as off on the button, while the chip still shows it apart as
    // unknown.
    const bool laserOn = laserState.value_or(false);
    // setChecked sets the button back to the stored state, which also undoes the check a click
    // made when the command failed. setChecked does not emit clicked, so this cannot re-enter the
    // click handlers.
    laserButton->setChecked(laserOn);
    laserButton->setText(laserOn ? QStringLiteral("激光 ON") : QStringLiteral("激光 OFF"));
    laserButton->setStyleSheet(laserOn ? QStringLiteral("background:#1f8b4c; color:#ffffff; border:1px solid #38a169; "
                                                        "border-radius:8px; font-size:13px; font-weight:600;")
                                       : QString::fromLatin1(kToggleOffStyle));

    const auto keys = toggleChipStyle(keyLockState);
    keyLockChip->setText(keys.first);
    keyLockChip->setStyleSheet(keys.second);
    const bool locked = keyLockState.value_or(false);
    keyLockButton->setChecked(locked);
    keyLockButton->setText(locked ? QStringLiteral("键锁 LOCK") : QStringLiteral("键锁 UNLOCK"));
    keyLockButton->setStyleSheet(locked ? QStringLiteral("background:#1f5fbe; color:#ffffff; border:1px solid #3a78d5; "
                                                         "border-radius:8px; font-size:13px; font-weight:600;")
                                        : QString::fromLatin1(kToggleOffStyle));
}
