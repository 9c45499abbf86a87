#pragma once

#include <QList>
#include <QString>

class QColor;
class QWidget;

// WCAG contrast ratio of two colours: 1 (none) to 21 (black on white).
double contrastRatio(const QColor &a, const QColor &b);

// The contrast of one text of a window against what is drawn behind it.
struct TextContrast
{
    QString kind; // "label", "button", "field", "header", "item" or "popup" (a completer's row)
    QString what; // the text, for the report
    double ratio = 1.0;
};

// Measures, on the window's picture, every visible and enabled label, button with text, field
// (line edit, combo box), header section and the first rows of every item view of `window`.
// Labels, buttons and line edits are drawn once with and once without their text (an empty field
// is given a sample text for it), and the text's strongest pixel is compared with the pixel
// behind it; combo boxes, header sections and item rows are measured inside their text area
// (icons and frames left out), their strongest pixel against the area's most frequent colour.
// With `withDisabled`, disabled widgets are measured too (a state a user has to read as well).
QList<TextContrast> measureTextContrast(QWidget *window, bool withDisabled = false);

// The buttons and one-line labels of `window` (shown ones) narrower than their text needs, each
// as "text (width < needed)"; empty when every text fits.
QStringList clippedTexts(QWidget *window);

// One line per measured text, for a failure report.
QString describeContrasts(const QList<TextContrast> &contrasts);

// What keeps a file dialog's measured texts from being readable: a kind of text missing (the
// three labels, the list's column headers, the three fields, two buttons, the rows of the places
// and of the file list, a row of the completer list) or a text below the 4.5:1 that normal text
// needs. Empty when readable.
QString fileDialogReadabilityProblems(const QList<TextContrast> &contrasts);

// What the next file dialog opened from `owner` showed: its title, whether its list showed a
// file, and its measured texts. It is sized 760 x 460; the first letter of the first entry it
// lists is typed into its name field and the completer list that pops up is measured (and saved
// as `screenshotName`_completer); then it is given `typedName` in its name field when that is not
// empty, saved as the screenshot `screenshotName`, measured and cancelled.
struct FileDialogLook
{
    QString title;
    bool listed = false;
    QList<TextContrast> contrasts;
};
void measureNextFileDialog(QWidget *owner, FileDialogLook *look, const QString &screenshotName,
                           const QString &typedName = QString());
