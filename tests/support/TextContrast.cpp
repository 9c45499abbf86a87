/*
 * Measures how readable a window's texts are from grabbed pixels, and lists texts that do not fit
 * their room. Labels, buttons and line edits are shot twice, with and without text, and the
 * strongest changed pixel counts; combo boxes, header sections and item rows are shot once and
 * compared with their most frequent colour. The file-dialog helpers drive a dialog through
 * onNextModal, type into its name field to open the completer popup, save screenshots and collect
 * ratios that fileDialogReadabilityProblems judges by counts per kind and a least ratio of 4.5.
 */
#include "support/TextContrast.h"

#include "support/DialogTestUtil.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QCompleter>
#include <QDeadlineTimer>
#include <QDialog>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolButton>
#include <QTest>
#include <QWidget>

#include <cmath>

// Each sRGB channel is made linear and weighted into a luminance; the ratio is (lighter + 0.05) /
// (darker + 0.05), from 1 for equal colours to 21 for black on white (1.05 / 0.05).
double contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

namespace {

// The window's picture of rect (in w's coordinates), with the window's own backgrounds behind, as
// the screen shows it: what the window leaves transparent shows black.
QImage shot(QWidget *window, QWidget *w, const QRect &rect)
{
    // grab takes a rect in the window's coordinates, so w's rect is mapped there first.
    const QImage grabbed = window->grab(QRect(w->mapTo(window, rect.topLeft()), rect.size())).toImage();
    QImage shown(grabbed.size(), QImage::Format_RGB32);
    // Painting onto opaque black makes transparent parts count as black and gives both shots one
    // format to compare.
    shown.fill(Qt::black);
    QPainter painter(&shown);
    painter.drawImage(0, 0, grabbed);
    return shown;
}

// Strongest contrast of a pixel that the text changed against the pixel without the text.
double textAgainstBackground(const QImage &with, const QImage &without)
{
    // Starts at 1, the ratio of equal colours, so identical pictures or mismatched sizes give 1.
    double best = 1.0;
    if (with.size() != without.size())
        return best;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x) {
            const QRgb a = with.pixel(x, y);
            const QRgb b = without.pixel(x, y);
            // Only pixels the text changed count; antialiased edges score lower, but the maximum
            // comes from the glyph cores.
            if (a != b)
                best = qMax(best, contrastRatio(QColor(a), QColor(b)));
        }
    return best;
}

// Strongest contrast of any pixel of the area against the area's most frequent colour.
double strongestInArea(const QImage &area)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x)
            ++counts[area.pixel(x, y)];
    // Ties between equally frequent colours go to whichever the hash visits first.
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    double best = 1.0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        best = qMax(best, contrastRatio(QColor(it.key()), QColor(background)));
    return best;
}

template <typename W>
double withAndWithoutText(QWidget *window, W *w, const QString &sample)
{
    const QString text = w->text();
    // An empty widget gets the sample so there is text to draw; its own text is put back
    // afterwards.
    w->setText(text.isEmpty() ? sample : text);
    const QImage with = shot(window, w, w->rect());
    w->setText(QString());
    const QImage without = shot(window, w, w->rect());
    w->setText(text);
    return textAgainstBackground(with, without);
}

bool shown(QWidget *window, QWidget *w, bool withDisabled = false)
{
    // Widgets of 4 pixels or less in either direction are skipped.
    return w->isVisibleTo(window) && (withDisabled || w->isEnabled()) && w->width() > 4 && w->height() > 4;
}

// Up to three rows of an item view, each inside its text area (the icon left out), in `window`'s
// picture.
void measureRows(QWidget *window, QAbstractItemView *view, const QString &kind, QList<TextContrast> *out)
{
    QAbstractItemModel *model = view->model();
    if (!model)
        return;
    QWidget *port = view->viewport();
    // Without a valid icon size the style's small icon size is used.
    const int icon = view->iconSize().isValid() ? view->iconSize().width()
                                                : view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
    for (int row = 0; row < qMin(3, model->rowCount(view->rootIndex())); ++row) {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        const QString text = index.data().toString();
        const QRect cell = view->visualRect(index);
        // Two pixels come off each side and the area is clipped to the viewport, so a row partly
        // scrolled out is measured only where it shows.
        QRect area = cell.adjusted(2, 2, -2, -2) & port->rect();
        // An icon is no wider than the row is high, whatever size the style draws it at.
        if (!index.data(Qt::DecorationRole).isNull())
            area.setLeft(area.left() + qMax(icon, cell.height()) + 4);
        if (text.isEmpty() || area.width() < 8 || area.height() < 6)
            continue;
        // A row's text cannot be taken away to compare, so it is judged against its own most
        // frequent colour.
        out->append({kind, text, strongestInArea(shot(window, port, area))});
    }
}

} // namespace

QList<TextContrast> measureTextContrast(QWidget *window, bool withDisabled)
{
    QList<TextContrast> out;
    QList<QLineEdit *> edits; // last: a window may react to their text (a file dialog's buttons do)
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!shown(window, w, withDisabled))
            continue;
        if (auto *label = qobject_cast<QLabel *>(w)) {
            if (!label->text().isEmpty())
                out.append({QStringLiteral("label"), label->text(), withAndWithoutText(window, label, QString())});
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            auto *tool = qobject_cast<QToolButton *>(w);
            // Icon-only tool buttons draw no text even when one is set.
            if (button->text().isEmpty() || (tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly))
                continue;
            out.append({QStringLiteral("button"), button->text(), withAndWithoutText(window, button, QString())});
        } else if (auto *edit = qobject_cast<QLineEdit *>(w)) {
            if (!qobject_cast<QComboBox *>(edit->parentWidget())) // else measured as its combo box
                edits << edit;
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            // Only the edit field is shot, not the frame or arrow, and a shown item icon is cut
            // off its left.
            QRect area = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
            if (!combo->itemIcon(combo->currentIndex()).isNull())
                area.setLeft(area.left() + combo->iconSize().width() + 4);
            if (combo->currentText().isEmpty() || area.width() < 4)
                continue;
            out.append({QStringLiteral("field"), combo->currentText(), strongestInArea(shot(window, combo, area))});
        } else if (auto *header = qobject_cast<QHeaderView *>(w)) {
            QWidget *port = header->viewport();
            for (int i = 0; i < header->count(); ++i) {
                // Hidden sections and those under 24 pixels are skipped; 4 pixels come off the
                // sides and 3 off top and bottom.
                if (header->isSectionHidden(i) || header->sectionSize(i) < 24)
                    continue;
                const QRect section = header->orientation() == Qt::Horizontal
                                          ? QRect(header->sectionViewportPosition(i), 0, header->sectionSize(i), port->height())
                                          : QRect(0, header->sectionViewportPosition(i), port->width(), header->sectionSize(i));
                const QRect area = section.adjusted(4, 3, -4, -3) & port->rect();
                if (area.width() < 8 || area.height() < 6)
                    continue;
                out.append({QStringLiteral("header"),
                            header->model() ? header->model()->headerData(i, header->orientation()).toString() : QString(),
                            strongestInArea(shot(window, port, area))});
            }
        } else if (auto *view = qobject_cast<QAbstractItemView *>(w)) {
            // QHeaderView is an item view too, so it must be matched above this branch to be
            // measured by section.
            measureRows(window, view, QStringLiteral("item"), &out);
        }
    }
    // The sample mixes CJK and Latin letters with digits, so empty edits draw glyphs of both
    // scripts.
    const QString sample = QStringLiteral("示例 sample_01.csv");
    for (QLineEdit *edit : edits)
        out.append({QStringLiteral("field"), edit->text().isEmpty() ? sample : edit->text(),
                    withAndWithoutText(window, edit, sample)});
    return out;
}

// Returns entries like "Open (52 < 61)" for each push button or plain-text label whose widest line
// needs more pixels than it has; disabled widgets count too.
QStringList clippedTexts(QWidget *window)
{
    // What the text needs against the room that the style leaves for it (borders and padding
    // taken off), not against the size hint, which a style rounds up (buttons to 80 pixels).
    const auto widest = [](const QFontMetrics &fm, const QString &text) {
        int w = 0;
        for (const QString &line : text.split(QLatin1Char('\n')))
            w = qMax(w, fm.horizontalAdvance(line));
        return w;
    };
    QStringList out;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!shown(window, w, true))
            continue;
        QString text;
        int room = 0;
        int needed = 0;
        if (auto *button = qobject_cast<QPushButton *>(w)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            // The & only marks a shortcut, drawn as an underline, so it takes no width.
            text = QString(button->text()).remove(QLatin1Char('&'));
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
            needed = widest(button->fontMetrics(), text);
        } else if (auto *label = qobject_cast<QLabel *>(w)) {
            // Wrapped, rich-text and picture labels are skipped, as their need is not one line of
            // plain text.
            if (label->wordWrap() || label->textFormat() == Qt::RichText || !label->pixmap(Qt::ReturnByValue).isNull())
                continue;
            text = label->text();
            // Margin and indent count on both sides; a negative indent adds nothing.
            room = label->contentsRect().width() - 2 * label->margin() - 2 * label->indent() * (label->indent() > 0);
            needed = widest(label->fontMetrics(), text);
        }
        if (!text.isEmpty() && room < needed)
            out << QStringLiteral("%1 (%2 < %3)").arg(text).arg(room).arg(needed);
    }
    return out;
}

QString describeContrasts(const QList<TextContrast> &contrasts)
{
    QStringList lines;
    for (const TextContrast &c : contrasts)
        lines << QStringLiteral("%1 \"%2\": %3").arg(c.kind, c.what).arg(c.ratio, 0, 'f', 2);
    return lines.join(QLatin1Char('\n'));
}

// Returns an empty string when every kind is measured often enough and every ratio reaches 4.5;
// otherwise one line per problem, then all the measurements.
QString fileDialogReadabilityProblems(const QList<TextContrast> &contrasts)
{
    QStringList problems;
    // Each kind must be measured at least this often, so a dialog whose texts escaped measurement
    // fails instead of passing with nothing measured.
    const QList<QPair<QString, int>> least{{QStringLiteral("label"), 3}, {QStringLiteral("header"), 2},
                                           {QStringLiteral("field"), 3}, {QStringLiteral("button"), 2},
                                           {QStringLiteral("item"), 2}, {QStringLiteral("popup"), 1}};
    for (const auto &kind : least) {
        int found = 0;
        for (const TextContrast &c : contrasts)
            found += c.kind == kind.first ? 1 : 0;
        if (found < kind.second)
            problems << QStringLiteral("%1 %2 texts measured, %3 expected").arg(found).arg(kind.first).arg(kind.second);
    }
    // 4.5 is the least ratio any text may have; e.g. 4.49 fails.
    for (const TextContrast &c : contrasts)
        if (c.ratio < 4.5)
            problems << QStringLiteral("%1 \"%2\" has a contrast of %3").arg(c.kind, c.what).arg(c.ratio, 0, 'f', 2);
    if (problems.isEmpty())
        return QString();
    return problems.join(QLatin1Char('\n')) + QStringLiteral("\nmeasured:\n") + describeContrasts(contrasts);
}

namespace {

// Types the first letter of an entry the dialog lists into its name field, as a user would, and
// measures the rows of the completer list that pops up (a window of its own). The list is closed
// and the field given back its text.
void measureCompleterPopup(QWidget *dialog, const QString &screenshotName, QList<TextContrast> *out)
{
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QString entry;
    // The first row of the first visible, non-empty list or tree gives the letter to type.
    for (auto *view : dialog->findChildren<QAbstractItemView *>())
        if ((view->objectName() == QLatin1String("treeView") || view->objectName() == QLatin1String("listView")) &&
            view->isVisible() && view->model() && view->model()->rowCount(view->rootIndex()) > 0) {
            entry = view->model()->index(0, 0, view->rootIndex()).data().toString();
            break;
        }
    // Without the name field or a listed entry nothing is measured.
    if (!name || entry.isEmpty())
        return;
    const QString typed = name->text();
    name->setFocus();
    name->clear();
    // As a key press: QTest's key clicks know no letters beyond ASCII (the names may be Chinese).
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, entry.left(1));
    QApplication::sendEvent(name, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, entry.left(1));
    QApplication::sendEvent(name, &release);
    QAbstractItemView *popup = name->completer() ? name->completer()->popup() : nullptr;
    // Polls every 20 ms for up to 20 s, fetching the popup anew each time, until it is visible and
    // has rows.
    const QDeadlineTimer deadline(20000);
    while (!(popup && popup->isVisible() && popup->model() && popup->model()->rowCount() > 0) && !deadline.hasExpired()) {
        QTest::qWait(20);
        popup = name->completer() ? name->completer()->popup() : nullptr;
    }
    if (popup && popup->isVisible()) {
        saveScreenshot(popup->window(), screenshotName + QStringLiteral("_completer"));
        // Measured in the popup's own window, not the dialog, because the popup is shown as a
        // window of its own.
        measureRows(popup->window(), popup, QStringLiteral("popup"), out);
        popup->hide();
    }
    name->setText(typed);
}

} // namespace

// The callback given to onNextModal fills look and rejects the dialog; look is captured as a raw
// pointer, so it must outlive that call.
void measureNextFileDialog(QWidget *owner, FileDialogLook *look, const QString &screenshotName, const QString &typedName)
{
    onNextModal(owner, [look, screenshotName, typedName](QWidget *modal) {
        look->title = modal->windowTitle();
        modal->resize(760, 460);
        look->listed = waitForListedFile(modal);
        // The popup comes first because it clears and restores the name field; the typed name set
        // next is what the screenshot and the main measurement see.
        measureCompleterPopup(modal, screenshotName, &look->contrasts);
        if (auto *name = modal->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); name && !typedName.isEmpty())
            name->setText(typedName);
        saveScreenshot(modal, screenshotName);
        look->contrasts += measureTextContrast(modal);
        // Rejecting closes the dialog as cancelled, so no file is chosen through it.
        static_cast<QDialog *>(modal)->reject();
    });
}
