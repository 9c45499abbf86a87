/*
 * Builds a framed value table: a header label, then one row per kRows entry with a colour swatch,
 * the key text and a right-aligned value label, and a dotted rule between neighbouring rows. The
 * constructor stores each value label in valueLabels under its key. setValues walks that map, so
 * only keys that have a row are ever shown. All styling comes from one stylesheet whose selectors
 * match the object names set on the frame, header, key and value labels.
 */
#include "plots/DebugInfoPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// One-pixel dotted rule between two rows.
class DottedHLine : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // Draws one dotted line along the top pixel row across the full width. The constructor fixes
    // this widget's height at one pixel, so that row is the whole widget.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(QPen(QColor(QStringLiteral("#cbd3db")), 1, Qt::DotLine));
        painter.drawLine(0, 0, width(), 0);
    }
};

// key is both the row's visible text and the lookup key in setValues; swatch is the stylesheet
// colour of the row's bar.
struct Row
{
    const char *key;
    const char *swatch;
};

// Array order is the row order from top to bottom. The constructor derives the row count from the
// array, so a new entry gets its row and separator without other changes.
const Row kRows[] = {
    {"y_max", "#e89e2e"},
    {"y_fit_xc", "#d63838"},
    {"xc", "#3aa9d9"},
    {"pos_lut", "#a571d3"},
    {"sens", "#50a888"},
    {"aese", "#3a3a3a"},
};

// Each selector names an object name set in the constructor; changing only one side drops that
// style.
const char kPanelStyle[] =
    "QFrame#debugInfoPanel { background: rgba(255,255,255,240); border: 1px solid #b8b8b8;"
    " border-radius: 3px; }"
    "QLabel#debugInfoHead { color: #3a4a5c; background: #eef2f6; border-bottom: 1px solid #cbd3db;"
    " padding: 4px 10px; font-size: 11px; font-weight: 600; letter-spacing: 0.5px; }"
    "QLabel#debugInfoKey { color: #5c5c5c; background: transparent;"
    " font-family: 'Consolas', 'Courier New', monospace; font-size: 11px; }"
    "QLabel#debugInfoVal { color: #1c1c1c; background: transparent;"
    " font-family: 'Consolas', 'Courier New', monospace; font-size: 11px; }";

// Shown from construction on, and whenever setValues finds a key absent, invalid or null.
const QString kMissing = QStringLiteral("—");

} // namespace

DebugInfoPanel::DebugInfoPanel(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("debugInfoPanel"));
    setStyleSheet(QLatin1String(kPanelStyle));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *head = new QLabel(QStringLiteral("测量值"), this);
    head->setObjectName(QStringLiteral("debugInfoHead"));
    layout->addWidget(head);

    const int rowCount = int(sizeof(kRows) / sizeof(kRows[0]));
    for (int i = 0; i < rowCount; ++i) {
        const QString key = QLatin1String(kRows[i].key);

        auto *row = new QWidget(this);
        row->setStyleSheet(QStringLiteral("background: transparent;"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(10, 5, 10, 5);
        rowLayout->setSpacing(8);

        auto *swatch = new QLabel(row);
        swatch->setFixedSize(14, 3);
        swatch->setStyleSheet(QStringLiteral("background: %1; border-radius: 1px;")
                                  .arg(QLatin1String(kRows[i].swatch)));
        rowLayout->addWidget(swatch, 0);

        auto *keyLabel = new QLabel(key, row);
        keyLabel->setObjectName(QStringLiteral("debugInfoKey"));
        rowLayout->addWidget(keyLabel, 1);

        auto *valueLabel = new QLabel(kMissing, row);
        valueLabel->setObjectName(QStringLiteral("debugInfoVal"));
        valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        rowLayout->addWidget(valueLabel, 0);
        // A key repeated in kRows would replace the earlier label here, and that earlier row would
        // stay at the missing marker.
        valueLabels.insert(key, valueLabel);

        layout->addWidget(row);

        // Separators go only between rows, so six entries give five rules.
        if (i + 1 < rowCount) {
            auto *sepHolder = new QWidget(this);
            sepHolder->setStyleSheet(QStringLiteral("background: transparent;"));
            auto *sepLayout = new QHBoxLayout(sepHolder);
            sepLayout->setContentsMargins(10, 0, 10, 0);
            sepLayout->setSpacing(0);
            auto *line = new DottedHLine(sepHolder);
            line->setFixedHeight(1);
            line->setAttribute(Qt::WA_TransparentForMouseEvents);
            sepLayout->addWidget(line);
            layout->addWidget(sepHolder);
        }
    }

    setMinimumWidth(176);
    adjustSize();
}

void DebugInfoPanel::setValues(const QVariantMap &values)
{
    for (auto it = valueLabels.begin(); it != valueLabels.end(); ++it) {
        const QString &key = it.key();
        const auto found = values.constFind(key);
        QString text = kMissing;
        if (found != values.constEnd() && found->isValid() && !found->isNull()) {
            bool isNumber = false;
            const double number = found->toDouble(&isNumber);
            // Only these three keys get fixed three decimals, and only when the value converts to
            // a number: 12.34567 shows as 12.346. Other keys, and values that are not numbers,
            // show their toString text.
            const bool threeDecimals = key == QLatin1String("y_max")
                                       || key == QLatin1String("y_fit_xc")
                                       || key == QLatin1String("xc");
            text = (isNumber && threeDecimals) ? QString::number(number, 'f', 3)
                                               : found->toString();
        }
        it.value()->setText(text);
        // The row's size hint would otherwise only follow at the next layout pass,
        // one frame late; the panel is sized right now.
        it.value()->parentWidget()->updateGeometry();
    }
    // Resizing once, after every row is updated, lets the panel grow or shrink to fit its widest
    // value.
    adjustSize();
}
