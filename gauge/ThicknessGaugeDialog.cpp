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
#include <QHBoxLayout>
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

// Builds the gauge window and keeps its chips, status labels and figure sizes in step with the
// links and the window size. The constructor creates both sensor links, the widgets and the
// settings, then starts a 50 ms render timer. Status signals from the links pass through
// `onSensorStatus`, which recolours the status line and refreshes the connection chips. Each
// readout figure gets its type size from `fitFigure`, which runs on resize events of the readout
// cards the filter watches and after each new thickness text. The destructor clears `linkA` and
// `linkB` under `dataMutex` before deleting them, because reading callbacks on the link threads
// share that mutex.
ThicknessGaugeDialog::ThicknessGaugeDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("双传感器同步测厚仪"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    setMinimumSize(900, 600);
    QScreen *screen = QGuiApplication::primaryScreen();
    // Without a primary screen, `gaugeInitialSize` gets an empty rectangle and `false` in place of
    // the available geometry.
    resize(gaugeInitialSize(screen ? screen->availableGeometry() : QRect(), screen != nullptr));

    linkA = new ThicknessSensorLink(QStringLiteral("传感器A"), this);
    linkB = new ThicknessSensorLink(QStringLiteral("传感器B"), this);

    buildUi();
    setStyleSheet(windowStyleSheet());
    // The popups are darkened after `buildUi`, since the combos only exist once it has run.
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
    // The chips are set once before the first tick, so they show the links' state from the start
    // and not only after a status signal.
    updateConnectionChips();
    updateRoleChips();
    // The timer starts last, once the links, widgets, settings and trend window are in place.
    renderTimer->start();
}

ThicknessGaugeDialog::~ThicknessGaugeDialog()
{
    teardown();
    // A reading already on its way through a link thread finds no links and stops there.
    ThicknessSensorLink *a = linkA;
    // Local copies are deleted instead of the members, so the members are already null during the
    // whole deletion.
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
    // The sidebar width is derived from the new dialog width after the base class has handled the
    // resize.
    if (sidebarScroll)
        sidebarScroll->setFixedWidth(gaugeSidebarWidth(width()));
}

namespace {

// Largest type size from `nominal` down to 8 px at which `text` fits into `available` pixels
// in the label's font.
int fittingPixelSize(const QLabel *label, const QString &text, int nominal, int available)
{
    QFont font = label->font();
    const auto advance = [&font, &text](int px) {
        font.setPixelSize(px);
        return QFontMetrics(font).horizontalAdvance(text);
    };
    // Text that fits at the nominal size keeps it; otherwise the search starts from a proportional
    // guess.
    const int full = advance(nominal);
    if (full <= available)
        return nominal;
    // Widths grow about linearly with the type size: start from the proportional guess.
    int px = qBound(8, nominal * qMax(available, 0) / qMax(full, 1), nominal);
    // From the guess, the size steps down one pixel at a time, with 8 px as the floor even if the
    // text still overflows. For example, nominal 48, full width 300 and room 200 give a guess of
    // 48*200/300 = 32, which is then checked. A room of 0 or less gives a guess of 0, which is
    // clamped to 8.
    while (px > 8 && advance(px) > available)
        --px;
    return px;
}

int layoutWidthOf(const QFrame *card)
{
    // This is the width left to the layout's items: for example, a contents width of 300 with 12
    // px margins on each side leaves 276.
    int width = card->contentsRect().width();
    if (const QLayout *layout = card->layout()) {
        const QMargins m = layout->contentsMargins();
        width -= m.left() + m.right();
    }
    return width;
}

} // namespace

bool ThicknessGaugeDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Only resize events of the three readout cards refit a figure, and every event still goes on
    // to QDialog, so nothing is swallowed.
    if (event->type() == QEvent::Resize) {
        for (TgReadoutWidgets *readout : {&readoutA, &readoutB, &readoutThickness})
            if (watched == readout->card)
                fitFigure(*readout);
    }
    return QDialog::eventFilter(watched, event);
}

void ThicknessGaugeDialog::fitFigures()
{
    for (TgReadoutWidgets *readout : {&readoutA, &readoutB, &readoutThickness})
        fitFigure(*readout);
}

QString ThicknessGaugeDialog::figureStyle(const QString &colour, int weight, const TgReadoutWidgets &readout) const
{
    // The size comes from `figurePx`, so a restyle keeps the fitted size instead of going back to
    // the nominal one.
    return QStringLiteral("color:%1; font-family:%2; font-size:%3px; font-weight:%4; background:transparent;")
        .arg(colour, kTgMonoFamily)
        .arg(readout.figurePx)
        .arg(weight);
}

void ThicknessGaugeDialog::fitFigure(TgReadoutWidgets &readout)
{
    if (!readout.card || !readout.valueLabel)
        return;
    // Room is kept for an ordinary value even while a dash is shown, so the figure does not jump
    // when the first value arrives; a longer text gets smaller type.
    const QString text = readout.valueLabel->text();
    // Texts shorter than 8 characters, such as the dash, are measured as the 8-character
    // `000.0000`.
    const QString measured =
        text.size() < 8 ? QStringLiteral("000.0000") : text;
    const int spacing = 8;
    const int row = layoutWidthOf(readout.card);
    const int unit = readout.unitLabel ? readout.unitLabel->sizeHint().width() + spacing : 0;
    // The room for the figure is the card's row minus the unit label and its spacing.
    int px = fittingPixelSize(readout.valueLabel, measured, readout.nominalPx, row - unit);
    if (&readout == &readoutThickness && deltaLabel && heroValueRow && heroDeltaRow) {
        const int delta = deltaLabel->sizeHint().width() + spacing;
        const int pxBeside = fittingPixelSize(readout.valueLabel, measured, readout.nominalPx, row - unit - delta);
        // The deviation stays beside the figure only if the figure can keep at least two thirds of
        // its nominal size there. With a nominal size of 60, a fit of 40 or more keeps it beside;
        // at 38 it moves below, and `px` keeps the size computed without the deviation.
        const bool beside = pxBeside >= readout.nominalPx * 2 / 3;
        if (beside)
            px = pxBeside;
        // The current placement is read from the layout itself, and the label is moved only when
        // the decision changes, not on every resize.
        const bool isBeside = heroValueRow->indexOf(deltaLabel) >= 0;
        if (beside != isBeside) {
            (isBeside ? heroValueRow : heroDeltaRow)->removeWidget(deltaLabel);
            if (beside)
                heroValueRow->addWidget(deltaLabel, 0, Qt::AlignBottom);
            else
                heroDeltaRow->addWidget(deltaLabel, 0, Qt::AlignLeft);
        }
    }
    // An unchanged size returns here, so the style sheet is not rewritten on every resize.
    if (px == readout.figurePx)
        return;
    readout.figurePx = px;
    static const QRegularExpression size(QStringLiteral("font-size:\\d+px"));
    // Only the `font-size` part of the style sheet is replaced, so the colour and weight written
    // by `figureStyle` stay.
    readout.valueLabel->setStyleSheet(
        readout.valueLabel->styleSheet().replace(size, QStringLiteral("font-size:%1px").arg(px)));
}

void ThicknessGaugeDialog::setControlsEnabled(bool enabled)
{
    // Null widgets are skipped. The role combos and the disconnect, start and CSV buttons are left
    // as they are; the disconnect button follows `updateConnectionChips`.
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
    // `chipsShowA`/`chipsShowB` record what the chips now show. `linkSeenA`/`linkSeenB` are only
    // ever set here, never cleared.
    for (const auto &side : sides) {
        const bool connected = side.link && side.link->isConnected();
        anyConnected = anyConnected || connected;
        (side.sensor == &sensorA ? chipsShowA : chipsShowB) = connected;
        if (connected)
            (side.sensor == &sensorA ? linkSeenA : linkSeenB) = true;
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
    // Disconnect is available while at least one of the two links is connected.
    if (disconnectButton)
        disconnectButton->setEnabled(anyConnected);
}

void ThicknessGaugeDialog::updateRoleChips()
{
    for (TgSensorWidgets *sensor : {&sensorA, &sensorB}) {
        if (!sensor->roleCombo || !sensor->roleChip)
            continue;
        // The role code is the current combo item's data cut to 16 bits. Codes 0xA300 and 0xA302
        // get their own tints, and every other code keeps the blue one.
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
    // A null combo or a combo without a view is ignored.
    if (!combo || !combo->view())
        return;
    QAbstractItemView *view = combo->view();
    QPalette palette = view->palette();
    // All three colour groups are set, so the list stays dark whether the combo is active,
    // inactive or disabled.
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
    // The view's parent frame and its viewport are filled too; otherwise they could show the
    // default background around the items.
    if (QWidget *frame = view->parentWidget()) {
        frame->setAutoFillBackground(true);
        frame->setPalette(palette);
    }
}

void ThicknessGaugeDialog::setThicknessText(const QString &text, const QString &colour)
{
    // The text is kept even when there is no label, so `shownThicknessText` always holds the last
    // text requested.
    shownThicknessText = text;
    if (!readoutThickness.valueLabel)
        return;
    readoutThickness.valueLabel->setText(text);
    readoutThickness.valueLabel->setStyleSheet(figureStyle(colour, 600, readoutThickness));
    // A dash has no deviation: the last one would otherwise stay beside it.
    if (text == QStringLiteral("—") && deltaLabel)
        deltaLabel->setText(QStringLiteral("Δ —"));
    // A new text can change its width, so the figure is refitted after the restyle.
    fitFigure(readoutThickness);
}

void ThicknessGaugeDialog::setPairStatus(const QString &text, const QString &colour)
{
    if (!pairStatusLabel)
        return;
    pairStatusLabel->setText(text);
    // The tint is chosen by comparing the colour string with `kTgBad` and `kTgWarn`; any other
    // colour gets the green tint.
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
        // A port that went away ("…请重新连接") is an error as well, not a passing remark.
        const bool error = text.contains(QStringLiteral("失败")) || text.contains(QStringLiteral("异常")) ||
                           text.contains(QStringLiteral("超时")) || text.contains(QStringLiteral("请重新连接"));
        sensor.statusLabel->setText(text);
        sensor.statusLabel->setStyleSheet(QStringLiteral("color:%1; font-size:11px; background:transparent;")
                                              .arg(error ? kTgBad : kTgTextFaint));
    }
    // A status change can follow a connect or a disconnect, so the chips and the disconnect button
    // are refreshed for both sensors.
    updateConnectionChips();
}

void ThicknessGaugeDialog::onKnownThicknessChanged(double value)
{
    // The reference label uses four decimals, so a value of 1.5 shows as `标准 1.5000`.
    if (trendChart)
        trendChart->setReference(value);
    if (referenceLabel)
        referenceLabel->setText(QStringLiteral("标准 %1").arg(value, 0, 'f', 4));
}
