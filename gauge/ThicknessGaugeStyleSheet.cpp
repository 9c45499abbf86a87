// The dark style sheet of the thickness gauge window.
//
// The sheet is set on the window, so it would also reach every dialog opened with the window as
// parent (the file dialog of the CSV recording, the message boxes) and paint them dark without
// styling all their parts. Its rules are therefore kept to the window's own widgets: apart from
// the window, its header and its body, every rule applies only inside the header or the body.

#include "gauge/ThicknessGaugeDialog.h"

#include <QStringList>

namespace {

// The rules, in order, with each selector of a rule put once behind every scope; a scope adds the
// same weight to every selector, so the rules keep their order of precedence among themselves.
QString scopedRules(const QString &rules, const QStringList &scopes)
{
    // Collects one output line per input rule.
    QString out;
    // Each piece after the split on '}' is "selectors { declarations". The closing brace is
    // removed by the split and put back when the rule is written. The whitespace after the last
    // '}' has no '{' and is dropped by the next check.
    for (const QString &rule : rules.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        const int open = rule.indexOf(QLatin1Char('{'));
        if (open < 0)
            continue;
        // Splits on commas only in the text before '{'. Commas inside values, such as the
        // qlineargradient arguments, stay untouched. Descendant selectors like "QComboBox
        // QAbstractItemView" stay whole because only commas split.
        QStringList selectors;
        // The selector is the outer loop and the scope the inner one. With the two scopes,
        // "QComboBox, QSpinBox" becomes "QWidget#tgBody QComboBox, QFrame#tgHeader QComboBox,
        // QWidget#tgBody QSpinBox, QFrame#tgHeader QSpinBox".
        for (const QString &selector : rule.left(open).split(QLatin1Char(','), Qt::SkipEmptyParts))
            for (const QString &scope : scopes)
                selectors << scope + QLatin1Char(' ') + selector.trimmed();
        // rule.mid(open) keeps the opening brace and the declarations. The rebuilt rule ends with
        // the restored " }" and a newline.
        out += selectors.join(QStringLiteral(", ")) + QLatin1Char(' ') + rule.mid(open).trimmed()
               + QStringLiteral(" }\n");
    }
    return out;
}

} // namespace

// Joins two parts. The first sets the backgrounds of the window, body and header themselves and is
// left unscoped. The second is the widget rules, each placed behind both the body and the header
// scope.
QString ThicknessGaugeDialog::windowStyleSheet()
{
    // The function-local static is built on the first call, with initialization that C++ makes
    // thread-safe. Every later call returns the same string without re-running scopedRules.
    static const QString sheet = QStringLiteral(R"(
ThicknessGaugeDialog, QWidget#tgBody { background:#0e1013; }
QFrame#tgHeader { background:#14171b; border-bottom:1px solid #23272d; }
)") + scopedRules(QStringLiteral(R"(
QWidget#tgMain { background:#0e1013; }
QWidget#tgSidebar { background:#111418; }
QScrollArea#tgSidebarScroll { background:#111418; border:none; border-right:1px solid #23272d; }
QScrollArea#tgMainScroll { background:#0e1013; border:none; }
QFrame#tgCard { background:#171b20; border:1px solid #23272d; border-radius:10px; }
QFrame#tgPanel { background:#14171b; border:1px solid #23272d; border-radius:12px; }
QFrame#tgHeroCard { background:qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #182029, stop:1 #14171b);
    border:1px solid #2c3a48; border-radius:12px; }
QLabel { color:#e7eaee; background:transparent; }
QCheckBox { color:#cfd6de; font-size:13px; background:transparent; spacing:8px; }
QCheckBox::indicator { width:15px; height:15px; border-radius:4px; border:1px solid #3a424c; background:#0f1216; }
QCheckBox::indicator:checked { background:#57a9f0; border:1px solid #57a9f0; }
QCheckBox:disabled { color:#5a626c; }
QComboBox, QSpinBox, QDoubleSpinBox { min-height:32px; padding:0 8px; border:1px solid #2b3037; border-radius:7px;
    background:#0f1216; color:#e7eaee; font-size:13px; font-family:Consolas, 'DejaVu Sans Mono', monospace;
    selection-background-color:#2f5a86; selection-color:#ffffff; }
QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus { border:1px solid #57a9f0; }
QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled { color:#5a626c; border:1px solid #242930;
    background:#0c0e11; }
QComboBox::drop-down { width:22px; border:none; background:transparent; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button {
    width:0px; border:none; }
QComboBox QAbstractItemView { background:#171b20; border:1px solid #2b3037; color:#e7eaee;
    selection-background-color:#22303d; selection-color:#ffffff; outline:none; }
QComboBox QAbstractItemView::item { background:#171b20; color:#e7eaee; min-height:26px; padding:2px 8px; border:none; }
QComboBox QAbstractItemView::item:selected, QComboBox QAbstractItemView::item:hover { background:#22303d;
    color:#ffffff; }
QPushButton#tgButton { background:#1b2027; color:#cfd6de; border:1px solid #2b3037; border-radius:7px;
    font-size:13px; padding:0 12px; }
QPushButton#tgButton:hover { border:1px solid #3a424c; color:#ffffff; }
QPushButton#tgButton:disabled { color:#5a626c; border:1px solid #242930; background:#15181d; }
QPushButton#tgPrimaryButton { background:#57a9f0; color:#0b1015; border:none; border-radius:8px; font-size:14px;
    font-weight:600; padding:0 12px; }
QPushButton#tgPrimaryButton:hover { background:#74bbf7; }
QPushButton#tgPrimaryButton:disabled { background:#2a3946; color:#66727f; }
QPushButton#tgAccentButton { background:#16212d; color:#9ecbf5; border:1px solid #2f5a86; border-radius:7px;
    font-size:13px; padding:0 14px; }
QPushButton#tgAccentButton:hover { background:#1b2a3a; color:#ffffff; }
QPushButton#tgLinkButton { background:transparent; border:none; color:#57a9f0; font-size:12px; padding:0; }
QPushButton#tgLinkButton:hover { color:#9bcbf8; }
QFrame#tgModeCard { background:#171b20; border:1px solid #23272d; border-radius:8px; }
QFrame#tgModeCard[picked="true"] { background:#16212d; border:1px solid #2f5a86; }
QFrame#tgModeCard QRadioButton { background:transparent; color:#b9c1ca; font-size:13px; }
QFrame#tgModeCard[picked="true"] QRadioButton { color:#eaf2fa; }
QFrame#tgModeCard:disabled { background:#15181d; border:1px solid #242930; }
QRadioButton::indicator { width:15px; height:15px; border-radius:8px; border:1px solid #3a424c; background:#0f1216; }
QRadioButton::indicator:checked { border:4px solid #57a9f0; background:#0e1013; }
QLabel#tgModeTag { color:#6c757f; font-size:11px; font-family:Consolas, 'DejaVu Sans Mono', monospace; }
QLabel#tgModeTag[picked="true"] { color:#8fb6dc; }
QFrame#tgSegmented { border:1px solid #2b3037; border-radius:7px; background:#0f1216; }
QPushButton#tgSegmentButton { background:#0f1216; color:#8b949f; border:none; padding:6px 11px; font-size:12px;
    font-family:Consolas, 'DejaVu Sans Mono', monospace; }
QPushButton#tgSegmentButton[picked="true"] { background:#22303d; color:#eaf2fa; }
QLabel#tgRoleChip { background:#1e2630; color:#8fb6dc; border-radius:4px; padding:2px 8px; font-size:11px;
    font-family:Consolas, 'DejaVu Sans Mono', monospace; }
QLabel#tgHeaderChip { background:#191d23; color:#7d8792; border:1px solid #23272d; border-radius:10px;
    padding:3px 10px; font-size:12px; }
QLabel#tgStatusChip { background:#16221c; color:#7fd6ab; border-radius:4px; padding:2px 8px; font-size:11px;
    font-family:Consolas, 'DejaVu Sans Mono', monospace; }
QScrollBar:vertical { background:transparent; width:8px; margin:0; }
QScrollBar::handle:vertical { background:#2b3037; border:none; border-radius:4px; min-height:30px; }
QScrollBar::handle:vertical:hover { background:#3a424c; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; width:0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background:transparent; }
QScrollBar:horizontal { background:transparent; height:8px; margin:0; }
QScrollBar::handle:horizontal { background:#2b3037; border:none; border-radius:4px; min-width:30px; }
QScrollBar::handle:horizontal:hover { background:#3a424c; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { height:0; width:0; }
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background:transparent; }
)"),
                                                                      {QStringLiteral("QWidget#tgBody"),
                                                                       QStringLiteral("QFrame#tgHeader")});
    // Returns the cached sheet built on the first call.
    return sheet;
}
