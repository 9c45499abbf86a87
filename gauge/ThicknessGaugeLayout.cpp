// Building the thickness gauge window: header, sidebar with the sensor and mode cards,
// readout cards, calibration card, trend panel and footer.

#include "gauge/ThicknessGaugeDialog.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgElidedLabel.h"
#include "gauge/TgFlowLayout.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSegmented.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Makes a small bold section caption in the muted colour with wide letter spacing. Its transparent
// background lets the card or sidebar colour show through. It is parented to `parent`, and the
// caller places it in a layout.
QLabel *sectionTitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color:%1; font-size:11px; font-weight:700; letter-spacing:2px; "
                                        "background:transparent;")
                             .arg(kTgTextMuted));
    return label;
}

// Wraps `input` in a transparent container with its caption above it. `setParent` moves the input
// into the container, so the container owns it from then on. Callers keep their own pointer to the
// input for later reads and connections, and put the returned container in their grid.
QWidget *labelledField(const QString &caption, QWidget *input, QWidget *parent)
{
    auto *field = new QWidget(parent);
    field->setStyleSheet(QStringLiteral("background:transparent;"));
    auto *layout = new QVBoxLayout(field);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto *label = new QLabel(caption, field);
    label->setStyleSheet(QStringLiteral("color:%1; font-size:11px; background:transparent;").arg(kTgTextMuted));
    layout->addWidget(label);
    input->setParent(field);
    layout->addWidget(input);
    return field;
}

// The same wrapper as `labelledField`, but with the caption to the left of the input, 8 px apart
// and in a 12 px font. The calibration card uses it so each spin box and its caption take one slot
// in the flow layout.
QWidget *inlineField(const QString &caption, QWidget *input, QWidget *parent)
{
    auto *field = new QWidget(parent);
    field->setStyleSheet(QStringLiteral("background:transparent;"));
    auto *layout = new QHBoxLayout(field);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *label = new QLabel(caption, field);
    label->setStyleSheet(QStringLiteral("color:%1; font-size:12px; background:transparent;").arg(kTgTextMuted));
    layout->addWidget(label);
    input->setParent(field);
    layout->addWidget(input);
    return field;
}

// Builds a legend entry: a line swatch 14 px wide and 1 px high when `thin`, otherwise 2 px,
// followed by monospace text. When `textOut` is not null it receives the text label, so the caller
// can change that text later.
QWidget *legendItem(const QString &colour, const QString &text, bool thin, QWidget *parent, QLabel **textOut)
{
    auto *item = new QWidget(parent);
    item->setStyleSheet(QStringLiteral("background:transparent;"));
    auto *layout = new QHBoxLayout(item);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    auto *swatch = new QLabel(item);
    swatch->setFixedSize(14, thin ? 1 : 2);
    swatch->setStyleSheet(QStringLiteral("background:%1;").arg(colour));
    layout->addWidget(swatch, 0, Qt::AlignVCenter);
    auto *label = new QLabel(text, item);
    label->setStyleSheet(QStringLiteral("color:%1; font-size:11px; font-family:%2; background:transparent;")
                             .arg(kTgTextSecondary, kTgMonoFamily));
    layout->addWidget(label);
    if (textOut)
        *textOut = label;
    return item;
}

// A `height` of zero or less leaves the button's height to the style sheet and layout. A positive
// height is fixed and also written as min/max-height in the button's own sheet. For example, 38
// with "tgButton" gives 36 px in the sheet, while "tgPrimaryButton" keeps 38.
QPushButton *makeButton(const QString &text, const QString &objectName, int height, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    if (height > 0) {
        button->setFixedHeight(height);
        // The application sheet's minimum height would otherwise win when the button is polished;
        // the sheet measures the content box, so the button's own border is left out.
        const int border = objectName == QLatin1String("tgPrimaryButton") ? 0 : 2;
        button->setStyleSheet(QStringLiteral("min-height:%1px; max-height:%1px;").arg(height - border));
    }
    return button;
}

// The range is set before the value. Qt's default `QDoubleSpinBox` range tops out at 99.99, so
// setting the value first would clamp the base value of 100.0 before the wider range took effect.
// Four decimals match the 'f', 4 formatting used for the figures.
NoWheelDoubleSpinBox *calibrationSpin(double min, double max, double value, QWidget *parent)
{
    auto *spin = new NoWheelDoubleSpinBox(parent);
    spin->setDecimals(4);
    spin->setSingleStep(0.01);
    spin->setFixedWidth(96);
    spin->setRange(min, max);
    spin->setValue(value);
    return spin;
}

// Two placeholders: the colour first, then the font family, filled with `.arg(colour, family)`.
const QString kMonoStyle = QStringLiteral("color:%1; font-size:11px; font-family:%2; background:transparent;");

} // namespace

// The root layout is installed on the dialog itself, so this runs once. Qt keeps the first layout
// a widget gets and leaves any later one unset. The header goes across the top. Below it, the body
// holds the fixed-width sidebar and the main area, which gets stretch 1 and so takes all spare
// width. The return value is the body, not the root layout.
QWidget *ThicknessGaugeDialog::buildUi()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildHeader());
    auto *body = new QWidget(this);
    body->setObjectName(QStringLiteral("tgBody"));
    auto *bodyLayout = new QHBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bodyLayout->addWidget(buildSidebar());
    bodyLayout->addWidget(buildMainArea(), 1);
    root->addWidget(body, 1);
    return body;
}

QWidget *ThicknessGaugeDialog::buildHeader()
{
    // The header has a fixed height of 46 px, so it never grows or shrinks with the window.
    auto *header = new QFrame(this);
    header->setObjectName(QStringLiteral("tgHeader"));
    header->setFixedHeight(46);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(18, 0, 18, 0);
    layout->setSpacing(14);

    auto *dot = new QLabel(header);
    dot->setFixedSize(9, 9);
    dot->setStyleSheet(QStringLiteral("background:%1; border-radius:2px;").arg(kTgAccent));
    layout->addWidget(dot);

    auto *title = new QLabel(QStringLiteral("双传感器同步测厚仪"), header);
    title->setStyleSheet(QStringLiteral("color:%1; font-size:14px; font-weight:500; background:transparent;")
                             .arg(kTgText));
    layout->addWidget(title);

    auto *separator = new QFrame(header);
    separator->setFixedWidth(1);
    separator->setFixedHeight(20);
    separator->setStyleSheet(QStringLiteral("background:%1;").arg(kTgBorder));
    layout->addWidget(separator);

    // The loop takes each sensor struct by pointer, so `headerChip` is assigned in `sensorA` and
    // `sensorB` themselves. The chips start without text.
    for (TgSensorWidgets *sensor : {&sensorA, &sensorB}) {
        sensor->headerChip = new QLabel(header);
        sensor->headerChip->setObjectName(QStringLiteral("tgHeaderChip"));
        layout->addWidget(sensor->headerChip, 0, Qt::AlignVCenter);
    }
    layout->addStretch();

    // `updateRateLine` replaces this text and its colour on every render tick; the idle text here
    // only shows until the first tick.
    headerStatusLabel = new QLabel(QStringLiteral("空闲"), header);
    headerStatusLabel->setStyleSheet(
        QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;")
            .arg(kTgTextSecondary, kTgMonoFamily));
    layout->addWidget(headerStatusLabel);
    return header;
}

QWidget *ThicknessGaugeDialog::buildMainArea()
{
    // The main area scrolls when the window is lower than its contents, so the chart never runs
    // under the footer.
    mainScroll = new QScrollArea(this);
    mainScroll->setObjectName(QStringLiteral("tgMainScroll"));
    mainScroll->setWidgetResizable(true);
    mainScroll->setFrameShape(QFrame::NoFrame);
    // The main widget has no parent here. `setWidget` at the end hands it to the scroll area, and
    // `widgetResizable` makes it follow the viewport width.
    auto *main = new QWidget;
    main->setObjectName(QStringLiteral("tgMain"));
    auto *layout = new QVBoxLayout(main);
    layout->setContentsMargins(22, 18, 22, 14);
    layout->setSpacing(14);

    auto *cards = new QHBoxLayout;
    cards->setSpacing(14);
    // The stretch factors split spare width 100:100:135. The computed-thickness card gets about 40
    // % of it and each sensor card about 30 %. Only the third call builds the hero variant.
    cards->addWidget(buildReadoutCard(QStringLiteral("传感器 A"), readoutA, false), 100);
    cards->addWidget(buildReadoutCard(QStringLiteral("传感器 B"), readoutB, false), 100);
    cards->addWidget(buildReadoutCard(QStringLiteral("计算厚度"), readoutThickness, true), 135);
    layout->addLayout(cards);
    layout->addWidget(buildCalibrationCard());
    // Only the chart panel stretches vertically. The readout row and the calibration card keep
    // their natural heights.
    layout->addWidget(buildChartPanel(), 1);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(24);
    auto *protocol = new TgElidedLabel(QStringLiteral("协议 普通轮询 0x42/B001        同步快照 FC03/reg38~42        "
                                                      "主动流 0x42/B010"),
                                       main);
    protocol->setStyleSheet(
        QStringLiteral("color:#5e666f; font-size:11px; font-family:%1; background:transparent;").arg(kTgMonoFamily));
    footer->addWidget(protocol);
    footer->addStretch();
    // `renderTick` rewrites this label through `setCsvStatus` on every tick, with the row count
    // and file name while recording.
    csvStatusLabel = new QLabel(QStringLiteral("CSV 未记录"), main);
    csvStatusLabel->setStyleSheet(kMonoStyle.arg(kTgTextFaint, kTgMonoFamily));
    footer->addWidget(csvStatusLabel);
    layout->addLayout(footer);
    mainScroll->setWidget(main);
    return mainScroll;
}

// Fills the caller's `TgReadoutWidgets` in place with the card, value, unit and detail labels, and
// the chip for non-hero cards only. The hero card leaves `readout.chip` unset and instead assigns
// the dialog's `pairStatusLabel`, `deltaLabel`, `heroValueRow` and `heroDeltaRow`. A second hero
// card would overwrite those members. The render code null-checks `chip` for this reason.
QWidget *ThicknessGaugeDialog::buildReadoutCard(const QString &title, TgReadoutWidgets &readout, bool hero)
{
    auto *card = new QFrame(this);
    card->setObjectName(hero ? QStringLiteral("tgHeroCard") : QStringLiteral("tgPanel"));
    readout.card = card;
    auto *layout = new QVBoxLayout(card);
    if (hero)
        layout->setContentsMargins(20, 14, 20, 14);
    else
        layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(6);

    auto *titleRow = new QHBoxLayout;
    auto *titleLabel = new QLabel(title, card);
    titleLabel->setStyleSheet(QStringLiteral("color:%1; font-size:12px; letter-spacing:1px; background:transparent;")
                                  .arg(hero ? QStringLiteral("#93a3b3") : kTgTextMuted));
    titleRow->addWidget(titleLabel);
    titleRow->addStretch();
    if (hero) {
        pairStatusLabel = new TgElidedLabel(QStringLiteral("等待数据"), card);
        pairStatusLabel->setObjectName(QStringLiteral("tgStatusChip"));
        titleRow->addWidget(pairStatusLabel);
    } else {
        readout.chip = new QLabel(QStringLiteral("--"), card);
        readout.chip->setStyleSheet(kMonoStyle.arg(kTgTextFaint, kTgMonoFamily));
        titleRow->addWidget(readout.chip);
    }
    layout->addLayout(titleRow);

    auto *valueRow = new QHBoxLayout;
    valueRow->setSpacing(8);
    readout.valueLabel = new QLabel(QStringLiteral("—"), card);
    const QString valueStyle =
        QStringLiteral("color:%1; font-family:%2; font-size:%3px; font-weight:%4; background:transparent;");
    // `nominalPx` keeps the starting type size, while `figurePx` is the size the style sheets use.
    // The render code builds its sheets from `figurePx`, so a size chosen by `fitFigure` survives
    // colour changes.
    readout.nominalPx = readout.figurePx = hero ? 60 : 40;
    if (hero)
        readout.valueLabel->setStyleSheet(valueStyle.arg(QStringLiteral("#ffffff"), kTgMonoFamily).arg(readout.figurePx).arg(600));
    else
        readout.valueLabel->setStyleSheet(valueStyle.arg(QStringLiteral("#f2f5f8"), kTgMonoFamily).arg(readout.figurePx).arg(500));
    // The figure never widens its card: its type size follows the room the card has (fitFigure).
    readout.valueLabel->setMinimumWidth(1);
    valueRow->addWidget(readout.valueLabel);
    auto *unit = new QLabel(QStringLiteral("mm"), card);
    unit->setStyleSheet(QStringLiteral("color:%1; font-size:%2px; background:transparent;")
                            .arg(hero ? QStringLiteral("#93a3b3") : kTgTextMuted)
                            .arg(hero ? 16 : 14));
    readout.unitLabel = unit;
    // The unit and the deviation label are bottom-aligned, so they sit at the foot of the much
    // larger figure. Because the deviation label comes after the stretch, it is pushed to the
    // right edge.
    valueRow->addWidget(unit, 0, Qt::AlignBottom);
    valueRow->addStretch();
    if (hero) {
        deltaLabel = new QLabel(QStringLiteral("Δ —"), card);
        deltaLabel->setStyleSheet(
            QStringLiteral("color:#93a3b3; font-size:13px; font-family:%1; background:transparent;").arg(kTgMonoFamily));
        valueRow->addWidget(deltaLabel, 0, Qt::AlignBottom);
    }
    layout->addLayout(valueRow);
    if (hero) {
        // In a narrow card the deviation moves here, below the figure (fitFigure).
        heroValueRow = valueRow;
        // `heroDeltaRow` starts empty; it is the second row the deviation can be moved into.
        heroDeltaRow = new QHBoxLayout;
        layout->addLayout(heroDeltaRow);
    }

    readout.detailLabel = new TgElidedLabel(QStringLiteral("等待数据"), card);
    readout.detailLabel->setStyleSheet(
        QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;")
            .arg(kTgTextFaint, kTgMonoFamily));
    layout->addWidget(readout.detailLabel);
    // The dialog becomes an event filter of each readout card, so the dialog's `eventFilter` sees
    // the card's events.
    card->installEventFilter(this);
    return card;
}

// The calibration controls sit in a flow layout that wraps into more rows on narrow widths.
// Switching on height-for-width in the card's size policy makes the parent layout ask for a height
// that fits the current width, so wrapped rows are not clipped.
QWidget *ThicknessGaugeDialog::buildCalibrationCard()
{
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("tgCard"));
    auto *flow = new TgFlowLayout(card, 12, 8);
    flow->setContentsMargins(16, 10, 16, 10);
    QSizePolicy policy = card->sizePolicy();
    policy.setHeightForWidth(true);
    card->setSizePolicy(policy);

    auto *caption = new QLabel(QStringLiteral("标定"), card);
    caption->setStyleSheet(QStringLiteral("color:%1; font-size:11px; letter-spacing:2px; background:transparent;")
                               .arg(kTgTextMuted));
    // The caption's 34 px minimum height matches the calibrate button's fixed 34 px, so the
    // caption sits centred in a row of the same height.
    caption->setMinimumHeight(34);
    flow->addWidget(caption);

    formulaCombo = new NoWheelComboBox(card);
    formulaCombo->setFixedWidth(190);
    formulaCombo->addItems(formulaItemTexts());
    flow->addWidget(formulaCombo);

    // The defaults (base 100, compensation 0, known thickness 1.0) are the same values
    // `renderTick` falls back on when these spin pointers are null.
    baseSpin = calibrationSpin(-10000, 10000, 100.0, card);
    compensationSpin = calibrationSpin(-1000, 1000, 0.0, card);
    knownThicknessSpin = calibrationSpin(-1000, 10000, 1.0, card);
    flow->addWidget(inlineField(QStringLiteral("基准值"), baseSpin, card));
    flow->addWidget(inlineField(QStringLiteral("补偿"), compensationSpin, card));
    flow->addWidget(inlineField(QStringLiteral("标准厚度"), knownThicknessSpin, card));

    calibrateButton = makeButton(QStringLiteral("用当前值标定"), QStringLiteral("tgAccentButton"), 34, card);
    flow->addWidget(calibrateButton);

    // Any change of formula, base or compensation calls `updateFormula`; the lambdas drop the
    // signal's argument. The known thickness instead goes to `onKnownThicknessChanged`, which
    // takes the new double.
    connect(formulaCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { updateFormula(); });
    connect(baseSpin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this] { updateFormula(); });
    connect(compensationSpin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            [this] { updateFormula(); });
    connect(knownThicknessSpin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
            &ThicknessGaugeDialog::onKnownThicknessChanged);
    connect(calibrateButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::calibrateCurrent);
    return card;
}

QWidget *ThicknessGaugeDialog::buildChartPanel()
{
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("tgPanel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(18, 14, 18, 10);
    layout->setSpacing(10);

    auto *toolbar = new QWidget(panel);
    toolbar->setStyleSheet(QStringLiteral("background:transparent;"));
    // Preferred width and Minimum height with height-for-width let the toolbar grow taller when
    // its flow layout wraps the legend, window switch and statistics onto more lines.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    toolbar->setSizePolicy(policy);
    // This flow layout has no parent; `setLayout` attaches it to the toolbar.
    auto *flow = new TgFlowLayout(16, 6);
    toolbar->setLayout(flow);

    auto *title = new QLabel(QStringLiteral("厚度趋势"), toolbar);
    title->setStyleSheet(QStringLiteral("color:%1; font-size:13px; font-weight:500; background:transparent;")
                             .arg(kTgText));
    flow->addWidget(title);
    flow->addWidget(legendItem(kTgAccent, QStringLiteral("计算厚度"), false, toolbar, nullptr));
    // The reference entry hands back its text label through `referenceLabel`, so its text can be
    // rewritten later.
    flow->addWidget(legendItem(QStringLiteral("#6b7480"), QStringLiteral("标准 1.0000"), true, toolbar, &referenceLabel));

    // `setValue` runs before the connect, so the starting value never reaches
    // `configureTrendWindow`. The chart's `windowMs` is therefore set to the same 60000 directly
    // below, and the two must be kept equal if either default changes.
    trendWindowSwitch = new TgSegmented({200, 500, 1000, 2000, 5000, 10000, 30000, 60000, 300000}, toolbar);
    trendWindowSwitch->setValue(60000);
    trendWindowSwitch->setToolTip(QStringLiteral("趋势图显示时长（窗口越短，曲线时间分辨率越高）"));
    connect(trendWindowSwitch, &TgSegmented::valueChanged, this, [this] { configureTrendWindow(); });
    flow->addWidget(trendWindowSwitch);

    // `renderTick` refreshes this text on every tenth tick from the chart's statistics, with four
    // decimals. The dash form is its text when there are no values.
    statsLabel = new QLabel(QStringLiteral("MIN —    MAX —    σ —"), toolbar);
    statsLabel->setStyleSheet(kMonoStyle.arg(kTgTextFaint, kTgMonoFamily));
    flow->addWidget(statsLabel);
    layout->addWidget(toolbar);

    trendChart = new TgTrendChart(panel);
    trendChart->windowMs = 60000;
    trendChart->reference = 0.0;
    trendChart->setMinimumHeight(180);
    // With `WA_OpaquePaintEvent` off, Qt fills the widget's background before it paints, so the
    // chart need not cover every pixel itself.
    trendChart->setAttribute(Qt::WA_OpaquePaintEvent, false);
    layout->addWidget(trendChart, 1);
    return panel;
}

QWidget *ThicknessGaugeDialog::buildSidebar()
{
    // The sidebar is fixed at 408 px wide and its horizontal scrollbar is off. Its content is
    // squeezed to that width and only ever scrolls vertically.
    sidebarScroll = new QScrollArea(this);
    sidebarScroll->setObjectName(QStringLiteral("tgSidebarScroll"));
    sidebarScroll->setWidgetResizable(true);
    sidebarScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebarScroll->setFixedWidth(408);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("tgSidebar"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(16);

    auto *linkRow = new QHBoxLayout;
    linkRow->addWidget(sectionTitle(QStringLiteral("设备连接与同步"), content));
    linkRow->addStretch();
    // A height of 0 leaves this flat link-style button its natural height, unlike the fixed-height
    // action buttons.
    refreshButton = makeButton(QStringLiteral("刷新串口"), QStringLiteral("tgLinkButton"), 0, content);
    refreshButton->setFlat(true);
    connect(refreshButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::refreshPorts);
    linkRow->addWidget(refreshButton);
    layout->addLayout(linkRow);

    layout->addWidget(buildSensorCard(QStringLiteral("传感器 A"), sensorA));
    layout->addWidget(buildSensorCard(QStringLiteral("传感器 B"), sensorB));

    // Connect and disconnect sit side by side in row 0, and apply roles spans both columns of row
    // 1.
    auto *buttons = new QGridLayout;
    buttons->setHorizontalSpacing(10);
    buttons->setVerticalSpacing(10);
    connectButton = makeButton(QStringLiteral("连接两个传感器"), QStringLiteral("tgPrimaryButton"), 38, content);
    disconnectButton = makeButton(QStringLiteral("断开连接"), QStringLiteral("tgButton"), 38, content);
    applyRolesButton = makeButton(QStringLiteral("应用主机/从机"), QStringLiteral("tgButton"), 38, content);
    buttons->addWidget(connectButton, 0, 0);
    buttons->addWidget(disconnectButton, 0, 1);
    buttons->addWidget(applyRolesButton, 1, 0, 1, 2);
    connect(connectButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::connectBoth);
    connect(disconnectButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::disconnectBoth);
    connect(applyRolesButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::applyRoles);
    layout->addLayout(buttons);

    layout->addWidget(sectionTitle(QStringLiteral("采集方式"), content));
    modePollingCard = new TgModeCard(QStringLiteral("普通轮询"), QStringLiteral("无帧号"), content);
    modeSnapshotCard = new TgModeCard(QStringLiteral("同步快照轮询"), QStringLiteral("锁存"), content);
    modeActiveCard = new TgModeCard(QStringLiteral("主动上发"), QStringLiteral("高速 / 带帧号"), content);
    // The exclusive group lets only one mode radio be checked; `renderTick` and `updateRateLine`
    // read `isChecked` on these cards to choose the acquisition mode. Each pick reconfigures the
    // trend window, then every card refreshes its look, not only the picked one, so the previously
    // picked card updates too.
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (TgModeCard *card : {modePollingCard, modeSnapshotCard, modeActiveCard}) {
        group->addButton(card->radio);
        layout->addWidget(card);
        connect(card, &TgModeCard::picked, this, [this] {
            configureTrendWindow();
            for (TgModeCard *c : {modePollingCard, modeSnapshotCard, modeActiveCard})
                c->refreshPicked();
        });
    }

    auto *fields = new QGridLayout;
    fields->setHorizontalSpacing(10);
    fields->setVerticalSpacing(10);
    fields->setColumnStretch(0, 1);
    fields->setColumnStretch(1, 1);
    // The poll interval is limited to 20–5000 ms and defaults to 100. `updateRateLine` clamps to
    // at least 20 again, so the default shows 1000 / 100 = 10.0 Hz. Changes reconfigure the trend
    // window.
    pollIntervalSpin = new NoWheelSpinBox(content);
    pollIntervalSpin->setRange(20, 5000);
    pollIntervalSpin->setValue(100);
    connect(pollIntervalSpin, QOverload<int>::of(&QSpinBox::valueChanged), this, [this] { configureTrendWindow(); });
    // Latch divider 1–255, default 20; the skip counts below allow 0–255 and start at 0.
    latchDividerSpin = new NoWheelSpinBox(content);
    latchDividerSpin->setRange(1, 255);
    latchDividerSpin->setValue(20);
    skipOnSpin = new NoWheelSpinBox(content);
    skipOnSpin->setRange(0, 255);
    skipOnSpin->setValue(0);
    skipOffSpin = new NoWheelSpinBox(content);
    skipOffSpin->setRange(0, 255);
    skipOffSpin->setValue(0);
    fields->addWidget(labelledField(QStringLiteral("轮询周期 (ms)"), pollIntervalSpin, content), 0, 0);
    fields->addWidget(labelledField(QStringLiteral("锁存分频"), latchDividerSpin, content), 0, 1);
    fields->addWidget(labelledField(QStringLiteral("OUT 开启跳帧"), skipOnSpin, content), 1, 0);
    fields->addWidget(labelledField(QStringLiteral("OUT 关闭跳帧"), skipOffSpin, content), 1, 1);
    layout->addLayout(fields);

    auto *checks = new QHBoxLayout;
    checks->setSpacing(20);
    includeFrameCheck = new QCheckBox(QStringLiteral("获取帧号"), content);
    includeFrameCheck->setChecked(true);
    includeTimestampCheck = new QCheckBox(QStringLiteral("获取时间戳"), content);
    includeTimestampCheck->setChecked(true);
    checks->addWidget(includeFrameCheck);
    checks->addWidget(includeTimestampCheck);
    checks->addStretch();
    layout->addLayout(checks);

    auto *runRow = new QHBoxLayout;
    runRow->setSpacing(10);
    startButton = makeButton(QStringLiteral("开始采集"), QStringLiteral("tgPrimaryButton"), 42, content);
    csvButton = makeButton(QStringLiteral("记录 CSV"), QStringLiteral("tgButton"), 42, content);
    runRow->addWidget(startButton, 12);
    runRow->addWidget(csvButton, 10);
    connect(startButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::toggleAcquisition);
    connect(csvButton, &QPushButton::clicked, this, &ThicknessGaugeDialog::toggleCsv);
    layout->addLayout(runRow);

    // Polling is made the default mode only after every card has joined the group and been
    // connected.
    modePollingCard->radio->setChecked(true);
    // The trailing stretch keeps all sidebar controls packed at the top when the sidebar is taller
    // than its content.
    layout->addStretch();

    sidebarScroll->setWidget(content);
    return sidebarScroll;
}

// Builds one sensor's card and stores its widgets into the caller's `TgSensorWidgets`.
// `headerChip` is left alone; it belongs to the header.
QWidget *ThicknessGaugeDialog::buildSensorCard(const QString &title, TgSensorWidgets &sensor)
{
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("tgCard"));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto *titleLabel = new QLabel(title, card);
    titleLabel->setStyleSheet(QStringLiteral("color:%1; font-size:15px; font-weight:500; background:transparent;")
                                  .arg(kTgText));
    titleRow->addWidget(titleLabel);
    sensor.roleChip = new QLabel(QStringLiteral("关闭"), card);
    sensor.roleChip->setObjectName(QStringLiteral("tgRoleChip"));
    titleRow->addWidget(sensor.roleChip);
    titleRow->addStretch();
    sensor.connectionChip = new QLabel(QStringLiteral("● 离线"), card);
    sensor.connectionChip->setStyleSheet(
        QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;")
            .arg(kTgTextFaint, kTgMonoFamily));
    titleRow->addWidget(sensor.connectionChip);
    layout->addLayout(titleRow);

    sensor.portCombo = new NoWheelComboBox(card);
    // The port list is rebuilt each time the combo box is about to open, so ports plugged in after
    // start appear without pressing the refresh button.
    sensor.portCombo->beforePopup = [this] { refreshPorts(); };

    sensor.baudCombo = new NoWheelComboBox(card);
    // Each rate is stored as item data as well as text, so `findData(115200)` selects the default
    // rate by value rather than by position in the list.
    for (int rate : {9600, 19200, 38400, 57600, 115200, 230400, 312500, 460800, 500000, 625000, 833333, 937500,
                     1250000})
        sensor.baudCombo->addItem(QString::number(rate), rate);
    sensor.baudCombo->setCurrentIndex(sensor.baudCombo->findData(115200));

    // Limited to 1–247, the Modbus unicast address range.
    sensor.addressSpin = new NoWheelSpinBox(card);
    sensor.addressSpin->setRange(1, 247);
    sensor.addressSpin->setValue(1);

    // Each role item carries a number as item data. Changing the role refreshes the role chips.
    sensor.roleCombo = new NoWheelComboBox(card);
    sensor.roleCombo->addItem(QStringLiteral("关闭"), 0xA302);
    sensor.roleCombo->addItem(QStringLiteral("主机"), 0xA300);
    sensor.roleCombo->addItem(QStringLiteral("从机"), 0xA301);
    connect(sensor.roleCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { updateRoleChips(); });

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(labelledField(QStringLiteral("串口"), sensor.portCombo, card), 0, 0);
    grid->addWidget(labelledField(QStringLiteral("波特率"), sensor.baudCombo, card), 0, 1);
    grid->addWidget(labelledField(QStringLiteral("地址"), sensor.addressSpin, card), 1, 0);
    grid->addWidget(labelledField(QStringLiteral("同步角色"), sensor.roleCombo, card), 1, 1);
    layout->addLayout(grid);

    sensor.statusLabel = new QLabel(QStringLiteral("未连接"), card);
    sensor.statusLabel->setStyleSheet(
        QStringLiteral("color:%1; font-size:11px; background:transparent;").arg(kTgTextFaint));
    // Word wrap lets long status messages take extra lines instead of widening a card inside the
    // fixed-width sidebar.
    sensor.statusLabel->setWordWrap(true);
    layout->addWidget(sensor.statusLabel);
    return card;
}
