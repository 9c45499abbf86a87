/*
 * Holds the application's whole Qt style sheet as one raw string literal and hands it out as a
 * QString. Widgets are styled by type, frames and labels by object name, and buttons by the "role"
 * property, which has primary, connect, danger and secondary variants. Each variant has its own
 * hover, pressed and disabled looks. The checked check-box image names a placeholder path that has
 * to be replaced with a real file before the sheet is applied. The raw literal lets the quoted
 * selectors and urls stand unescaped.
 */
#include "common/AppStyleSheet.h"

// Gradients are vertical: top colour first. Sizes are pixels.
static const char sheet[] = R"QSS(
QMainWindow, QDialog { background-color: #f3f3f3; color: #1c1c1c; }
QWidget { color: #1c1c1c; selection-background-color: #0067c0; selection-color: #ffffff; }
QLabel { background: transparent; color: #1c1c1c; font-size: 12px; }
QToolTip { background-color: #ffffff; color: #1c1c1c; border: 1px solid #b0b0b0; padding: 4px 6px; }

QWidget#mainCentral { background-color: #f3f3f3; }
QWidget#mainLeftPanel, QWidget#mainRightPanel { background: transparent; }

QMenuBar { background-color: #f9f9f9; border-bottom: 1px solid #d1d1d1; padding: 1px 4px; color: #1c1c1c; font-size: 12px; }
QMenuBar::item { background: transparent; padding: 5px 10px; border-radius: 3px; }
QMenuBar::item:selected, QMenuBar::item:pressed { background-color: #e5e5e5; }

QMenu { background-color: #fbfbfb; border: 1px solid #d1d1d1; padding: 4px 0px; color: #1c1c1c; }
QMenu::item { padding: 5px 24px 5px 28px; font-size: 12px; }
QMenu::item:selected { background-color: #0067c0; color: #ffffff; }
QMenu::item:disabled { color: #a0a0a0; }
QMenu::separator { height: 1px; background: #d1d1d1; margin: 4px 2px; }

QStatusBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f5f5f5, stop:1 #eeeeee); color: #5c5c5c; border-top: 1px solid #d1d1d1; font-size: 12px; }
QStatusBar::item { border: none; }
QStatusBar QLabel { color: #5c5c5c; font-size: 12px; }

QGroupBox { margin-top: 18px; padding: 8px 6px 6px 6px; border: 1px solid #d1d1d1; border-radius: 4px; background-color: #fbfbfb; color: #1c1c1c; font-weight: 600; font-size: 12px; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px; padding: 0px 4px; background: transparent; }

QScrollArea, QAbstractScrollArea { border: none; background: transparent; }
/* A completer's list (a plain list view) pops up as a window of its own: nothing is behind it to show through. */
.QListView { background-color: #ffffff; }
QFileDialog .QListView { background: transparent; }
QHeaderView { background-color: #f3f3f3; }
QHeaderView::section { background-color: #f3f3f3; color: #1c1c1c; padding: 3px 6px; border: none; border-right: 1px solid #d1d1d1; border-bottom: 1px solid #d1d1d1; font-size: 12px; }

QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QListWidget, QPlainTextEdit, QTextEdit { min-height: 22px; padding: 1px 4px; border: 1px solid #a0a0a0; border-radius: 4px; background-color: #ffffff; color: #1c1c1c; selection-background-color: #cce4f7; selection-color: #1c1c1c; font-size: 12px; }
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: #0067c0; }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QListWidget:disabled { background-color: #f3f3f3; color: #666666; border-color: #d1d1d1; }

QSpinBox, QDoubleSpinBox { qproperty-alignment: 'AlignRight|AlignVCenter'; }
QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { width: 0px; border: none; }

QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 20px; border-left: 1px solid #d1d1d1; background: transparent; }
QComboBox QAbstractItemView { background-color: #ffffff; border: 1px solid #b0b0b0; selection-background-color: #0067c0; selection-color: #ffffff; outline: none; }

QPushButton { min-height: 22px; padding: 3px 14px; border: 1px solid #a0a0a0; border-radius: 4px; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fdfdfd, stop:1 #f0f0f0); color: #1c1c1c; font-size: 12px; }
QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f4f7fb); border-color: #7a7a7a; }
QPushButton:pressed { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e8eef4, stop:1 #dbe4ec); }
QPushButton:disabled { background: #ebebeb; border-color: #d0d0d0; color: #666666; }

QPushButton[role="primary"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #0078d4, stop:1 #0067c0); border: 1px solid #005a9e; color: #ffffff; font-weight: 600; }
QPushButton[role="primary"]:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #1a86d8, stop:1 #0073cc); }
QPushButton[role="primary"]:pressed { background: #005a9e; }
QPushButton[role="primary"]:disabled { background: #ebebeb; border-color: #d0d0d0; color: #666666; }

QPushButton[role="connect"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #1a7f45, stop:1 #157347); border: 1px solid #0f5c38; color: #ffffff; font-weight: 600; }
QPushButton[role="connect"]:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #1b8047, stop:1 #166f42); }
QPushButton[role="connect"]:pressed { background: #0f5c38; }
QPushButton[role="connect"]:disabled { background: #ebebeb; border-color: #d0d0d0; color: #666666; }

QPushButton[role="danger"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #d83b3b, stop:1 #c42b1c); border: 1px solid #a52219; color: #ffffff; font-weight: 600; }
QPushButton[role="danger"]:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e04848, stop:1 #cd3324); }
QPushButton[role="danger"]:pressed { background: #a52219; }
QPushButton[role="danger"]:disabled { background: #ebebeb; border-color: #d0d0d0; color: #666666; }

QPushButton[role="secondary"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fdfdfd, stop:1 #f0f0f0); border: 1px solid #a0a0a0; color: #1c1c1c; }
QPushButton[role="secondary"]:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f4f7fb); border-color: #7a7a7a; }
QPushButton[role="secondary"]:pressed { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e8eef4, stop:1 #dbe4ec); }
QPushButton[role="secondary"]:disabled { background: #ebebeb; border-color: #d0d0d0; color: #666666; }

QCheckBox { spacing: 8px; color: #1c1c1c; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #909090; background-color: #ffffff; border-radius: 2px; }
QCheckBox::indicator:checked { background-color: #0067c0; border: 1px solid #005a9e; image: url("__ZOR_CHECK_PATH__"); }
QCheckBox::indicator:hover { border-color: #0067c0; }
QRadioButton { spacing: 8px; color: #1c1c1c; }

QProgressBar { min-height: 18px; border: 1px solid #b0b0b0; border-radius: 3px; background-color: #f3f3f3; text-align: center; color: #1c1c1c; }
QProgressBar::chunk { border-radius: 2px; background-color: #0067c0; }

QTabWidget::pane { border: 1px solid #d1d1d1; background-color: #fbfbfb; top: -1px; }
QTabWidget::tab-bar { left: 6px; }
QTabBar::tab { padding: 5px 14px 4px 14px; font-size: 12px; border: 1px solid transparent; border-bottom: none; color: #5c5c5c; background: transparent; border-top-left-radius: 3px; border-top-right-radius: 3px; }
QTabBar::tab:hover { background-color: #eef3fa; color: #1c1c1c; }
QTabBar::tab:selected { background-color: #fbfbfb; border: 1px solid #d1d1d1; border-top: 2px solid #0067c0; border-bottom: 1px solid #fbfbfb; color: #1c1c1c; font-weight: 600; }

QSplitter::handle { background-color: #f3f3f3; }
QSplitter::handle:horizontal { width: 6px; }
QSplitter::handle:vertical { height: 6px; }
QSplitter::handle:hover { background-color: #e0e0e0; }

QScrollBar:vertical { width: 12px; background: #f0f0f0; border: none; margin: 0px; }
QScrollBar:horizontal { height: 12px; background: #f0f0f0; border: none; margin: 0px; }
QScrollBar::handle:vertical { min-height: 28px; background: #c0c0c0; border: 2px solid #f0f0f0; border-radius: 6px; }
QScrollBar::handle:horizontal { min-width: 28px; background: #c0c0c0; border: 2px solid #f0f0f0; border-radius: 6px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #a0a0a0; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; border: none; }

QFrame#serialStrip { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fafafa, stop:1 #f0f4f8); border: 1px solid #d1d1d1; border-radius: 4px; }
QLabel#paramGroupTitle { color: #5c5c5c; font-size: 11px; padding: 4px 0px 2px 0px; }
QFrame#paramGroupRule { background-color: #d1d1d1; border: none; min-height: 1px; max-height: 1px; }

QFrame#plotWrap { background-color: #ffffff; border: 1px solid #d1d1d1; border-radius: 4px; }
QFrame#plotTopbar, QFrame#plotFooter { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fafafa, stop:1 #f2f2f2); border: none; border-bottom: 1px solid #d1d1d1; }
QFrame#plotFooter { border-bottom: none; border-top: 1px solid #d1d1d1; }
QLabel#plotTitle { font-size: 13px; font-weight: 600; color: #1c1c1c; letter-spacing: 0.5px; }
QLabel#plotTab { padding: 3px 10px; font-size: 11px; color: #5c5c5c; border: 1px solid transparent; border-radius: 2px; }
QLabel#plotTab[active="true"] { background-color: #ffffff; border: 1px solid #d1d1d1; color: #1c1c1c; font-weight: 600; }
QLabel#scaleChip { padding: 2px 8px; border: 1px solid #d1d1d1; background-color: #ffffff; color: #1c1c1c; font-size: 11px; border-radius: 2px; }
QLabel#scaleChip[status="on"] { color: #137333; border-color: #b5dcb8; background-color: #f1faf1; }
QLabel#scaleChip[status="off"] { color: #aa3333; border-color: #e8c1c1; background-color: #fbf3f3; }
QLabel#footerChip { padding: 1px 8px; border: 1px solid #d1d1d1; background-color: #ffffff; color: #1c1c1c; font-size: 10px; border-radius: 2px; }
QLabel#statusbarChip { padding: 0px 6px; color: #5c5c5c; font-size: 12px; }
QLabel#statusbarSep { background-color: #d1d1d1; min-width: 1px; max-width: 1px; min-height: 14px; max-height: 14px; }
)QSS";

// Converts the literal anew on each call, so a caller may edit its copy, as appStyleSheetFor does
// with the placeholder. Rules keyed on dynamic properties, such as status on/off or active true,
// take effect after a change only once the widget is polished again.
QString applicationStyleSheetText()
{
    return QString::fromUtf8(sheet);
}
