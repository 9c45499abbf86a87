// Parameter panel: editors, writes into the RAM cache, the Flash baseline and the poll pause.
#include "mainwindow/MainWindow.h"

#include "capture/MonitorWindow.h"
#include "common/AppStyle.h"
#include "common/Logger.h"
#include "dialogs/NoWheelComboBox.h"
#include "dialogs/NoWheelDoubleSpinBox.h"
#include "dialogs/NoWheelSpinBox.h"
#include "plots/RealtimePlotWidget.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QAbstractItemView>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace {
// Panel buttons are held to 22 px. updateDownloadButton restores this same sheet when the download
// button leaves its highlighted state.
const char *const kPanelButtonStyle = "QPushButton { min-height: 0; max-height: 22px; padding: 1px 10px; }";
// The combo sheet uses a 14 px arrow. updateModifiedMarker repeats these rules inside its marker
// sheets so a marked combo keeps the same arrow, so a change here has to be made there too.
const char *const kParamComboStyle = "QComboBox { padding: 1px 2px 1px 4px; } QComboBox::drop-down { width: 14px; }";

// Fixed panel layout: each group's keys are placed two per grid row in this order. A key for which
// findParamDef finds nothing is skipped at build time and leaves its cell empty.
const QVector<ParamGroup> &paramGroups()
{
    static const QVector<ParamGroup> groups = {
        {QStringLiteral("测量范围"),
         {QStringLiteral("near_thr"), QStringLiteral("far_thr"), QStringLiteral("fgs2_base"), QStringLiteral("fgs2_tol")}},
        {QStringLiteral("采样设置"),
         {QStringLiteral("sample_idx"), QStringLiteral("avg_idx"), QStringLiteral("input_filter_ms"), QStringLiteral("hyst")}},
        {QStringLiteral("输出控制"),
         {QStringLiteral("polarity"), QStringLiteral("alarm_mode"), QStringLiteral("hold_cycles"), QStringLiteral("display_on")}},
        {QStringLiteral("输入与示教"), {QStringLiteral("ext_input_idx"), QStringLiteral("teach_mode_idx")}},
        {QStringLiteral("光学与信号"),
         {QStringLiteral("sensitivity_idx"), QStringLiteral("laser_level_idx"), QStringLiteral("wave_pick_idx"),
          QStringLiteral("wave_thr_idx"), QStringLiteral("noise_k_idx"), QStringLiteral("zero_display")}},
    };
    return groups;
}

// Truncates toward zero, so a display bound of 2.9 becomes 2 and -2.9 becomes -2. Both the integer
// editor's range and validateEditorInput use this, so the two always agree.
qint64 truncatedBound(double value)
{
    return static_cast<qint64>(std::trunc(value));
}
} // namespace

// Builds the panel: a right-aligned button bar above a scroll area that holds a four-column grid
// of label, editor, label, editor. The three buttons start disabled, and updateDownloadButton
// later enables download and reload.
QWidget *MainWindow::buildParamsPanel()
{
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("paramsPanel"));
    page->setAttribute(Qt::WA_StyledBackground, true);
    page->setStyleSheet(QStringLiteral(
        "QWidget#paramsPanel { background: #ffffff; border: 1px solid #d1d1d1; border-radius: 4px; }"
        "QWidget#paramsPanel QScrollArea, QWidget#paramsPanel QScrollArea > QWidget > QWidget { background: #ffffff; }"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(0);

    auto *buttonBar = new QWidget(page);
    auto *buttonLayout = new QHBoxLayout(buttonBar);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(6);
    buttonLayout->addStretch();
    auto makeButton = [&](const QString &text, const QString &tip, const QString &role) {
        auto *button = new QPushButton(text, buttonBar);
        button->setToolTip(tip);
        setRole(button, role);
        button->setMinimumWidth(56);
        button->setStyleSheet(QString::fromLatin1(kPanelButtonStyle));
        button->setFixedHeight(22);
        button->setEnabled(false);
        buttonLayout->addWidget(button);
        return button;
    };
    downloadButton = makeButton(QStringLiteral("下载"), QStringLiteral("将当前参数下载并固化到设备 Flash"),
                                QStringLiteral("primary"));
    reloadButton = makeButton(QStringLiteral("重载"), QStringLiteral("丢弃缓存修改，重新读取设备参数"),
                              QStringLiteral("secondary"));
    initButton = makeButton(QStringLiteral("初始化"), QStringLiteral("恢复出厂默认参数 — 此操作不可撤销"),
                            QStringLiteral("danger"));
    connect(downloadButton, &QPushButton::clicked, this, &MainWindow::onSaveParamsClicked);
    connect(reloadButton, &QPushButton::clicked, this, &MainWindow::onCancelParamsClicked);
    connect(initButton, &QPushButton::clicked, this, &MainWindow::onInitClicked);
    layout->addWidget(buttonBar);

    // The scroll area resizes its content and never shows a horizontal bar, so the grid narrows
    // with the panel instead of scrolling sideways.
    auto *scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 8);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    // Columns 0 and 2 hold the labels at a minimum width, and only the editor columns 1 and 3 take
    // the stretch.
    grid->setColumnMinimumWidth(0, 56);
    grid->setColumnMinimumWidth(2, 56);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);
    grid->setColumnStretch(3, 1);

    // Rows are counted here. A group of four keys takes a title row plus two rows: keys 0 and 1 go
    // to columns 0 and 2, and keys 2 and 3 go below them. A group of two takes a title and one
    // row, and a group of six takes a title and three.
    int row = 0;
    for (const ParamGroup &group : paramGroups()) {
        addParamGroupTitle(grid, row, group);
        ++row;
        for (int i = 0; i < group.keys.size(); i += 2) {
            for (int j = 0; j < 2 && i + j < group.keys.size(); ++j) {
                if (const ParamDef *def = findParamDef(group.keys.at(i + j)))
                    addParamRow(grid, row, j * 2, *def);
            }
            ++row;
        }
    }
    // The stretch row after the last group takes the spare height, so the groups stay packed at
    // the top.
    grid->setRowStretch(row, 1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);
    return page;
}

// The title spans all four grid columns. It holds an 8 px blue dot, the group name, and a
// horizontal rule stretched over the rest of the width.
void MainWindow::addParamGroupTitle(QGridLayout *grid, int row, const ParamGroup &group)
{
    auto *title = new QWidget();
    auto *layout = new QHBoxLayout(title);
    layout->setContentsMargins(0, 8, 0, 2);
    layout->setSpacing(8);
    auto *dot = new QLabel(title);
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: #0067c0; border-radius: 4px; min-width: 8px; max-width: 8px; "
                                      "min-height: 8px; max-height: 8px;"));
    layout->addWidget(dot);
    auto *text = new QLabel(group.title, title);
    text->setObjectName(QStringLiteral("paramGroupTitle"));
    text->setStyleSheet(QStringLiteral("color: #1c1c1c; font-size: 12px; font-weight: 600;"));
    layout->addWidget(text);
    auto *rule = new QFrame(title);
    rule->setObjectName(QStringLiteral("paramGroupRule"));
    rule->setFrameShape(QFrame::HLine);
    rule->setStyleSheet(QStringLiteral("color: #ececec; background: #ececec; max-height: 1px;"));
    layout->addWidget(rule, 1);
    grid->addWidget(title, row, 0, 1, 4);
}

// Adds one label and one editor at the given row. It picks a combo for enumerations, a double spin
// box in mm for milli-scaled values, and an integer spin box otherwise. It then records the entry
// in params under def.key, with cachedRaw at the default.
void MainWindow::addParamRow(QGridLayout *grid, int row, int column, const ParamDef &def)
{
    auto *label = new QLabel(def.label);
    label->setMinimumHeight(24);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("color: #1c1c1c; font-size: 12px;"));
    label->setAccessibleName(def.key + QStringLiteral("_label"));
    grid->addWidget(label, row, column);

    // The key is copied so the lambdas below capture their own string rather than a reference into
    // def.
    const QString key = def.key;
    QWidget *editor = nullptr;
    if (def.isEnumeration()) {
        auto *combo = new NoWheelComboBox();
        combo->addItems(def.options);
        // The panel's columns are narrow: a slimmer arrow leaves the option text its room, and the
        // list opens wide enough for the longest option.
        combo->setStyleSheet(QString::fromLatin1(kParamComboStyle));
        int widest = 0;
        for (const QString &option : def.options)
            widest = qMax(widest, combo->fontMetrics().horizontalAdvance(option));
        // The popup list width is the widest option's text advance plus 24 px.
        combo->view()->setMinimumWidth(widest + 24);
        // The index is set before the signal is connected, so building the row never triggers a
        // write.
        combo->setCurrentIndex(def.defaultDisplayValue().toInt());
        connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this, key](int) { commitComboParam(key); });
        editor = combo;
    } else if (def.isMilliScaled()) {
        auto *spin = new NoWheelDoubleSpinBox();
        // Display and parsing both use the C locale, so "1.5" always means 1.5.
        spin->setLocale(QLocale::c());
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        spin->setDecimals(def.decimals);
        spin->setRange(def.displayMinimum(), def.displayMaximum());
        spin->setSingleStep(def.step);
        // Milli-scaled values are stored in thousandths and shown in mm, so a default raw of 1500
        // shows as 1.5.
        spin->setValue(def.defaultValue / 1000.0);
        spin->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // With keyboard tracking off, the value changes only when editing finishes. The write is
        // sent from editingFinished, not on each keystroke.
        spin->setKeyboardTracking(false);
        spin->setSuffix(QStringLiteral(" mm"));
        connect(spin, &QAbstractSpinBox::editingFinished, this, [this, key] { commitSpinParam(key); });
        editor = spin;
    } else {
        auto *spin = new NoWheelSpinBox();
        spin->setLocale(QLocale::c());
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        // QSpinBox holds int, so the truncated display bounds are clamped into int. A bound beyond
        // the int range becomes INT_MIN or INT_MAX.
        const qint64 lo = truncatedBound(def.displayMinimum());
        const qint64 hi = truncatedBound(def.displayMaximum());
        spin->setRange(int(qBound<qint64>(INT_MIN, lo, INT_MAX)), int(qBound<qint64>(INT_MIN, hi, INT_MAX)));
        spin->setValue(int(def.defaultValue));
        spin->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        spin->setKeyboardTracking(false);
        if (def.key == QLatin1String("input_filter_ms"))
            spin->setSuffix(QStringLiteral(" ms"));
        connect(spin, &QAbstractSpinBox::editingFinished, this, [this, key] { commitSpinParam(key); });
        editor = spin;
    }
    // The filter lets eventFilter record which editor received Return or Enter. commitSpinParam
    // reads that record to tell a confirmed entry from focus leaving.
    if (auto *box = qobject_cast<QAbstractSpinBox *>(editor)) {
        // Return or Enter confirms an entry; both the box and its line edit see the key.
        box->installEventFilter(this);
        if (auto *edit = box->findChild<QLineEdit *>())
            edit->installEventFilter(this);
    }
    editor->setAccessibleName(def.key);
    editor->setMinimumHeight(24);
    editor->setMinimumWidth(60);
    editor->setEnabled(false);
    grid->addWidget(editor, row, column + 1);

    // cachedRaw starts at the default, so revertEditor and the equality checks in the commit paths
    // have a value before any read.
    ParamEntry entry;
    entry.def = def;
    entry.editor = editor;
    entry.cachedRaw = def.defaultValue;
    params.insert(def.key, entry);
}

// Writes a combo change. The index is turned into a raw value. An unchanged value is dropped, and
// a raw outside def.min..def.max reverts the combo and warns instead of writing.
void MainWindow::commitComboParam(const QString &key)
{
    // setEditorValue raises suppressEditorSignals, so an index change made by code never turns
    // into a write. With the port closed, nothing is written either.
    if (suppressEditorSignals || !client.isOpen() || !params.contains(key))
        return;
    ParamEntry &entry = params[key];
    auto *combo = qobject_cast<QComboBox *>(entry.editor);
    if (!combo)
        return;
    // The value is compared with cachedRaw first, so selecting the option already shown writes
    // nothing.
    const qint64 raw = entry.def.fromEditorValue(combo->currentIndex());
    if (raw == entry.cachedRaw)
        return;
    if (raw < entry.def.min || raw > entry.def.max) {
        revertEditor(key);
        showParamWriteFailure(entry.def,
                              QStringLiteral("超出范围，允许范围：%1").arg(rangeText(entry.def)));
        return;
    }
    commitRaw(entry, raw);
}

// Writes a spin box entry when its text changed. It also writes when the user pressed Return or
// Enter on a row that is unread or that shows a clamped value. A validation failure reverts the
// box and warns.
void MainWindow::commitSpinParam(const QString &key)
{
    QPointer<QWidget> confirmedEditor;
    // The confirmation mark is taken and cleared on every call. A Return in one editor therefore
    // cannot count for a later editingFinished caused only by focus leaving.
    confirmedEditor.swap(confirmingEditor);
    if (suppressEditorSignals || !client.isOpen() || !params.contains(key))
        return;
    ParamEntry &entry = params[key];
    // The entry counts as confirmed only when the box that saw Return is this row's own editor.
    const bool confirmed = confirmedEditor && confirmedEditor == entry.editor;
    // Focus merely passing through writes nothing: only an edit of the shown text does. This
    // also keeps a device value outside the editor's range (shown clamped) from being replaced.
    // Such a clamped stand-in is no value of the device's, though: an entry the user confirms
    // there is written even when it reads like the stand-in (the bound itself).
    if (auto *box = qobject_cast<QAbstractSpinBox *>(entry.editor)) {
        // A non-empty text means cachedRaw lies outside def.min..def.max, so the box shows a
        // clamped value.
        const bool standIn = !outOfRangeText(entry).isEmpty();
        // A row not read shows no value of the device's either: what the user confirms there is
        // written even when it reads like the value shown.
        if (box->text() == entry.shownText && !((standIn || flashStates.isUnread(key)) && confirmed))
            return;
    }
    // The box's text is parsed here rather than read from its value. A bad entry then reverts and
    // is reported with the reason validateEditorInput gives.
    const EditorValidation v = validateEditorInput(key);
    if (v.status != QLatin1String("ok")) {
        revertEditor(key);
        setStatusText(QStringLiteral("参数更新失败：%1").arg(entry.def.label), false);
        showParamWriteFailure(entry.def, v.message);
        return;
    }
    const qint64 raw = entry.def.fromEditorValue(v.value);
    // On a read row, a value equal to cachedRaw only reverts the box to its usual text. An unread
    // row is written even then, since its cachedRaw is not a value read from the device.
    if (raw == entry.cachedRaw && !flashStates.isUnread(key)) {
        revertEditor(key);
        return;
    }
    commitRaw(entry, raw);
}

// Sends one write with polling paused around it. On success, flashStates and the editor take the
// written raw and the download button updates. On failure, the editor reverts to cachedRaw, and an
// empty message is reported as a reply timeout.
void MainWindow::commitRaw(ParamEntry &entry, qint64 raw)
{
    // Copies: the boxes below run a nested event loop that may touch the entry.
    const ParamDef def = entry.def;
    // The pause and resume bracket only the write itself, so polling is resumed before any message
    // box opens.
    const bool paused = pausePollingForTransaction();
    const BoolResult result = client.writeParameter(def, raw);
    resumePollingAfterTransaction(paused);

    // After the write, the entry is looked up again by key rather than through the reference
    // passed in. If the key is gone, nothing more is done.
    if (!params.contains(def.key))
        return;
    if (result.ok) {
        // The sensor's cache holds what was written: the row shows a value of the sensor's again,
        // one that Flash is not known to hold unless it held it before.
        flashStates.written(def.key, raw);
        setEditorValue(params[def.key], raw);
        updateDownloadButton();
        setStatusText(QStringLiteral("参数已更新：%1（已写入缓存区，需点「下载」才会保存到 Flash，否则断电会还原）")
                          .arg(def.label),
                      true);
    } else {
        revertEditor(def.key);
        setStatusText(QStringLiteral("参数更新失败：%1").arg(def.label), false);
        showParamWriteFailure(def, result.message.isEmpty() ? QStringLiteral("写入应答超时") : result.message);
    }
}

// Records the spin box that receives Return or Enter. When the key arrives at the inner line edit,
// its parent is taken as the box. The event is not consumed here but handed on to
// QMainWindow::eventFilter.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QObject *box = qobject_cast<QAbstractSpinBox *>(watched) ? watched : watched->parent();
            // The box reports the finished edit while it handles this key.
            confirmingEditor = qobject_cast<QWidget *>(box);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Checks the editor text for key. It returns status "ok" with the parsed value, "range" with the
// allowed range in the message, or "illegal". An unknown key, a missing editor or an editor of
// another type is illegal.
EditorValidation MainWindow::validateEditorInput(const QString &key) const
{
    const EditorValidation illegal{QStringLiteral("illegal"), QVariant(), QStringLiteral("非法输入")};
    const auto it = params.constFind(key);
    if (it == params.constEnd() || !it->editor)
        return illegal;
    const ParamDef &def = it->def;
    const EditorValidation outOfRange{QStringLiteral("range"), QVariant(),
                                      QStringLiteral("超出范围，允许范围：%1").arg(rangeText(def))};

    if (auto *dspin = qobject_cast<QDoubleSpinBox *>(it->editor)) {
        // Commas are stripped and the C locale parses, so "1,234.5" reads as 1234.5. A NaN or
        // infinite result is rejected as illegal.
        const QString text = dspin->cleanText().trimmed().remove(QLatin1Char(','));
        bool ok = false;
        const double value = QLocale::c().toDouble(text, &ok);
        if (!ok || !std::isfinite(value))
            return illegal;
        if (value < def.displayMinimum() || value > def.displayMaximum())
            return outOfRange;
        return {QStringLiteral("ok"), value, QString()};
    }
    if (auto *spin = qobject_cast<QSpinBox *>(it->editor)) {
        const QString text = spin->cleanText().trimmed().remove(QLatin1Char(','));
        bool ok = false;
        // The text is parsed as unsigned base 10, so any text containing a minus sign is illegal.
        const qulonglong parsed = text.toULongLong(&ok, 10);
        if (!ok || text.contains(QLatin1Char('-')))
            return illegal;
        // Values above the qint64 maximum are reported as out of range before the cast, so the
        // cast cannot wrap.
        if (parsed > qulonglong(std::numeric_limits<qint64>::max()))
            return outOfRange;
        const qint64 value = qint64(parsed);
        // Compared against the same truncated bounds the box was given. For example, a display
        // range of 0.0 to 99.9 accepts 0 through 99.
        if (value < truncatedBound(def.displayMinimum()) || value > truncatedBound(def.displayMaximum()))
            return outOfRange;
        return {QStringLiteral("ok"), QVariant::fromValue<qlonglong>(value), QString()};
    }
    return illegal;
}

// Milli-scaled ranges show three decimals, as in "0.000 ~ 50.000". Other ranges show the truncated
// integer bounds, as in "0 ~ 99".
QString MainWindow::rangeText(const ParamDef &def)
{
    if (def.isMilliScaled())
        return QStringLiteral("%1 ~ %2")
            .arg(QString::number(def.displayMinimum(), 'f', 3), QString::number(def.displayMaximum(), 'f', 3));
    return QStringLiteral("%1 ~ %2").arg(truncatedBound(def.displayMinimum())).arg(truncatedBound(def.displayMaximum()));
}

void MainWindow::showParamWriteFailure(const ParamDef &def, const QString &reason)
{
    QMessageBox::warning(this, QStringLiteral("参数修改失败"),
                         QStringLiteral("“%1”修改失败。\n\n%2").arg(def.label, reason), QMessageBox::Ok);
}

// Shows raw in the editor without triggering a write. The guard flag and blockSignals are both
// held during the change, and the editor's earlier block state is restored afterwards. Then
// cachedRaw and the marker are updated, and near_thr or far_thr also pushes the plot thresholds.
void MainWindow::setEditorValue(ParamEntry &entry, qint64 raw)
{
    suppressEditorSignals = true;
    QWidget *editor = entry.editor;
    const bool blocked = editor ? editor->blockSignals(true) : false;
    const QVariant display = entry.def.toDisplayValue(raw);
    if (auto *combo = qobject_cast<QComboBox *>(editor))
        combo->setCurrentIndex(display.toInt());
    else if (auto *dspin = qobject_cast<QDoubleSpinBox *>(editor))
        dspin->setValue(display.toDouble());
    else if (auto *spin = qobject_cast<QSpinBox *>(editor))
        spin->setValue(int(display.toLongLong()));
    // shownText keeps the text exactly as the box formatted it. commitSpinParam compares against
    // it to tell a real edit from focus passing through.
    if (auto *box = qobject_cast<QAbstractSpinBox *>(editor))
        entry.shownText = box->text();
    if (editor)
        editor->blockSignals(blocked);
    suppressEditorSignals = false;

    // cachedRaw must be set before updateModifiedMarker, which reads it for the out-of-range
    // check. A raw outside the box's range stays in cachedRaw while the box shows it clamped.
    entry.cachedRaw = raw;
    updateModifiedMarker(entry);
    if (entry.def.key == QLatin1String("near_thr") || entry.def.key == QLatin1String("far_thr"))
        pushThresholdsToPlot();
}

// Puts the editor back to cachedRaw; an unknown key does nothing.
void MainWindow::revertEditor(const QString &key)
{
    if (params.contains(key)) {
        ParamEntry &entry = params[key];
        setEditorValue(entry, entry.cachedRaw);
    }
}

void MainWindow::resetEditorsToDefaults()
{
    // Nothing is known of a sensor any more: defaults measured against the closed sensor's Flash
    // values would mark every parameter whose value differs from its default as unsaved.
    QMap<QString, qint64> defaults;
    // The default map is built from params, so only rows present in the panel are given a state.
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        defaults.insert(it.key(), it->def.defaultValue);
    flashStates.clear(defaults);
    // Each editor then shows its default. The download button is refreshed last, once the states
    // and values agree.
    for (auto it = params.begin(); it != params.end(); ++it)
        setEditorValue(it.value(), it->def.defaultValue);
    updateDownloadButton();
}

void MainWindow::showDiscardedCache()
{
    // After a discard the sensor's cache holds its Flash values again: until reads say better, the
    // edits go back to the values last known in Flash, and rows whose Flash is unknown are not read.
    const QMap<QString, qint64> shown = flashStates.discarded();
    // Only rows whose value differs are repainted. All markers are refreshed afterwards because
    // unread states may change without any value change.
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        if (params.contains(it.key()) && params[it.key()].cachedRaw != it.value())
            setEditorValue(params[it.key()], it.value());
    }
    refreshParamMarkers();
}

// Returns empty when cachedRaw is valid: an enumeration's display index must fall within its
// options, and any other raw must lie within def.min..def.max. Otherwise it returns a message with
// the device value, milli-scaled values in mm, so raw 120500 shows as "120.500 mm".
QString MainWindow::outOfRangeText(const ParamEntry &entry)
{
    const ParamDef &def = entry.def;
    if (def.isEnumeration()) {
        const qint64 index = entry.def.toDisplayValue(entry.cachedRaw).toLongLong();
        if (index >= 0 && index < def.options.size())
            return QString();
    } else if (entry.cachedRaw >= def.min && entry.cachedRaw <= def.max) {
        return QString();
    }
    const QString raw = def.isMilliScaled()
                            ? QStringLiteral("%1 mm").arg(QString::number(entry.cachedRaw / 1000.0, 'f', 3))
                            : QString::number(entry.cachedRaw);
    return QStringLiteral("设备当前值 %1 超出允许范围（%2），编辑框只能显示范围内的值；不修改此项则不会写入。")
        .arg(raw, rangeText(def));
}

// Picks one style by priority: unread first, then out of range, then unsaved, otherwise plain. An
// unread row therefore shows only the unread marker, whatever else holds for it.
void MainWindow::updateModifiedMarker(const ParamEntry &entry)
{
    if (!entry.editor)
        return;
    const bool modified = flashStates.isUnsaved(entry.def.key);
    const QString outOfRange = outOfRangeText(entry);
    // The marker is scoped to the editor's own type: a bare rule would reach every widget styled
    // under the editor, its tooltip included (pale text on the marker's pale colour). A combo keeps
    // its slim arrow under a marker.
    const bool combo = qobject_cast<QComboBox *>(entry.editor) != nullptr;
    // Builds the scoped sheet. Combo sheets repeat kParamComboStyle's padding and arrow width.
    auto styled = [combo](const QString &marker) {
        if (!combo)
            return QStringLiteral("QAbstractSpinBox { %1 }").arg(marker);
        return QStringLiteral("QComboBox { padding: 1px 2px 1px 4px; %1 } QComboBox::drop-down { width: 14px; }")
            .arg(marker);
    };
    if (flashStates.isUnread(entry.def.key)) {
        entry.editor->setStyleSheet(
            styled(QStringLiteral("background: #f3f3f3; color: #8a8a8a; border: 2px dashed #8a8a8a; border-radius: 4px;")));
        entry.editor->setToolTip(QStringLiteral("未读取：此项没有从设备读到，显示的不是设备中的值；请点「重载」重新读取"));
    } else if (!outOfRange.isEmpty()) {
        entry.editor->setStyleSheet(styled(QStringLiteral("background: #fde7e9; border: 2px solid #c42b1c; border-radius: 4px;")));
        entry.editor->setToolTip(outOfRange);
    } else if (modified) {
        entry.editor->setStyleSheet(styled(QStringLiteral("background: #fff4e0; border: 2px solid #e07b00; border-radius: 4px;")));
        entry.editor->setToolTip(QStringLiteral("此项已改动，尚未点「下载」保存到 Flash"));
    } else {
        entry.editor->setStyleSheet(combo ? QString::fromLatin1(kParamComboStyle) : QString());
        entry.editor->setToolTip(QString());
    }
}

// Refreshes the buttons and every row's marker. It is needed after flashStates changes without a
// value change, because setEditorValue updates only its own row's marker.
void MainWindow::refreshParamMarkers()
{
    updateDownloadButton();
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        updateModifiedMarker(it.value());
}

bool MainWindow::hasUnsavedFlashChanges() const
{
    return flashStates.anyUnsaved();
}

// Labels follow paramDefinitions order, not panel order. A definition without a row in params is
// left out.
QStringList MainWindow::unreadParamLabels() const
{
    QStringList labels;
    for (const ParamDef &def : paramDefinitions()) {
        const auto it = params.constFind(def.key);
        if (it != params.constEnd() && flashStates.isUnread(def.key))
            labels << def.label;
    }
    return labels;
}

// Only counts unsaved changes while the port is open and outside compat mode. Unsaved states left
// over with the port closed never ask for a save.
bool MainWindow::needsSaveBeforeClose()
{
    return client.isOpen() && !compatMode && hasUnsavedFlashChanges();
}

// Download is enabled only when there is something unsaved; reload is enabled whenever the port is
// open outside compat mode. The init button is not touched here. The highlighted sheet repeats
// kPanelButtonStyle's sizing, so the button's height does not change.
void MainWindow::updateDownloadButton()
{
    const bool editable = client.isOpen() && !compatMode;
    const bool unsaved = editable && hasUnsavedFlashChanges();
    downloadButton->setEnabled(unsaved);
    reloadButton->setEnabled(editable);
    if (unsaved) {
        downloadButton->setText(QStringLiteral("下载 ●"));
        downloadButton->setToolTip(
            QStringLiteral("参数缓存区有未保存修改，点击下载并固化到设备 Flash（否则断电后会还原）"));
        downloadButton->setStyleSheet(QStringLiteral(
            "QPushButton { min-height: 0; max-height: 22px; padding: 1px 10px; background: qlineargradient(x1:0, y1:0, "
            "x2:0, y2:1, stop:0 #ff9c33, stop:1 #e07b00); border: 1px solid #b85f00; color: #ffffff; font-weight: 700; "
            "border-radius: 4px; }QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
            "#ffae5a, stop:1 #f08a18); }QPushButton:pressed { background: #b85f00; }"));
    } else {
        downloadButton->setText(QStringLiteral("下载"));
        downloadButton->setToolTip(QStringLiteral("将当前参数下载并固化到设备 Flash"));
        downloadButton->setStyleSheet(QString::fromLatin1(kPanelButtonStyle));
    }
}

// Returns true only when it actually paused. The caller passes that value to
// resumePollingAfterTransaction, so a call that paused nothing resumes nothing. It waits up to 800
// ms for the poll thread to go idle and carries on either way, logging the result.
bool MainWindow::pausePollingForTransaction()
{
    if (!pollingWanted || !client.isOpen())
        return false;
    pollThread->setEnabled(false);
    // The run chip says what polling does: nothing while the transaction holds the port.
    plotWidget->setRunning(false);
    const bool idle = pollThread->waitIdle(800);
    Logger::instance().protocolDetail(QStringLiteral("debug polling pause for transaction idle=%1")
                                          .arg(idle ? QStringLiteral("true") : QStringLiteral("false")));
    resetDebugPolling(QStringLiteral("transaction"));
    return true;
}

// Resumes only what was paused, and not while a monitor window is open, once polling is no longer
// wanted, or with the port closed. The run chip shows running only outside compat mode and while
// no comm failure is pending.
void MainWindow::resumePollingAfterTransaction(bool paused)
{
    if (paused && monitorWindow.isNull() && pollingWanted && client.isOpen()) {
        pollThread->setEnabled(true);
        plotWidget->setRunning(!compatMode && !debugCommFailed);
    }
}
