// The thickness gauge window: construction, chips, status setters and the window's events.

#include "gauge/ThicknessGaugeDialog.h"

#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "gauge/TgCsvRecorder.h"
#include "gauge/TgModeCard.h"
#include "gauge/TgPalette.h"
#include "gauge/TgSegmented.h"
#include "gauge/TgSyncMath.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMutexLocker>
#include <QFont>
#include <QFontMetrics>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

ThicknessGaugeDialog::ThicknessGaugeDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("双传感器同步测厚仪"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    setMinimumSize(900, 600);
    QScreen *screen = QGuiApplication::primaryScreen();
    resize(gaugeInitialSize(screen ? screen->availableGeometry() : QRect(), screen != nullptr));

    linkA = new ThicknessSensorLink(QStringLiteral("传感器A"), this);
    linkB = new ThicknessSensorLink(QStringLiteral("传感器B"), this);

    buildUi();
    setStyleSheet(windowStyleSheet());
    for (QComboBox *combo : {static_cast<QComboBox *>(sensorA.portCombo), static_cast<QComboBox *>(sensorA.baudCombo),
                             static_cast<QComboBox *>(sensorA.roleCombo), static_cast<QComboBox *>(sensorB.portCombo),
                             static_cast<QComboBox *>(sensorB.baudCombo), static_cast<QComboBox *>(sensorB.roleCombo),
                             static_cast<QComboBox *>(formulaCombo)})
        applyDarkPopup(combo);

    connect(linkA, &ThicknessSensorLink::statusChanged, this,
            [this](const QString &text) { onSensorStatus(sensorA, text); });
    connect(linkB, &ThicknessSensorLink::statusChanged, this,
            [this](const QString &text) { onSensorStatus(sensorB, text); });
    installReadingCallbacks();

    refreshPorts();
    loadSettings();
    updateFormula();

    renderTimer = new QTimer(this);
    renderTimer->setInterval(50);
    connect(renderTimer, &QTimer::timeout, this, &ThicknessGaugeDialog::renderTick);
    configureTrendWindow();
    if (trendChart)
        trendChart->trim();
    updateConnectionChips();
    updateRoleChips();
    renderTimer->start();
}

ThicknessGaugeDialog::~ThicknessGaugeDialog()
{
    teardown();
    // A reading already on its way through a link thread finds no links and stops there.
    ThicknessSensorLink *a = linkA;
    ThicknessSensorLink *b = linkB;
    {
        QMutexLocker lock(&dataMutex);
        linkA = nullptr;
        linkB = nullptr;
    }
    delete a; // each waits for its thread
    delete b;
}

void ThicknessGaugeDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    if (sidebarScroll)
        sidebarScroll->setFixedWidth(gaugeSidebarWidth(width()));
    applyFigureSizes();
}

namespace {

// Largest type size, at most `nominal`, at which `chars` figures of the gauge's monospace font
// fit into `available` pixels.
int fittingPixelSize(int nominal, int available, int chars, int weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Courier New"),
                      QStringLiteral("monospace")});
    font.setWeight(weight >= 600 ? QFont::DemiBold : QFont::Medium);
    int px = nominal;
    for (; px > 18; px -= 2) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(QString(chars, QLatin1Char('0'))) <= available)
            break;
    }
    return px;
}

} // namespace

// The readout cards share what the sidebar leaves; in a narrow window (or with a font wider than
// the intended one) the full-size figures would be cut off, so they get smaller type to fit.
void ThicknessGaugeDialog::applyFigureSizes()
{
    const int cards = width() - gaugeSidebarWidth(width()) - 44 - 28;
    const int sensorCard = cards * 100 / 335;
    const int heroCard = cards * 135 / 335;
    // Card margins and border, the unit "mm" and, on the thickness card, the deviation beside it.
    const int sensor = fittingPixelSize(40, sensorCard - 38 - 8 - 24, 7, 500);
    const int hero = fittingPixelSize(60, heroCard - 42 - 8 - 28 - 8 - 96, 8, 600);
    if (hero == heroFigurePx && sensor == sensorFigurePx)
        return;
    heroFigurePx = hero;
    sensorFigurePx = sensor;
    static const QRegularExpression size(QStringLiteral("font-size:\\d+px"));
    const auto restyle = [](QLabel *label, int px) {
        if (label)
            label->setStyleSheet(label->styleSheet().replace(size, QStringLiteral("font-size:%1px").arg(px)));
    };
    restyle(readoutThickness.valueLabel, hero);
    restyle(readoutA.valueLabel, sensor);
    restyle(readoutB.valueLabel, sensor);
}

void ThicknessGaugeDialog::setControlsEnabled(bool enabled)
{
    for (TgModeCard *card : {modePollingCard, modeSnapshotCard, modeActiveCard}) {
        if (!card)
            continue;
        if (card->radio)
            card->radio->setEnabled(enabled);
        card->setEnabled(enabled);
    }
    for (QWidget *w : std::initializer_list<QWidget *>{pollIntervalSpin, latchDividerSpin, skipOnSpin, skipOffSpin,
                                                       includeFrameCheck, includeTimestampCheck})
        if (w)
            w->setEnabled(enabled);
    for (TgSensorWidgets *sensor : {&sensorA, &sensorB})
        for (QWidget *w : std::initializer_list<QWidget *>{sensor->portCombo, sensor->baudCombo, sensor->addressSpin})
            if (w)
                w->setEnabled(enabled);
    if (connectButton)
        connectButton->setEnabled(enabled);
    if (applyRolesButton)
        applyRolesButton->setEnabled(enabled);
}

void ThicknessGaugeDialog::updateConnectionChips()
{
    bool anyConnected = false;
    const struct
    {
        QString letter;
        ThicknessSensorLink *link;
        TgSensorWidgets *sensor;
    } sides[] = {{QStringLiteral("A"), linkA, &sensorA}, {QStringLiteral("B"), linkB, &sensorB}};
    for (const auto &side : sides) {
        const bool connected = side.link && side.link->isConnected();
        anyConnected = anyConnected || connected;
        const QString port = connected ? side.link->portName() : QString();
        if (side.sensor->headerChip) {
            if (connected) {
                side.sensor->headerChip->setText(QStringLiteral("● %1 已连接 · %2").arg(side.letter, port));
                side.sensor->headerChip->setStyleSheet(
                    QStringLiteral("background:#16221c; color:#7fd6ab; border:1px solid #233a2e;border-radius:10px; "
                                   "padding:3px 10px; font-size:12px;"));
            } else {
                side.sensor->headerChip->setText(QStringLiteral("○ %1 未连接").arg(side.letter));
                side.sensor->headerChip->setStyleSheet(
                    QStringLiteral("background:#191d23; color:%1; border:1px solid %2;border-radius:10px; "
                                   "padding:3px 10px; font-size:12px;")
                        .arg(kTgTextMuted, kTgBorder));
            }
        }
        if (side.sensor->connectionChip) {
            side.sensor->connectionChip->setText(connected ? QStringLiteral("● 在线") : QStringLiteral("● 离线"));
            side.sensor->connectionChip->setStyleSheet(
                QStringLiteral("color:%1; font-size:12px; font-family:%2; background:transparent;")
                    .arg(connected ? kTgGood : kTgTextFaint, kTgMonoFamily));
        }
    }
    if (disconnectButton)
        disconnectButton->setEnabled(anyConnected);
}

void ThicknessGaugeDialog::updateRoleChips()
{
    for (TgSensorWidgets *sensor : {&sensorA, &sensorB}) {
        if (!sensor->roleCombo || !sensor->roleChip)
            continue;
        const quint16 code = quint16(sensor->roleCombo->currentData().toUInt() & 0xFFFF);
        QString background = QStringLiteral("#1e2630");
        QString colour = QStringLiteral("#8fb6dc");
        if (code == 0xA300) {
            background = QStringLiteral("#26221a");
            colour = kTgWarn;
        } else if (code == 0xA302) {
            background = QStringLiteral("#1b1f24");
            colour = kTgTextMuted;
        }
        sensor->roleChip->setText(ThicknessSensorLink::syncRoleText(code));
        sensor->roleChip->setStyleSheet(QStringLiteral("background:%1; color:%2; border-radius:4px; padding:2px 8px;"
                                                       "font-size:11px; font-family:%3;")
                                            .arg(background, colour, kTgMonoFamily));
    }
}

void ThicknessGaugeDialog::applyDarkPopup(QComboBox *combo)
{
    if (!combo || !combo->view())
        return;
    QAbstractItemView *view = combo->view();
    QPalette palette = view->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window, QPalette::Button})
            palette.setColor(group, role, QColor(kTgCardBg));
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            palette.setColor(group, role, QColor(kTgText));
        palette.setColor(group, QPalette::Highlight, QColor(QStringLiteral("#22303d")));
        palette.setColor(group, QPalette::HighlightedText, QColor(QStringLiteral("#ffffff")));
    }
    view->setPalette(palette);
    if (QWidget *viewport = view->viewport()) {
        viewport->setAutoFillBackground(true);
        viewport->setPalette(palette);
    }
    if (QWidget *frame = view->parentWidget()) {
        frame->setAutoFillBackground(true);
        frame->setPalette(palette);
    }
}

void ThicknessGaugeDialog::setThicknessText(const QString &text, const QString &colour)
{
    shownThicknessText = text;
    if (!readoutThickness.valueLabel)
        return;
    readoutThickness.valueLabel->setText(text);
    readoutThickness.valueLabel->setStyleSheet(
        QStringLiteral("color:%1; font-family:%2; font-size:%3px; font-weight:600; background:transparent;")
            .arg(colour, kTgMonoFamily)
            .arg(heroFigurePx));
}

void ThicknessGaugeDialog::setPairStatus(const QString &text, const QString &colour)
{
    if (!pairStatusLabel)
        return;
    pairStatusLabel->setText(text);
    QString tint = QStringLiteral("#16221c");
    if (colour == kTgBad)
        tint = QStringLiteral("#241a1c");
    else if (colour == kTgWarn)
        tint = QStringLiteral("#26221a");
    pairStatusLabel->setStyleSheet(QStringLiteral("background:%1; color:%2; border-radius:4px; padding:2px 8px;"
                                                  "font-size:11px; font-family:%3;")
                                       .arg(tint, colour, kTgMonoFamily));
}

void ThicknessGaugeDialog::setCsvStatus(const QString &text, const QString &colour)
{
    if (!csvStatusLabel)
        return;
    csvStatusLabel->setText(text);
    csvStatusLabel->setStyleSheet(QStringLiteral("color:%1; font-size:11px; font-family:%2; background:transparent;")
                                      .arg(colour, kTgMonoFamily));
}

void ThicknessGaugeDialog::onSensorStatus(TgSensorWidgets &sensor, const QString &text)
{
    if (sensor.statusLabel) {
        const bool error = text.contains(QStringLiteral("失败")) || text.contains(QStringLiteral("异常")) ||
                           text.contains(QStringLiteral("超时"));
        sensor.statusLabel->setText(text);
        sensor.statusLabel->setStyleSheet(QStringLiteral("color:%1; font-size:11px; background:transparent;")
                                              .arg(error ? kTgBad : kTgTextFaint));
    }
    updateConnectionChips();
}

void ThicknessGaugeDialog::onKnownThicknessChanged(double value)
{
    if (trendChart)
        trendChart->setReference(value);
    if (referenceLabel)
        referenceLabel->setText(QStringLiteral("标准 %1").arg(value, 0, 'f', 4));
}
